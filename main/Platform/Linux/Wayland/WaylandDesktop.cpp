#include "Platform/Linux/Wayland/WaylandDesktop.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>

#include "Platform/Linux/Wayland/WaylandPixels.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace clipvane::platform::linux_impl {

namespace {

using Clock = std::chrono::steady_clock;

// How long any one answer of the compositor may take: a busy compositor answers a
// round trip in milliseconds; one that takes this long is frozen.
constexpr std::chrono::milliseconds kDefaultBound{2000};

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 60'000));
}

// A non-blocking connection to a local socket by `deadline`, or -1. A listener that has
// stopped accepting leaves connections queued; once its queue is full, connecting
// answers EAGAIN at once (nothing to poll for), so it is tried again shortly.
int connectUnix(const std::string& path, Clock::time_point deadline) {
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  for (;;) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    if ((errno == EAGAIN || errno == EINTR) && Clock::now() < deadline) {
      poll(nullptr, 0, 10);
      continue;
    }
    close(fd);
    return -1;
  }
}

struct OutputState {
  std::uint32_t global = 0;
  std::uint32_t version = 0;
  wl_output* output = nullptr;
  zxdg_output_v1* xdg = nullptr;
  std::string name, description, xdgName, xdgDescription;
  std::int32_t geometryX = 0, geometryY = 0, transform = WL_OUTPUT_TRANSFORM_NORMAL, scale = 1;
  std::int32_t modeWidth = 0, modeHeight = 0;
  std::int32_t logicalX = 0, logicalY = 0, logicalWidth = 0, logicalHeight = 0;
  bool done = false, logicalKnown = false;

  bool complete() const {
    bool wlDone = version >= 2 ? done : modeWidth > 0;
    return wlDone && (xdg == nullptr || logicalKnown);
  }
};

// One still being copied; the compositor's answers land here.
struct FrameState {
  std::uint32_t format = 0, width = 0, height = 0, stride = 0;
  bool shmOffered = false, buffersDone = false, ready = false, failed = false;
  std::uint32_t flags = 0;
};

// The mapping of a still's shared memory: it stays while the buffer or a picture lent
// its bytes lives, whichever goes last (and on whichever thread).
struct ShmMapping : PixelMemory {
  void* data = MAP_FAILED;
  std::size_t size = 0;
  ~ShmMapping() override {
    if (data != MAP_FAILED) munmap(data, size);
  }
};

// Shared memory the compositor copies a still into. A picture may borrow its bytes;
// until the picture lets go, the compositor must not write into it again.
class ShmBuffer {
 public:
  ~ShmBuffer() {
    if (buffer_) wl_buffer_destroy(buffer_);
  }
  bool create(wl_shm* shm, const FrameState& f) {
    format_ = f.format;
    width_ = f.width;
    height_ = f.height;
    stride_ = f.stride;
    const std::size_t size = static_cast<std::size_t>(f.stride) * f.height;
    if (size == 0 || f.stride < f.width * 4 || size > std::size_t{INT32_MAX}) return false;
    int fd = memfd_create("clipvane-screencopy", MFD_CLOEXEC);
    if (fd < 0) return false;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
      close(fd);
      return false;
    }
    mapping_ = std::make_shared<ShmMapping>();
    mapping_->data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping_->data == MAP_FAILED) {
      close(fd);
      return false;
    }
    mapping_->size = size;
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<std::int32_t>(size));
    buffer_ = wl_shm_pool_create_buffer(pool, 0, static_cast<std::int32_t>(f.width), static_cast<std::int32_t>(f.height),
                                        static_cast<std::int32_t>(f.stride), f.format);
    wl_shm_pool_destroy(pool);
    close(fd);
    return buffer_ != nullptr;
  }
  bool fits(const FrameState& f) const {
    return buffer_ && f.format == format_ && f.width == width_ && f.height == height_ && f.stride == stride_;
  }
  // No picture holds the bytes: the compositor may copy into them.
  bool writable() const { return !lent_->load(std::memory_order_acquire); }
  wl_buffer* buffer() const { return buffer_; }
  const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(mapping_->data); }

  // The bytes as they are, lent to a picture; the buffer is not written again until
  // the picture (and every copy of its store) is gone.
  PixelStore lend() {
    lent_->store(true, std::memory_order_relaxed);
    std::shared_ptr<ShmMapping> mapping = mapping_;
    std::shared_ptr<std::atomic<bool>> lent = lent_;
    std::shared_ptr<PixelMemory> loan(mapping.get(), [mapping, lent](PixelMemory*) {
      lent->store(false, std::memory_order_release);
    });
    return PixelStore::lent(std::move(loan), static_cast<std::uint8_t*>(mapping_->data), mapping_->size);
  }

 private:
  wl_buffer* buffer_ = nullptr;
  std::shared_ptr<ShmMapping> mapping_;
  std::shared_ptr<std::atomic<bool>> lent_ = std::make_shared<std::atomic<bool>>(false);
  std::uint32_t format_ = 0, width_ = 0, height_ = 0, stride_ = 0;
};

class ClientDesktop final : public WaylandDesktop {
 public:
  ClientDesktop(wl_display* display, std::chrono::milliseconds bound) : display_(display), bound_(bound) {}
  ~ClientDesktop() override {
    buffer_.reset();
    for (auto& o : outputs_) releaseOutput(*o);
    if (screencopy_) zwlr_screencopy_manager_v1_destroy(screencopy_);
    if (xdgManager_) zxdg_output_manager_v1_destroy(xdgManager_);
    if (shm_) wl_shm_destroy(shm_);
    if (registry_) wl_registry_destroy(registry_);
    wl_display_disconnect(display_);
  }

  bool start(Clock::time_point deadline) {
    deadline_ = deadline;
    registry_ = wl_display_get_registry(display_);
    if (!registry_) return false;
    wl_registry_add_listener(registry_, &kRegistryListener, this);
    // The first round trip lists the globals, the second brings the outputs' facts.
    return roundtrip() && roundtripUntilOutputsComplete();
  }

  std::vector<WaylandOutput> outputs() override {
    // A compositor that does not answer in time leaves the outputs last seen; one that
    // is gone has none.
    deadline_ = Clock::now() + bound_;
    if (!broken_ && roundtrip()) roundtripUntilOutputsComplete();
    if (broken_) return {};
    std::vector<WaylandOutput> list;
    for (const auto& o : outputs_) {
      if (!o->complete() || o->modeWidth <= 0 || o->modeHeight <= 0) continue;
      list.push_back(describe(*o));
    }
    return list;
  }

  bool hasScreencopy() override { return screencopy_ != nullptr && shm_ != nullptr; }

  std::optional<Bitmap> screencopy(const std::string& outputName, bool withCursor) override {
    if (!hasScreencopy() || broken_) return std::nullopt;
    deadline_ = Clock::now() + bound_;
    OutputState* target = find(outputName);
    if (!target) {
      // It may have been plugged in since we last looked.
      roundtrip();
      roundtripUntilOutputsComplete();
      target = find(outputName);
    }
    if (!target) return std::nullopt;
    const std::int32_t transform = target->transform;

    FrameState state;
    zwlr_screencopy_frame_v1* frame =
        zwlr_screencopy_manager_v1_capture_output(screencopy_, withCursor ? 1 : 0, target->output);
    if (!frame) return std::nullopt;
    zwlr_screencopy_frame_v1_add_listener(frame, &kFrameListener, &state);
    // Before version 3 the one wl_shm description is all the compositor sends.
    const bool listsBuffers = zwlr_screencopy_frame_v1_get_version(frame) >= 3;
    std::optional<Bitmap> picture;
    if (pumpUntil([&] { return state.failed || (listsBuffers ? state.buffersDone : state.shmOffered); }) &&
        !state.failed && state.shmOffered && prepareBuffer(state)) {
      zwlr_screencopy_frame_v1_copy(frame, buffer_->buffer());
      bool answered = pumpUntil([&] { return state.failed || state.ready; });
      if (answered && state.ready) {
        const ScreencopyBuffer copied{state.format,
                                      static_cast<int>(state.width),
                                      static_cast<int>(state.height),
                                      state.stride,
                                      (state.flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0,
                                      transform,
                                      buffer_->data()};
        // Where the bytes already are the picture, the picture borrows them: a copy
        // of a whole output costs more than anything else a worker's request does.
        if (auto lent = screencopyLayout(copied)) {
          lent->pixels = buffer_->lend();
          picture = std::move(*lent);
        } else {
          picture = screencopyPicture(copied);
        }
      }
      // A compositor that has not answered may still write into the buffer later: the
      // next still gets a fresh one.
      if (!answered) buffer_.reset();
    }
    // Destroying the frame also drops any answer still on its way to `state`.
    zwlr_screencopy_frame_v1_destroy(frame);
    wl_display_flush(display_);
    return picture;
  }

  bool broken() override {
    if (!broken_ && wl_display_get_error(display_) != 0) broken_ = true;
    return broken_;
  }

 private:
  // The same buffer serves every still of the same size: a new one for each would cost
  // its pages' first touch every time. One a picture still holds is left to it.
  bool prepareBuffer(const FrameState& f) {
    if (buffer_ && buffer_->fits(f) && buffer_->writable()) return true;
    buffer_ = std::make_unique<ShmBuffer>();
    if (buffer_->create(shm_, f)) return true;
    buffer_.reset();
    return false;
  }

  // Dispatches the compositor's events until `ready` holds, the call's deadline passes
  // (false) or the connection breaks (false, and broken from then on).
  bool pumpUntil(const std::function<bool()>& ready) {
    if (broken_) return false;
    const auto deadline = deadline_;
    if (wl_display_dispatch_pending(display_) < 0) return fail();
    while (!ready()) {
      while (wl_display_prepare_read(display_) != 0) {
        if (wl_display_dispatch_pending(display_) < 0) return fail();
      }
      if (ready()) {
        wl_display_cancel_read(display_);
        return true;
      }
      short events = POLLIN;
      if (wl_display_flush(display_) < 0) {
        if (errno != EAGAIN) {
          wl_display_cancel_read(display_);
          return fail();
        }
        // The socket is full: a frozen compositor stops reading it. Wait for room too.
        events |= POLLOUT;
      }
      const int wait = remainingMs(deadline);
      if (wait == 0) {
        wl_display_cancel_read(display_);
        return false;
      }
      pollfd p{wl_display_get_fd(display_), events, 0};
      int n = poll(&p, 1, wait);
      if (n < 0 && errno == EINTR) {
        wl_display_cancel_read(display_);
        continue;
      }
      if (n < 0) {
        wl_display_cancel_read(display_);
        return fail();
      }
      if (n == 0) {
        wl_display_cancel_read(display_);
        return false;
      }
      if (p.revents & POLLIN) {
        if (wl_display_read_events(display_) < 0) return fail();
      } else {
        wl_display_cancel_read(display_);
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return fail();
      }
      if (wl_display_dispatch_pending(display_) < 0) return fail();
    }
    return true;
  }

  bool fail() {
    broken_ = true;
    return false;
  }

  bool roundtrip() {
    bool done = false;
    wl_callback* cb = wl_display_sync(display_);
    if (!cb) return fail();
    wl_callback_add_listener(cb, &kSyncListener, &done);
    bool ok = pumpUntil([&] { return done; });
    wl_callback_destroy(cb);
    return ok;
  }

  // Outputs bound during the last round trip announce their facts in answer to the
  // bind: one more round trip collects them.
  bool roundtripUntilOutputsComplete() {
    for (int i = 0; i < 3; ++i) {
      bool all = std::all_of(outputs_.begin(), outputs_.end(), [](const auto& o) { return o->complete(); });
      if (all) return true;
      if (!roundtrip()) return false;
    }
    return true;
  }

  OutputState* find(const std::string& name) {
    for (auto& o : outputs_)
      if (o->complete() && describe(*o).name == name) return o.get();
    return nullptr;
  }

  static WaylandOutput describe(const OutputState& o) {
    WaylandOutput out;
    out.name = !o.name.empty() ? o.name : !o.xdgName.empty() ? o.xdgName : "wl_output-" + std::to_string(o.global);
    out.description = !o.description.empty() ? o.description : o.xdgDescription;
    const bool swap = transformSwapsAxes(o.transform);
    out.pixelWidth = swap ? o.modeHeight : o.modeWidth;
    out.pixelHeight = swap ? o.modeWidth : o.modeHeight;
    if (o.logicalKnown && o.logicalWidth > 0 && o.logicalHeight > 0) {
      out.x = o.logicalX;
      out.y = o.logicalY;
      out.logicalWidth = o.logicalWidth;
      out.logicalHeight = o.logicalHeight;
    } else {
      // Without xdg-output the core protocol's position and integer scale are all
      // there is.
      const std::int32_t scale = std::max(1, o.scale);
      out.x = o.geometryX;
      out.y = o.geometryY;
      out.logicalWidth = out.pixelWidth / scale;
      out.logicalHeight = out.pixelHeight / scale;
    }
    return out;
  }

  void addOutput(std::uint32_t global, std::uint32_t version) {
    auto o = std::make_unique<OutputState>();
    o->global = global;
    o->version = std::min<std::uint32_t>(version, 4);
    o->output = static_cast<wl_output*>(wl_registry_bind(registry_, global, &wl_output_interface, o->version));
    if (!o->output) return;
    wl_output_add_listener(o->output, &kOutputListener, o.get());
    if (xdgManager_) watchLogical(*o);
    outputs_.push_back(std::move(o));
  }

  void watchLogical(OutputState& o) {
    o.xdg = zxdg_output_manager_v1_get_xdg_output(xdgManager_, o.output);
    if (o.xdg) zxdg_output_v1_add_listener(o.xdg, &kXdgOutputListener, &o);
  }

  static void releaseOutput(OutputState& o) {
    if (o.xdg) zxdg_output_v1_destroy(o.xdg);
    if (o.output) {
      if (o.version >= WL_OUTPUT_RELEASE_SINCE_VERSION) wl_output_release(o.output);
      else wl_output_destroy(o.output);
    }
    o.xdg = nullptr;
    o.output = nullptr;
  }

  // --- registry
  static void onGlobal(void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
    auto* self = static_cast<ClientDesktop*>(data);
    if (std::strcmp(interface, wl_output_interface.name) == 0) {
      self->addOutput(name, version);
    } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0 && !self->xdgManager_) {
      self->xdgManager_ = static_cast<zxdg_output_manager_v1*>(
          wl_registry_bind(self->registry_, name, &zxdg_output_manager_v1_interface, std::min<std::uint32_t>(version, 3)));
      if (self->xdgManager_)
        for (auto& o : self->outputs_)
          if (!o->xdg) self->watchLogical(*o);
    } else if (std::strcmp(interface, wl_shm_interface.name) == 0 && !self->shm_) {
      self->shm_ = static_cast<wl_shm*>(wl_registry_bind(self->registry_, name, &wl_shm_interface, 1));
    } else if (std::strcmp(interface, zwlr_screencopy_manager_v1_interface.name) == 0 && !self->screencopy_) {
      self->screencopy_ = static_cast<zwlr_screencopy_manager_v1*>(wl_registry_bind(
          self->registry_, name, &zwlr_screencopy_manager_v1_interface, std::min<std::uint32_t>(version, 3)));
    }
  }
  static void onGlobalRemove(void* data, wl_registry*, std::uint32_t name) {
    auto* self = static_cast<ClientDesktop*>(data);
    auto it = std::find_if(self->outputs_.begin(), self->outputs_.end(),
                           [&](const auto& o) { return o->global == name; });
    if (it == self->outputs_.end()) return;
    releaseOutput(**it);
    self->outputs_.erase(it);
  }
  static constexpr wl_registry_listener kRegistryListener{onGlobal, onGlobalRemove};

  // --- wl_output
  static void onGeometry(void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t,
                         std::int32_t, const char*, const char*, std::int32_t transform) {
    auto* o = static_cast<OutputState*>(data);
    o->geometryX = x;
    o->geometryY = y;
    o->transform = transform;
  }
  static void onMode(void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height,
                     std::int32_t) {
    if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
    auto* o = static_cast<OutputState*>(data);
    o->modeWidth = width;
    o->modeHeight = height;
  }
  static void onDone(void* data, wl_output*) { static_cast<OutputState*>(data)->done = true; }
  static void onScale(void* data, wl_output*, std::int32_t factor) { static_cast<OutputState*>(data)->scale = factor; }
  static void onName(void* data, wl_output*, const char* name) { static_cast<OutputState*>(data)->name = name; }
  static void onDescription(void* data, wl_output*, const char* description) {
    static_cast<OutputState*>(data)->description = description;
  }
  static constexpr wl_output_listener kOutputListener{onGeometry, onMode, onDone, onScale, onName, onDescription};

  // --- zxdg_output_v1
  static void onLogicalPosition(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
    auto* o = static_cast<OutputState*>(data);
    o->logicalX = x;
    o->logicalY = y;
  }
  static void onLogicalSize(void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
    auto* o = static_cast<OutputState*>(data);
    o->logicalWidth = width;
    o->logicalHeight = height;
    o->logicalKnown = true;
  }
  static void onXdgDone(void*, zxdg_output_v1*) {}
  static void onXdgName(void* data, zxdg_output_v1*, const char* name) { static_cast<OutputState*>(data)->xdgName = name; }
  static void onXdgDescription(void* data, zxdg_output_v1*, const char* description) {
    static_cast<OutputState*>(data)->xdgDescription = description;
  }
  static constexpr zxdg_output_v1_listener kXdgOutputListener{onLogicalPosition, onLogicalSize, onXdgDone, onXdgName,
                                                              onXdgDescription};

  // --- wl_callback
  static void onSyncDone(void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }
  static constexpr wl_callback_listener kSyncListener{onSyncDone};

  // --- zwlr_screencopy_frame_v1
  static void onBuffer(void* data, zwlr_screencopy_frame_v1*, std::uint32_t format, std::uint32_t width,
                       std::uint32_t height, std::uint32_t stride) {
    auto* f = static_cast<FrameState*>(data);
    f->format = format;
    f->width = width;
    f->height = height;
    f->stride = stride;
    f->shmOffered = true;
  }
  static void onFlags(void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
    static_cast<FrameState*>(data)->flags = flags;
  }
  static void onReady(void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {
    static_cast<FrameState*>(data)->ready = true;
  }
  static void onFailed(void* data, zwlr_screencopy_frame_v1*) { static_cast<FrameState*>(data)->failed = true; }
  static void onDamage(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
  static void onDmabuf(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {}
  static void onBufferDone(void* data, zwlr_screencopy_frame_v1*) { static_cast<FrameState*>(data)->buffersDone = true; }
  static constexpr zwlr_screencopy_frame_v1_listener kFrameListener{onBuffer, onFlags,  onReady,     onFailed,
                                                                    onDamage, onDmabuf, onBufferDone};

  wl_display* display_;
  std::chrono::milliseconds bound_;
  // Every public call returns by then, however many round trips it takes.
  Clock::time_point deadline_;
  wl_registry* registry_ = nullptr;
  zxdg_output_manager_v1* xdgManager_ = nullptr;
  wl_shm* shm_ = nullptr;
  zwlr_screencopy_manager_v1* screencopy_ = nullptr;
  std::vector<std::unique_ptr<OutputState>> outputs_;
  std::unique_ptr<ShmBuffer> buffer_;
  bool broken_ = false;
};

// --- sway's IPC

bool sendAll(int fd, const std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    pollfd p{fd, POLLOUT, 0};
    int wait = remainingMs(deadline);
    if (wait == 0 || poll(&p, 1, wait) <= 0) return false;
  }
  return true;
}

bool receiveAll(int fd, std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    ssize_t n = recv(fd, data, size, 0);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    pollfd p{fd, POLLIN, 0};
    int wait = remainingMs(deadline);
    if (wait == 0 || poll(&p, 1, wait) <= 0) return false;
  }
  return true;
}

constexpr char kIpcMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr std::uint32_t kGetTree = 4;

// One request and its reply on the connection `fd`; nullopt when sway does not answer
// by `deadline` or the connection broke. What is left on the connection then is not
// known: it is not used again.
std::optional<std::string> swayRequest(int fd, std::uint32_t type, Clock::time_point deadline) {
  std::uint8_t header[14];
  std::memcpy(header, kIpcMagic, 6);
  const std::uint32_t length = 0;
  std::memcpy(header + 6, &length, 4);
  std::memcpy(header + 10, &type, 4);
  if (!sendAll(fd, header, sizeof(header), deadline)) return std::nullopt;
  // Only subscribers get events; anything but the answer is skipped all the same.
  for (;;) {
    if (!receiveAll(fd, header, sizeof(header), deadline)) return std::nullopt;
    if (std::memcmp(header, kIpcMagic, 6) != 0) return std::nullopt;
    std::uint32_t replyLength = 0, replyType = 0;
    std::memcpy(&replyLength, header + 6, 4);
    std::memcpy(&replyType, header + 10, 4);
    // A tree of thousands of windows is a few megabytes; more is not sway talking.
    if (replyLength > (64u << 20)) return std::nullopt;
    std::string payload(replyLength, '\0');
    if (!receiveAll(fd, reinterpret_cast<std::uint8_t*>(payload.data()), payload.size(), deadline))
      return std::nullopt;
    if (replyType == type) return payload;
  }
}

Rect rectOf(const nlohmann::json& node) {
  const auto& r = node.value("rect", nlohmann::json::object());
  return Rect{r.value("x", 0.0), r.value("y", 0.0), r.value("width", 0.0), r.value("height", 0.0)};
}

bool isView(const nlohmann::json& node) {
  // Views are the leaves that carry a process; containers carry none.
  return node.contains("pid") && node["pid"].is_number_integer() &&
         (node.contains("app_id") || node.contains("window_properties") || node.contains("shell"));
}

SwayWindow windowOf(const nlohmann::json& node) {
  SwayWindow w;
  w.id = node.value("id", std::int64_t{0});
  w.pid = node.value("pid", std::int32_t{0});
  w.bounds = rectOf(node);
  // `rect` starts below the title bar sway draws above the window; the title shows the
  // window's own title, so it belongs to what the window shows.
  if (node.contains("deco_rect") && node["deco_rect"].is_object()) {
    const double title = node["deco_rect"].value("height", 0.0);
    if (title > 0) {
      w.bounds.y -= title;
      w.bounds.height += title;
    }
  }
  if (node.contains("app_id") && node["app_id"].is_string()) {
    w.appId = node["app_id"].get<std::string>();
  } else if (node.contains("window_properties") && node["window_properties"].is_object()) {
    const auto& p = node["window_properties"];
    if (p.contains("class") && p["class"].is_string()) w.appId = p["class"].get<std::string>();
  }
  return w;
}

// Whether sway shows the view now. Its own `visible` says so where present (it knows
// about full-screen views covering the rest); older trees are read by structure.
bool shown(const nlohmann::json& node, bool structurallyVisible) {
  if (node.contains("visible") && node["visible"].is_boolean()) return node["visible"].get<bool>();
  return structurallyVisible;
}

// The views below `node` in front-to-back order. In a tabbed or stacked container only
// the focused child shows.
void collect(const nlohmann::json& node, bool visible, std::vector<SwayWindow>& out, std::vector<SwayWindow>& fullscreen) {
  if (isView(node)) {
    if (shown(node, visible)) {
      if (node.value("fullscreen_mode", 0) != 0) fullscreen.push_back(windowOf(node));
      else out.push_back(windowOf(node));
    }
    return;
  }
  const std::string layout = node.value("layout", std::string());
  const bool oneShows = layout == "tabbed" || layout == "stacked";
  std::int64_t focused = -1;
  if (node.contains("focus") && node["focus"].is_array() && !node["focus"].empty() && node["focus"][0].is_number())
    focused = node["focus"][0].get<std::int64_t>();
  // Floating views stack above the tiled ones, the last listed topmost.
  if (node.contains("floating_nodes") && node["floating_nodes"].is_array()) {
    const auto& floating = node["floating_nodes"];
    for (auto it = floating.rbegin(); it != floating.rend(); ++it) collect(*it, visible, out, fullscreen);
  }
  if (node.contains("nodes") && node["nodes"].is_array()) {
    for (const auto& child : node["nodes"]) {
      bool childVisible = visible && (!oneShows || child.value("id", std::int64_t{-2}) == focused);
      collect(child, childVisible, out, fullscreen);
    }
  }
}

// wl_display_connect() as libwayland finds the socket, but with a bounded connect: once
// a frozen compositor's queue of pending connections is full, a blocking connect would
// wait for it for ever.
wl_display* connectBounded(Clock::time_point deadline) {
  // A socket handed down by whoever started us is connected already.
  if (const char* handed = std::getenv("WAYLAND_SOCKET"); handed && *handed) return wl_display_connect(nullptr);
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) name = "wayland-0";
  std::string path = name;
  if (name[0] != '/') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return nullptr;
    path = std::string(runtime) + "/" + name;
  }
  int fd = connectUnix(path, deadline);
  if (fd < 0) return nullptr;
  // libwayland expects the descriptor as it makes its own (it never blocks on it).
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return wl_display_connect_to_fd(fd);
}

}  // namespace

std::uint32_t waylandDisplayId(const std::string& outputName) {
  // FNV-1a: the same name maps to the same id in every run and on every machine.
  std::uint32_t h = 2166136261u;
  for (unsigned char c : outputName) {
    h ^= c;
    h *= 16777619u;
  }
  return h == 0 ? 1 : h;
}

std::unique_ptr<WaylandDesktop> WaylandDesktop::open() { return open(kDefaultBound); }

std::unique_ptr<WaylandDesktop> WaylandDesktop::open(std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  wl_display* display = connectBounded(deadline);
  if (!display) return nullptr;
  auto desktop = std::make_unique<ClientDesktop>(display, bound);
  if (!desktop->start(deadline)) return nullptr;
  return desktop;
}

namespace {

// The windows in sway's GET_TREE reply; nullopt for a reply that is not sway's.
std::optional<std::vector<SwayWindow>> windowsOf(const std::string& reply) {
  auto tree = nlohmann::json::parse(reply, nullptr, false);
  if (tree.is_discarded() || !tree.is_object()) return std::nullopt;
  std::vector<SwayWindow> windows;
  if (!tree.contains("nodes") || !tree["nodes"].is_array()) return windows;
  for (const auto& output : tree["nodes"]) {
    // The scratchpad lives on a hidden output of its own.
    if (output.value("type", std::string()) != "output" || output.value("name", std::string()) == "__i3") continue;
    const std::string current = output.value("current_workspace", std::string());
    std::vector<SwayWindow> tiled, fullscreen;
    if (!output.contains("nodes") || !output["nodes"].is_array()) continue;
    for (const auto& workspace : output["nodes"]) {
      bool visible = workspace.value("name", std::string()) == current;
      collect(workspace, visible, tiled, fullscreen);
    }
    windows.insert(windows.end(), fullscreen.begin(), fullscreen.end());
    windows.insert(windows.end(), tiled.begin(), tiled.end());
  }
  return windows;
}

std::optional<std::vector<SwayWindow>> parsedWindows(const std::string& reply) {
  // A field of a type other than sway's own throws: such a reply is not sway's.
  try {
    return windowsOf(reply);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

const char* swaySocket() {
  const char* path = std::getenv("SWAYSOCK");
  return path && *path ? path : nullptr;
}

}  // namespace

std::optional<std::vector<SwayWindow>> swayWindows() { return swayWindows(kDefaultBound); }

std::optional<std::vector<SwayWindow>> swayWindows(std::chrono::milliseconds bound) {
  const char* path = swaySocket();
  if (!path) return std::nullopt;
  const auto deadline = Clock::now() + bound;
  int fd = connectUnix(path, deadline);
  if (fd < 0) return std::nullopt;
  auto reply = swayRequest(fd, kGetTree, deadline);
  close(fd);
  if (!reply) return std::nullopt;
  return parsedWindows(*reply);
}

SwayIpc::SwayIpc() : SwayIpc(kDefaultBound) {}

SwayIpc::SwayIpc(std::chrono::milliseconds bound) : bound_(bound) {}

struct SwayIpc::Connection {
  Connection(int socket, std::string to) : fd(socket), path(std::move(to)) {}
  ~Connection() { close(fd); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  int fd;
  std::string path;
};

SwayIpc::~SwayIpc() { delete kept_.exchange(nullptr); }

void SwayIpc::keep(std::unique_ptr<Connection> connection) {
  Connection* none = nullptr;
  if (kept_.compare_exchange_strong(none, connection.get())) connection.release();
}

std::optional<std::vector<SwayWindow>> SwayIpc::windows() {
  const char* path = swaySocket();
  std::unique_ptr<Connection> connection(kept_.exchange(nullptr));
  if (!path) return std::nullopt;
  if (connection && connection->path != path) connection.reset();
  const auto deadline = Clock::now() + bound_;
  // A kept connection that sway closed (it restarted, say) fails at once: a new one is
  // tried within the same bound. A fresh one that fails is sway's answer.
  for (bool kept = bool(connection);; kept = false) {
    if (!connection) {
      const int fd = connectUnix(path, deadline);
      if (fd < 0) return std::nullopt;
      connection = std::make_unique<Connection>(fd, path);
    }
    if (auto reply = swayRequest(connection->fd, kGetTree, deadline)) {
      keep(std::move(connection));
      return parsedWindows(*reply);
    }
    connection.reset();
    if (!kept || Clock::now() >= deadline) return std::nullopt;
  }
}

}  // namespace clipvane::platform::linux_impl
