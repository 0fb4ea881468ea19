#include "Platform/Linux/X11/X11CaptureStream.h"

#include "Platform/Linux/X11/X11Compositor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace clipvane::platform::linux_impl {

PixelRect streamDestination(const Rect& source, int width, int height, bool scalesToFit) {
  if (!scalesToFit || source.width <= 0 || source.height <= 0) return PixelRect{0, 0, width, height};
  double fit = std::min(double(width) / source.width, double(height) / source.height);
  int w = std::clamp(int(std::lround(source.width * fit)), 1, width);
  int h = std::clamp(int(std::lround(source.height * fit)), 1, height);
  return PixelRect{(width - w) / 2, (height - h) / 2, w, h};
}

namespace {

class CompositorPainter : public StreamPainter {
 public:
  CompositorPainter(std::unique_ptr<X11Compositor> compositor, DisplayId display)
      : compositor_(std::move(compositor)), display_(display) {}

  bool paint(const Rect& source, Bitmap& into, const PixelRect& dest) override {
    // The cursor is the stream's: drawn from the same reading that decided the frame.
    return compositor_->renderInto(display_, source, into, dest.x, dest.y, dest.width, dest.height);
  }

  void idle() override {
    // Its events pile up otherwise while nothing in the captured area changes.
    compositor_->takeChanges(display_, std::nullopt, false);
  }

 private:
  std::unique_ptr<X11Compositor> compositor_;
  DisplayId display_;
};

}  // namespace

std::unique_ptr<StreamPainter> makeCompositorPainter(const ContentFilter& filter) {
  std::string why;
  auto compositor = X11Compositor::open(&why);
  if (!compositor) throw PlatformError(kX11StreamErrorDomain, kX11StreamCannotStart, "无法捕捉屏幕画面（" + why + "）。");
  CompositorExclusion exclusion;
  for (const auto& a : filter.excludedApplications) exclusion.processIds.push_back(a.processId);
  for (const auto& w : filter.exceptedWindows) exclusion.exceptedWindows.push_back(w.windowId);
  compositor->setExclusion(std::move(exclusion));
  // Windows covered when the compositor connected repaint moments after their Expose
  // (longer on a busy machine); it returns as soon as nothing left out is pending.
  compositor->settle(1.0);
  return std::make_unique<CompositorPainter>(std::move(compositor), filter.display.displayId);
}

namespace {

constexpr const char* kConnectionLostMessage = "与屏幕的连接已断开，屏幕捕捉已停止。";
constexpr const char* kDisplayGoneMessage = "所选显示器已断开，屏幕捕捉已停止。";
constexpr const char* kNotRunningMessage = "屏幕捕捉没有在运行。";
constexpr const char* kAlreadyRunningMessage = "屏幕捕捉已在运行。";
constexpr const char* kNoDisplayMessage = "无法连接屏幕，屏幕捕捉无法开始。";
constexpr const char* kNoOutputMessage = "屏幕捕捉没有这种输出。";

double monotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Frames in flight: a fixed number of buffers handed out and given back when the last
// holder lets go, whichever thread that is on.
class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  BufferPool(int capacity, int width, int height) : capacity_(std::max(1, capacity)), width_(width), height_(height) {}

  // A writable buffer and the handle that returns it; empty when all are in flight.
  std::pair<Bitmap*, PixelBuffer> acquire() {
    std::unique_ptr<Bitmap> buffer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        buffer = std::move(free_.back());
        free_.pop_back();
      } else if (allocated_ < capacity_) {
        ++allocated_;
      } else {
        return {nullptr, nullptr};
      }
    }
    if (!buffer) buffer = std::make_unique<Bitmap>(Bitmap::make(width_, height_, PixelLayout::BGRA, true));
    Bitmap* raw = buffer.release();
    std::weak_ptr<BufferPool> weak = weak_from_this();
    PixelBuffer handle(raw, [weak](const Bitmap* b) {
      std::unique_ptr<Bitmap> owned(const_cast<Bitmap*>(b));
      if (auto pool = weak.lock()) {
        std::lock_guard<std::mutex> lock(pool->mutex_);
        pool->free_.push_back(std::move(owned));
      }
    });
    return {raw, std::move(handle)};
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Bitmap>> free_;
  int allocated_ = 0;
  const int capacity_;
  const int width_, height_;
};

struct MonitorRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Empty rectangles touch nothing (window managers' helper windows report empty damage).
bool intersects(int ax, int ay, int aw, int ah, int bx, int by, int bw, int bh) {
  if (aw <= 0 || ah <= 0 || bw <= 0 || bh <= 0) return false;
  return ax < bx + bw && bx < ax + aw && ay < by + bh && by < ay + ah;
}

struct Cursor {
  int x = 0, y = 0;  // top-left of the image, global pixels
  int width = 0, height = 0;
  std::uint32_t serial = 0;
  std::vector<std::uint32_t> argb;  // premultiplied
  bool operator==(const Cursor& o) const {
    return x == o.x && y == o.y && width == o.width && height == o.height && serial == o.serial;
  }
};

class X11CaptureStream : public CaptureStream, public std::enable_shared_from_this<X11CaptureStream> {
 public:
  X11CaptureStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                   std::weak_ptr<StreamDelegate> delegate, StreamPainterFactory painter)
      : filter_(filter), configuration_(configuration), delegate_(std::move(delegate)),
        painterFactory_(std::move(painter)) {}

  ~X11CaptureStream() override {
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  void addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                       std::shared_ptr<SerialQueue> queue) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (type != StreamOutputType::Screen || !queue)
      throw PlatformError(kX11StreamErrorDomain, kX11StreamCannotStart, kNoOutputMessage);
    output_ = std::move(output);
    queue_ = std::move(queue);
  }

  void removeStreamOutput(StreamOutputType type) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (type != StreamOutputType::Screen || !queue_)
      throw PlatformError(kX11StreamErrorDomain, kX11StreamCannotStart, kNoOutputMessage);
    output_.reset();
    queue_.reset();
  }

  void startCapture(StreamCompletion completion) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (state_ != State::Idle) {
        later(std::move(completion), ErrorInfo{kX11StreamErrorDomain, kX11StreamCannotStart, kAlreadyRunningMessage});
        return;
      }
      state_ = State::Starting;
      if (wakeFd_ < 0) wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    auto self = shared_from_this();
    std::thread([self, completion = std::move(completion)]() mutable { self->threadMain(std::move(completion)); })
        .detach();
  }

  void stopCapture(StreamCompletion completion) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::Starting || state_ == State::Running) {
      state_ = State::Stopping;
      stopCompletions_.push_back(std::move(completion));
      std::uint64_t one = 1;
      if (::write(wakeFd_, &one, sizeof one) < 0) {
      }
      return;
    }
    if (state_ == State::Stopping) {
      stopCompletions_.push_back(std::move(completion));
      return;
    }
    later(std::move(completion), ErrorInfo{kX11StreamErrorDomain, kX11StreamCannotStart, kNotRunningMessage});
  }

 private:
  enum class State { Idle, Starting, Running, Stopping, Ended };

  static void later(StreamCompletion completion, std::optional<ErrorInfo> error) {
    if (!completion) return;
    std::thread([completion = std::move(completion), error] { completion(error); }).detach();
  }

  // ---- the stream's thread ------------------------------------------------------

  void threadMain(StreamCompletion startCompletion) {
    std::optional<ErrorInfo> failure = setUp();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (failure) {
        // A stop asked for meanwhile ends with the failed start.
        state_ = State::Ended;
        auto stops = std::move(stopCompletions_);
        lock.unlock();
        tearDown();
        if (startCompletion) startCompletion(failure);
        for (auto& c : stops)
          if (c) c(std::nullopt);
        return;
      }
      if (state_ == State::Starting) state_ = State::Running;
    }
    if (startCompletion) startCompletion(std::nullopt);

    std::optional<ErrorInfo> stoppedBy = loop();

    std::vector<StreamCompletion> stops;
    bool requested;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requested = state_ == State::Stopping;
      state_ = State::Ended;
      stops = std::move(stopCompletions_);
    }
    tearDown();
    if (!requested && stoppedBy) {
      if (auto delegate = delegate_.lock()) delegate->streamDidStop(*this, *stoppedBy);
    }
    for (auto& c : stops)
      if (c) c(std::nullopt);
  }

  std::optional<ErrorInfo> setUp() {
    c_ = xcb_connect(nullptr, &screenNumber_);
    if (!c_ || xcb_connection_has_error(c_))
      return ErrorInfo{kX11StreamErrorDomain, kX11StreamCannotStart, kNoDisplayMessage};
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    for (int i = 0; i < screenNumber_ && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return ErrorInfo{kX11StreamErrorDomain, kX11StreamCannotStart, kNoDisplayMessage};
    root_ = it.data->root;

    // Extensions must be told which version we speak before their requests work.
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c_, &xcb_damage_id);
    const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(c_, &xcb_xfixes_id);
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c_, &xcb_randr_id);
    if (!damage || !damage->present || !fixes || !fixes->present)
      return ErrorInfo{kX11StreamErrorDomain, kX11StreamCannotStart, kNoDisplayMessage};
    damageEvent_ = damage->first_event;
    free(xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 4, 0), nullptr));
    free(xcb_damage_query_version_reply(c_, xcb_damage_query_version(c_, 1, 1), nullptr));
    if (randr && randr->present) {
      haveRandr_ = true;
      randrEvent_ = randr->first_event;
      free(xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), nullptr));
      xcb_randr_select_input(c_, root_,
                             XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                 XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    }

    if (!readMonitor()) return ErrorInfo{kX11StreamErrorDomain, kX11StreamDisplayGone, kDisplayGoneMessage};
    for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) {
      auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::uint16_t(std::strlen(name)), name), nullptr);
      if (r) backgroundAtoms_.push_back(r->atom);
      free(r);
    }

    std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
    watch(root_);
    XcbTree tree(xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr));
    if (tree.p) {
      xcb_window_t* children = xcb_query_tree_children(tree.p);
      int n = xcb_query_tree_children_length(tree.p);
      for (int i = 0; i < n; ++i) watch(children[i]);
    }
    xcb_flush(c_);

    try {
      painter_ = painterFactory_ ? painterFactory_(filter_) : nullptr;
    } catch (const PlatformError& e) {
      return e.info();
    }
    if (!painter_) return ErrorInfo{kX11StreamErrorDomain, kX11StreamCannotStart, kNoDisplayMessage};

    source_ = configuration_.sourceRect
                  ? *configuration_.sourceRect
                  : Rect{0, 0, filter_.display.frame.width, filter_.display.frame.height};
    scale_ = filter_.pointPixelScale > 0 ? filter_.pointPixelScale : 1.0;
    width_ = int(configuration_.width > 0 ? configuration_.width : std::lround(source_.width * scale_));
    height_ = int(configuration_.height > 0 ? configuration_.height : std::lround(source_.height * scale_));
    width_ = std::max(width_, 1);
    height_ = std::max(height_, 1);
    destination_ = streamDestination(source_, width_, height_, configuration_.scalesToFit);
    pool_ = std::make_shared<BufferPool>(configuration_.queueDepth.value_or(3), width_, height_);
    interval_ = configuration_.minimumFrameInterval ? configuration_.minimumFrameInterval->seconds() : 0.0;
    if (!(interval_ > 0)) interval_ = 1.0 / 60.0;
    return std::nullopt;
  }

  void tearDown() {
    painter_.reset();
    if (c_) xcb_disconnect(c_);
    c_ = nullptr;
  }

  struct XcbTree {
    xcb_query_tree_reply_t* p;
    explicit XcbTree(xcb_query_tree_reply_t* r) : p(r) {}
    ~XcbTree() { free(p); }
  };

  // Damage on a window reports what is drawn into it and its children, whether it
  // is shown on screen or redirected off screen (what lies under an excluded window
  // still counts: the compositor shows it).
  void watch(xcb_window_t window) {
    if (damages_.count(window)) return;
    xcb_damage_damage_t damage = xcb_generate_id(c_);
    xcb_damage_create(c_, damage, window, XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX);
    damages_[window] = damage;
  }

  bool readMonitor() {
    if (!haveRandr_) {
      xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c_));
      for (int i = 0; i < screenNumber_ && it.rem; ++i) xcb_screen_next(&it);
      monitor_ = MonitorRect{0, 0, it.data->width_in_pixels, it.data->height_in_pixels};
      return true;
    }
    auto* reply = xcb_randr_get_monitors_reply(c_, xcb_randr_get_monitors(c_, root_, 1), nullptr);
    if (!reply) return false;
    bool found = false;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem; xcb_randr_monitor_info_next(&it)) {
      if (it.data->name == filter_.display.displayId) {
        monitor_ = MonitorRect{it.data->x, it.data->y, it.data->width, it.data->height};
        found = true;
        break;
      }
    }
    free(reply);
    return found;
  }

  // The captured area in global pixels.
  void areaInPixels(int& x, int& y, int& w, int& h) const {
    x = monitor_.x + int(std::floor(source_.x * scale_));
    y = monitor_.y + int(std::floor(source_.y * scale_));
    w = int(std::ceil(source_.width * scale_)) + 1;
    h = int(std::ceil(source_.height * scale_)) + 1;
  }

  bool touchesArea(int x, int y, int w, int h) const {
    int ax, ay, aw, ah;
    areaInPixels(ax, ay, aw, ah);
    return intersects(ax, ay, aw, ah, x, y, w, h);
  }

  void handle(xcb_generic_event_t* event) {
    std::uint8_t type = event->response_type & 0x7f;
    if (type == 0) return;  // errors: a window vanished between notice and request
    if (type == damageEvent_ + XCB_DAMAGE_NOTIFY) {
      auto* e = reinterpret_cast<xcb_damage_notify_event_t*>(event);
      notified_.insert(e->damage);
      int gx = e->area.x, gy = e->area.y;
      // Top-level windows report their own coordinates; geometry places them on the root.
      if (e->drawable != root_) {
        gx += e->geometry.x;
        gy += e->geometry.y;
      }
      if (touchesArea(gx, gy, e->area.width, e->area.height)) dirty_ = true;
      return;
    }
    if (haveRandr_ && (type == randrEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == randrEvent_ + XCB_RANDR_NOTIFY)) {
      monitorCheckDue_ = true;
      return;
    }
    switch (type) {
      case XCB_CREATE_NOTIFY: {
        auto* e = reinterpret_cast<xcb_create_notify_event_t*>(event);
        if (e->parent == root_) watch(e->window);
        return;
      }
      case XCB_DESTROY_NOTIFY: {
        auto* e = reinterpret_cast<xcb_destroy_notify_event_t*>(event);
        damages_.erase(e->window);  // the server destroys the damage with its window
        dirty_ = true;
        return;
      }
      case XCB_REPARENT_NOTIFY: {
        auto* e = reinterpret_cast<xcb_reparent_notify_event_t*>(event);
        if (e->parent == root_) {
          watch(e->window);
        } else if (auto it = damages_.find(e->window); it != damages_.end()) {
          xcb_damage_destroy(c_, it->second);
          damages_.erase(it);
        }
        dirty_ = true;
        return;
      }
      case XCB_MAP_NOTIFY:
      case XCB_UNMAP_NOTIFY:
      case XCB_CONFIGURE_NOTIFY:
      case XCB_CIRCULATE_NOTIFY:
      case XCB_GRAVITY_NOTIFY:
        dirty_ = true;
        return;
      case XCB_PROPERTY_NOTIFY: {
        // Window managers change root properties all the time; only the wallpaper shows.
        auto* e = reinterpret_cast<xcb_property_notify_event_t*>(event);
        if (std::find(backgroundAtoms_.begin(), backgroundAtoms_.end(), e->atom) != backgroundAtoms_.end())
          dirty_ = true;
        return;
      }
      default:
        return;
    }
  }

  std::optional<Cursor> readCursor() {
    auto* reply = xcb_xfixes_get_cursor_image_reply(c_, xcb_xfixes_get_cursor_image(c_), nullptr);
    if (!reply) return std::nullopt;
    Cursor cursor;
    cursor.x = reply->x - reply->xhot;
    cursor.y = reply->y - reply->yhot;
    cursor.width = reply->width;
    cursor.height = reply->height;
    cursor.serial = reply->cursor_serial;
    const std::uint32_t* data = xcb_xfixes_get_cursor_image_cursor_image(reply);
    int n = xcb_xfixes_get_cursor_image_cursor_image_length(reply);
    cursor.argb.assign(data, data + n);
    free(reply);
    return cursor;
  }

  // Draws the cursor as the frame's scale shows it (nearest pixel), over the
  // destination rectangle only.
  void drawCursor(Bitmap& frame, const Cursor& cursor) const {
    if (cursor.width <= 0 || cursor.height <= 0 ||
        cursor.argb.size() < std::size_t(cursor.width) * std::size_t(cursor.height))
      return;
    double sx = double(destination_.width) / (source_.width * scale_);
    double sy = double(destination_.height) / (source_.height * scale_);
    double originX = monitor_.x + source_.x * scale_, originY = monitor_.y + source_.y * scale_;
    int x0 = destination_.x + int(std::floor((cursor.x - originX) * sx));
    int y0 = destination_.y + int(std::floor((cursor.y - originY) * sy));
    int w = std::max(1, int(std::lround(cursor.width * sx)));
    int h = std::max(1, int(std::lround(cursor.height * sy)));
    for (int y = std::max(y0, destination_.y); y < std::min(y0 + h, destination_.y + destination_.height); ++y) {
      int cy = std::min(cursor.height - 1, int((y - y0) / sy));
      std::uint8_t* row = frame.row(y);
      for (int x = std::max(x0, destination_.x); x < std::min(x0 + w, destination_.x + destination_.width); ++x) {
        int cx = std::min(cursor.width - 1, int((x - x0) / sx));
        std::uint32_t p = cursor.argb[std::size_t(cy) * std::size_t(cursor.width) + std::size_t(cx)];
        std::uint32_t a = p >> 24;
        if (a == 0) continue;
        std::uint8_t* d = row + std::size_t(x) * 4;
        std::uint32_t inv = 255 - a;
        d[0] = std::uint8_t(std::min<std::uint32_t>(255, (p & 0xff) + (d[0] * inv + 127) / 255));
        d[1] = std::uint8_t(std::min<std::uint32_t>(255, ((p >> 8) & 0xff) + (d[1] * inv + 127) / 255));
        d[2] = std::uint8_t(std::min<std::uint32_t>(255, ((p >> 16) & 0xff) + (d[2] * inv + 127) / 255));
        d[3] = 255;
      }
    }
  }

  bool cursorTouchesArea(const Cursor& c) const { return touchesArea(c.x, c.y, c.width, c.height); }

  std::optional<ErrorInfo> loop() {
    const int xfd = xcb_get_file_descriptor(c_);
    double start = monotonicNow();
    double next = start;  // the first frame goes out at once
    double lastMonitorCheck = start, lastIdle = start;
    bool first = true;
    for (;;) {
      // Wait for the next tick while following the desktop's events.
      for (;;) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
          handle(event);
          free(event);
        }
        if (xcb_connection_has_error(c_))
          return ErrorInfo{kX11StreamErrorDomain, kX11StreamConnectionLost, kConnectionLostMessage};
        if (stopRequested()) return std::nullopt;
        double now = monotonicNow();
        if (now >= next) break;
        pollfd fds[2] = {{xfd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        double wait = next - now;
        timespec timeout{time_t(wait), long((wait - std::floor(wait)) * 1e9)};
        ::ppoll(fds, 2, &timeout, nullptr);
      }
      double tick = monotonicNow();
      if (monitorCheckDue_ || tick - lastMonitorCheck >= 1.0) {
        monitorCheckDue_ = false;
        lastMonitorCheck = tick;
        MonitorRect before = monitor_;
        if (!readMonitor()) {
          if (xcb_connection_has_error(c_))
            return ErrorInfo{kX11StreamErrorDomain, kX11StreamConnectionLost, kConnectionLostMessage};
          return ErrorInfo{kX11StreamErrorDomain, kX11StreamDisplayGone, kDisplayGoneMessage};
        }
        if (std::memcmp(&before, &monitor_, sizeof before) != 0) dirty_ = true;
      }
      std::optional<Cursor> cursor;
      if (configuration_.showsCursor) {
        cursor = readCursor();
        bool had = lastCursor_.has_value(), has = cursor.has_value();
        if (had != has || (had && has && !(*cursor == *lastCursor_))) {
          if ((had && cursorTouchesArea(*lastCursor_)) || (has && cursorTouchesArea(*cursor))) dirty_ = true;
        }
      }
      if (!deliverFrame(first || dirty_, cursor, tick) && tick - lastIdle >= 0.25) {
        lastIdle = tick;
        painter_->idle();
      }
      first = false;
      // Never two frames closer than the interval: a late tick pushes the next one back.
      next = std::max(next + interval_, tick + interval_);
    }
  }

  // True when a new picture was painted.
  bool deliverFrame(bool changed, const std::optional<Cursor>& cursor, double time) {
    SampleBuffer sample;
    sample.presentationTime = time;
    FrameStatus status = FrameStatus::Idle;
    if (changed) {
      auto [frame, handle] = pool_->acquire();
      if (frame) {
        // Re-arm the damage first: what is drawn while we paint shows in the next frame.
        for (auto damage : notified_) xcb_damage_subtract(c_, damage, XCB_NONE, XCB_NONE);
        notified_.clear();
        xcb_flush(c_);
        if (configuration_.scalesToFit) clearOutside(*frame);
        if (painter_->paint(source_, *frame, destination_)) {
          if (cursor) drawCursor(*frame, *cursor);
          lastCursor_ = cursor;
          dirty_ = false;
          status = FrameStatus::Complete;
          sample.imageBuffer = std::move(handle);
        }
      }
      // Every buffer still in flight: this tick is skipped, the change stays pending.
    }
    if (status == FrameStatus::Idle && changed) return false;
    sample.attachments = std::vector<FrameAttachment>{FrameAttachment{std::int64_t(status)}};

    std::shared_ptr<SerialQueue> queue;
    std::weak_ptr<StreamOutput> output;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue = queue_;
      output = output_;
    }
    bool painted = status == FrameStatus::Complete;
    if (!queue) return painted;
    auto self = shared_from_this();
    queue->async([self, output, sample = std::move(sample)] {
      if (auto o = output.lock()) o->streamDidOutput(*self, sample, StreamOutputType::Screen);
    });
    return painted;
  }

  void clearOutside(Bitmap& frame) const {
    const PixelRect& d = destination_;
    for (int y = 0; y < frame.height; ++y) {
      std::uint32_t* row = reinterpret_cast<std::uint32_t*>(frame.row(y));
      if (y < d.y || y >= d.y + d.height) {
        std::fill(row, row + frame.width, 0xff000000u);
      } else {
        std::fill(row, row + d.x, 0xff000000u);
        std::fill(row + d.x + d.width, row + frame.width, 0xff000000u);
      }
    }
  }

  bool stopRequested() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ == State::Stopping;
  }

  // Fixed at creation.
  const ContentFilter filter_;
  const StreamConfiguration configuration_;
  const std::weak_ptr<StreamDelegate> delegate_;
  const StreamPainterFactory painterFactory_;

  // Shared with callers of the public operations.
  std::mutex mutex_;
  State state_ = State::Idle;
  std::weak_ptr<StreamOutput> output_;
  std::shared_ptr<SerialQueue> queue_;
  std::vector<StreamCompletion> stopCompletions_;
  int wakeFd_ = -1;

  // The stream's thread only.
  xcb_connection_t* c_ = nullptr;
  int screenNumber_ = 0;
  xcb_window_t root_ = 0;
  std::uint8_t damageEvent_ = 0, randrEvent_ = 0;
  bool haveRandr_ = false;
  std::map<xcb_window_t, xcb_damage_damage_t> damages_;
  std::vector<xcb_atom_t> backgroundAtoms_;
  std::set<xcb_damage_damage_t> notified_;
  bool dirty_ = false;
  bool monitorCheckDue_ = false;
  MonitorRect monitor_;
  std::optional<Cursor> lastCursor_;
  std::unique_ptr<StreamPainter> painter_;
  Rect source_;
  double scale_ = 1;
  int width_ = 1, height_ = 1;
  PixelRect destination_;
  std::shared_ptr<BufferPool> pool_;
  double interval_ = 1.0 / 60.0;
};

}  // namespace

std::shared_ptr<CaptureStream> makeX11CaptureStream(const ContentFilter& filter,
                                                    const StreamConfiguration& configuration,
                                                    std::weak_ptr<StreamDelegate> delegate,
                                                    StreamPainterFactory painter) {
  return std::make_shared<X11CaptureStream>(filter, configuration, std::move(delegate), std::move(painter));
}

}  // namespace clipvane::platform::linux_impl
