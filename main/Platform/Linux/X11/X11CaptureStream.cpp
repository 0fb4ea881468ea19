#include "Platform/Linux/X11/X11CaptureStream.h"

#include <xcb/randr.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cmath>

namespace clipvane::platform::linux_impl {

namespace {

constexpr const char* kConnectionLostMessage = "与屏幕的连接已断开，屏幕捕捉已停止。";
constexpr const char* kDisplayGoneMessage = "所选显示器已断开，屏幕捕捉已停止。";
constexpr const char* kNoDisplayMessage = "无法连接屏幕，屏幕捕捉无法开始。";

}  // namespace

X11CaptureStream::X11CaptureStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                   std::weak_ptr<StreamDelegate> delegate, StreamPainterFactory painter)
    : ThreadedCaptureStream(kX11StreamErrorDomain, std::move(delegate)), filter_(filter),
      configuration_(configuration), painterFactory_(std::move(painter)) {}

std::optional<ErrorInfo> X11CaptureStream::setUp() {
  x_ = X11Connection::open();
  if (!x_) return ErrorInfo{kX11StreamErrorDomain, kX11StreamCannotStart, kNoDisplayMessage};
  c_ = x_->get();
  root_ = x_->root();

  // Extensions must be told which version we speak before their requests work.
  if (!x_->has(&xcb_damage_id) || !x_->has(&xcb_xfixes_id))
    return ErrorInfo{kX11StreamErrorDomain, kX11StreamCannotStart, kNoDisplayMessage};
  damageEvent_ = x_->firstEvent(&xcb_damage_id);
  x_->reply<xcb_xfixes_query_version_reply_t>(xcb_xfixes_query_version(c_, 4, 0));
  x_->reply<xcb_damage_query_version_reply_t>(xcb_damage_query_version(c_, 1, 1));
  if (x_->has(&xcb_randr_id)) {
    haveRandr_ = true;
    randrEvent_ = x_->firstEvent(&xcb_randr_id);
    x_->reply<xcb_randr_query_version_reply_t>(xcb_randr_query_version(c_, 1, 5));
    xcb_randr_select_input(c_, root_,
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
  }
  if (x_->broken()) return ErrorInfo{kX11StreamErrorDomain, kX11StreamCannotStart, kNoDisplayMessage};

  if (!readMonitor()) return ErrorInfo{kX11StreamErrorDomain, kX11StreamDisplayGone, kDisplayGoneMessage};
  if (configuration_.showsCursor) followCursor();
  for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) backgroundAtoms_.push_back(x_->atom(name));

  std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
  watch(root_);
  auto tree = x_->reply<xcb_query_tree_reply_t>(xcb_query_tree(c_, root_));
  if (tree) {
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
  // Made on this thread only, while the painter lives.
  StreamPainter* painter = painter_.get();
  const int w = width_, h = height_;
  pool_ = std::make_shared<BufferPool>(configuration_.queueDepth.value_or(3),
                                       [painter, w, h] { return painter->makeFrameBuffer(w, h); });
  interval_ = configuration_.minimumFrameInterval ? configuration_.minimumFrameInterval->seconds() : 0.0;
  if (!(interval_ > 0)) interval_ = 1.0 / 60.0;
  return std::nullopt;
}

void X11CaptureStream::tearDown() {
  // The damage objects need no requests of their own, since the server frees a client's resources
  // when its connection closes. c_ is borrowed from x_ and is cleared with it.
  painter_.reset();
  x_.reset();
  c_ = nullptr;
}

// Damage on the root reports what is drawn on the screen, its windows' drawing
// included. A window drawing off screen (redirected by a compositing manager or by
// the painter, which then shows what lies under an excluded window) reaches the
// screen late or not at all, so top-levels get Damage of their own from the moment
// the painter says windows draw off screen; until then the server keeps one record.
void X11CaptureStream::watch(xcb_window_t window) {
  if (window != root_) {
    topLevels_.insert(window);
    if (!windowDamage_) return;
  }
  if (damages_.count(window)) return;
  xcb_damage_damage_t damage = xcb_generate_id(c_);
  xcb_damage_create(c_, damage, window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  damages_[window] = damage;
}

void X11CaptureStream::followOffScreenDrawing() {
  if (windowDamage_ || !painter_->windowsDrawOffScreen()) return;
  windowDamage_ = true;
  for (xcb_window_t w : topLevels_) watch(w);
  xcb_flush(c_);
  dirty_ = true;  // what they drew before is not known
}

void X11CaptureStream::followCursor() {
  fixesEvent_ = x_->firstEvent(&xcb_xfixes_id);
  xcb_xfixes_select_cursor_input(c_, root_, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  // Raw motion reaches the root whoever holds a grab from XInput 2.2 on; before,
  // the cursor is read at every tick.
  if (!x_->has(&xcb_input_id)) return;
  auto version = x_->reply<xcb_input_xi_query_version_reply_t>(xcb_input_xi_query_version(c_, 2, 2));
  if (!version || version->major_version < 2 || (version->major_version == 2 && version->minor_version < 2)) return;
  struct {
    xcb_input_event_mask_t head;
    std::uint32_t mask;
  } select{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
  xcb_input_xi_select_events(c_, root_, 1, &select.head);
  xinputOpcode_ = xcb_get_extension_data(c_, &xcb_input_id)->major_opcode;
  cursorEvents_ = true;
}

bool X11CaptureStream::cursorReadDue(double tick) const {
  return !cursorEvents_ || cursorStale_ || tick - lastCursorRead_ >= kX11PointerWarpCheckSeconds;
}

bool X11CaptureStream::readMonitor() {
  if (!haveRandr_) {
    monitor_ = PixelRect{0, 0, x_->screen()->width_in_pixels, x_->screen()->height_in_pixels};
    return true;
  }
  // When the display is not found, monitor_ keeps its old value and the caller decides whether the
  // display or the connection is gone.
  for (const auto& m : x_->monitors()) {
    if (m.name == filter_.display.displayId) {
      monitor_ = PixelRect{m.x, m.y, m.width, m.height};
      return true;
    }
  }
  return false;
}

// The captured area in global pixels, generously rounded.
PixelRect X11CaptureStream::area() const {
  // The extra pixel makes up for rounding the origin down. With scale 1.5, x 10.5 and width 100.5,
  // the exact span is 15.75 to 166.5; this gives 15 to 167, while without it the span would end at
  // 166.
  return PixelRect{monitor_.x + int(std::floor(source_.x * scale_)), monitor_.y + int(std::floor(source_.y * scale_)),
                   int(std::ceil(source_.width * scale_)) + 1, int(std::ceil(source_.height * scale_)) + 1};
}

void X11CaptureStream::handle(xcb_generic_event_t* event) {
  std::uint8_t type = event->response_type & 0x7f;
  if (type == 0) return;  // errors: a window vanished between notice and request
  if (type == XCB_GE_GENERIC) {
    if (cursorEvents_ && reinterpret_cast<xcb_ge_generic_event_t*>(event)->extension == xinputOpcode_)
      cursorStale_ = true;
    return;
  }
  if (fixesEvent_ && type == fixesEvent_ + XCB_XFIXES_CURSOR_NOTIFY) {
    cursorStale_ = true;
    return;
  }
  if (type == damageEvent_ + XCB_DAMAGE_NOTIFY) {
    // One notice per drawable until we re-arm it, whatever is drawn meanwhile: a
    // window drawing in many small steps (text, bands) would otherwise send one per
    // step. It says that something was drawn, not where.
    auto* e = reinterpret_cast<xcb_damage_notify_event_t*>(event);
    PixelRect extent{e->geometry.x, e->geometry.y, e->geometry.width, e->geometry.height};
    if (e->drawable == root_) extent.x = extent.y = 0;
    if (!area().intersects(extent)) {
      notified_.insert(e->damage);  // re-armed on the next tick, nothing to paint
    } else if (area().contains(extent)) {
      notified_.insert(e->damage);
      dirty_ = true;
    } else {
      uncertain_[e->damage] = extent;
    }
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
      topLevels_.erase(e->window);
      dirty_ = true;
      return;
    }
    case XCB_REPARENT_NOTIFY: {
      auto* e = reinterpret_cast<xcb_reparent_notify_event_t*>(event);
      if (e->parent == root_) {
        watch(e->window);
      } else {
        topLevels_.erase(e->window);
        if (auto it = damages_.find(e->window); it != damages_.end()) {
          xcb_damage_destroy(c_, it->second);
          damages_.erase(it);
        }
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

void X11CaptureStream::drawCursor(Bitmap& frame, const X11CursorImage& cursor) const {
  // area() rounds outwards for hit tests, but the cursor needs the exact source, or it would sit
  // slightly off the picture.
  const Rect source{monitor_.x + source_.x * scale_, monitor_.y + source_.y * scale_, source_.width * scale_,
                    source_.height * scale_};
  drawX11Cursor(cursor, source, frame, destination_);
}

std::optional<ErrorInfo> X11CaptureStream::loop() {
  double start = x11Now();
  double next = start;  // the first frame goes out at once
  double lastMonitorCheck = start, lastIdle = start;
  bool first = true;
  for (;;) {
    // Sleep until the tick. What the server sends meanwhile waits in the socket and
    // is read at the tick: frames are made only then, and a drawing window or a
    // moving pointer would otherwise wake this thread for its every notice.
    if (!sleepUntil(next)) return std::nullopt;
    while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
      handle(event);
      free(event);
    }
    if (x_->broken()) return ErrorInfo{kX11StreamErrorDomain, kX11StreamConnectionLost, kConnectionLostMessage};
    double tick = x11Now();
    if (monitorCheckDue_ || tick - lastMonitorCheck >= 1.0) {
      monitorCheckDue_ = false;
      lastMonitorCheck = tick;
      PixelRect before = monitor_;
      if (!readMonitor()) {
        if (x_->broken())
          return ErrorInfo{kX11StreamErrorDomain, kX11StreamConnectionLost, kConnectionLostMessage};
        return ErrorInfo{kX11StreamErrorDomain, kX11StreamDisplayGone, kDisplayGoneMessage};
      }
      if (!(before == monitor_)) dirty_ = true;
    }
    // Asked for at the tick; when a frame is due anyway, its answer is taken only
    // once the frame's pixels are read, having travelled meanwhile.
    std::optional<X11CursorRead> reading;
    if (configuration_.showsCursor && (first || cursorReadDue(tick))) {
      reading.emplace(*x_);
      cursorStale_ = false;
      lastCursorRead_ = tick;
      if (!first && !dirty_) noticeCursorChange(reading->take());
    }
    followOffScreenDrawing();
    settleUncertainDamage();
    rearmUnchanged();
    if (!deliverFrame(first || dirty_, reading ? &*reading : nullptr, tick) && tick - lastIdle >= 0.25) {
      lastIdle = tick;
      painter_->idle();
    }
    if (reading) cursor_ = reading->take();
    first = false;
    // Never two frames closer than the interval: a late tick pushes the next one back.
    next = std::max(next + interval_, tick + interval_);
  }
}

void X11CaptureStream::noticeCursorChange(const std::optional<X11CursorImage>& read) {
  bool had = drawnCursor_.has_value(), has = read.has_value();
  if (had == has && (!has || read->sameAs(*drawnCursor_))) return;
  if ((had && cursorTouchesArea(*drawnCursor_)) || (has && cursorTouchesArea(*read))) dirty_ = true;
}

// Where a drawable reaching beyond the captured area was drawn into, asked only
// when nothing else already calls for a frame: the damage is taken out into a region
// and its rectangles are read (one round trip for all).
void X11CaptureStream::settleUncertainDamage() {
  if (uncertain_.empty()) return;
  if (dirty_) {
    for (const auto& [damage, extent] : uncertain_) notified_.insert(damage);
    uncertain_.clear();
    return;
  }
  std::vector<std::pair<xcb_xfixes_region_t, PixelRect>> parts;
  std::vector<xcb_xfixes_fetch_region_cookie_t> cookies;
  for (const auto& [damage, extent] : uncertain_) {
    xcb_xfixes_region_t region = xcb_generate_id(c_);
    xcb_xfixes_create_region(c_, region, 0, nullptr);
    xcb_damage_subtract(c_, damage, XCB_NONE, region);
    parts.emplace_back(region, extent);
    cookies.push_back(xcb_xfixes_fetch_region(c_, region));
  }
  uncertain_.clear();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto r = x_->reply<xcb_xfixes_fetch_region_reply_t>(cookies[i]);
    // Unreadable (the window went meanwhile): a frame too many is harmless.
    if (!r) {
      dirty_ = true;
    } else {
      const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(r.p);
      const int n = xcb_xfixes_fetch_region_rectangles_length(r.p);
      for (int k = 0; k < n && !dirty_; ++k)
        if (touchesArea(parts[i].second.x + rects[k].x, parts[i].second.y + rects[k].y, rects[k].width,
                        rects[k].height))
          dirty_ = true;
    }
    xcb_xfixes_destroy_region(c_, parts[i].first);
  }
}

// Drawables drawn into only outside the area are re-armed at once, so that what they
// draw after moving into it is noticed.
void X11CaptureStream::rearmUnchanged() {
  if (!dirty_) rearm();
}

// Empties the notified drawables' damage, so that the next drawing into them notifies.
// On `through` (another connection: damage is named by its number, whoever made it)
// the requests go out with the next one there.
void X11CaptureStream::rearm(X11Connection* through) {
  if (notified_.empty()) return;
  xcb_connection_t* c = through ? through->get() : c_;
  for (auto damage : notified_) xcb_damage_subtract(c, damage, XCB_NONE, XCB_NONE);
  notified_.clear();
  if (!through) xcb_flush(c_);
}

// True when a new picture was painted.
bool X11CaptureStream::deliverFrame(bool changed, X11CursorRead* cursor, double time) {
  SampleBuffer sample;
  sample.presentationTime = time;
  FrameStatus status = FrameStatus::Idle;
  if (changed) {
    auto [frame, handle] = pool_->acquire();
    if (frame) {
      // Re-arm the damage first, where the pixels are read: what is drawn while we
      // paint shows in the next frame.
      rearm(painter_->readsThrough());
      if (configuration_.scalesToFit) clearOutside(*frame);
      if (painter_->paint(source_, *frame, destination_)) {
        // Without a reading at this tick the cursor is where it was read last.
        drawnCursor_ = cursor ? cursor->take() : cursor_;
        if (drawnCursor_) drawCursor(*frame, *drawnCursor_);
        dirty_ = false;
        status = FrameStatus::Complete;
        sample.imageBuffer = std::move(handle);
      }
    }
    // Every buffer still in flight: this tick is skipped, the change stays pending.
  }
  if (status == FrameStatus::Idle && changed) return false;
  sample.attachments = std::vector<FrameAttachment>{FrameAttachment{std::int64_t(status)}};
  output(std::move(sample));
  return status == FrameStatus::Complete;
}

void X11CaptureStream::clearOutside(Bitmap& frame) const {
  const PixelRect& d = destination_;
  for (int y = 0; y < frame.height; ++y) {
    std::uint32_t* row = reinterpret_cast<std::uint32_t*>(frame.row(y));
    // For a destination of 1000x500 at (0, 250) in a 1000x1000 frame, rows 0 to 249 and 750 to 999
    // turn opaque black, and the side fills are empty.
    if (y < d.y || y >= d.y + d.height) {
      std::fill(row, row + frame.width, 0xff000000u);
    } else {
      std::fill(row, row + d.x, 0xff000000u);
      std::fill(row + d.x + d.width, row + frame.width, 0xff000000u);
    }
  }
}

std::shared_ptr<CaptureStream> makeX11CaptureStream(const ContentFilter& filter,
                                                    const StreamConfiguration& configuration,
                                                    std::weak_ptr<StreamDelegate> delegate,
                                                    StreamPainterFactory painter) {
  // Has to be owned by a shared_ptr, because startCapture and deliverFrame call shared_from_this.
  return std::make_shared<X11CaptureStream>(filter, configuration, std::move(delegate), std::move(painter));
}

}  // namespace clipvane::platform::linux_impl
