#include "Platform/Linux/Wayland/PipeWireFrames.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace clipvane::platform::linux_impl {
namespace {

double monotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The most frames a second the compositor is asked for. Each frame of a shared-memory
// stream costs the compositor a paint of the whole output and a read-back (mutter) or
// a screencopy (wlroots), and the readers of these frames take at most 30 a second (a
// recording's grid). A compositor that honours the cap skips every frame that comes
// sooner than 1/cap after the last one it sent. Just above 50, that is every other
// frame of a 60 or 75 Hz output (30 or 37 a second), one of three at 120 Hz (40 a
// second), yet every frame of a 50 Hz one: the grid still finds a new frame at
// each slot. A cap of 30 itself would skip to every third frame at 60 Hz whenever a
// frame came a hair early (mutter painting at ~38 a second in software sent 23).
constexpr std::uint32_t kMaxFramesPerSecond = 52;

constexpr int cursorMetaSize(int w, int h) {
  return int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + w * h * 4;
}

// One pixel of a cursor bitmap as premultiplied 0xAARRGGBB.
std::uint32_t cursorPixel(std::uint32_t format, const std::uint8_t* p) {
  std::uint32_t r, g, b, a;
  switch (format) {
    case SPA_VIDEO_FORMAT_RGBA: r = p[0], g = p[1], b = p[2], a = p[3]; break;
    case SPA_VIDEO_FORMAT_BGRA: b = p[0], g = p[1], r = p[2], a = p[3]; break;
    case SPA_VIDEO_FORMAT_ARGB: a = p[0], r = p[1], g = p[2], b = p[3]; break;
    case SPA_VIDEO_FORMAT_ABGR: a = p[0], b = p[1], g = p[2], r = p[3]; break;
    default: return 0;
  }
  // The desktops send it premultiplied; a colour above its alpha is not, and is made so.
  if (r > a || g > a || b > a) {
    r = r * a / 255;
    g = g * a / 255;
    b = b * a / 255;
  }
  return a << 24 | r << 16 | g << 8 | b;
}

void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

}  // namespace

struct PipeWireFrames::Hooks {
  spa_hook core{};
  spa_hook stream{};
  spa_hook registry{};
  pw_core_events coreEvents{};
  pw_stream_events streamEvents{};
  pw_registry_events registryEvents{};
  pw_registry* registryProxy = nullptr;
  std::uint32_t nodeId = 0;
  PipeWireFrames* frames = nullptr;
};

namespace {

void onCoreError(void* data, std::uint32_t id, int, int, const char*) {
  // Errors of the core object itself end the connection; others name a proxy.
  if (id == PW_ID_CORE) static_cast<PipeWireFrames*>(data)->onFailure();
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
  auto* frames = static_cast<PipeWireFrames*>(data);
  if (state == PW_STREAM_STATE_ERROR || (state == PW_STREAM_STATE_UNCONNECTED && !frames->reconnecting()))
    frames->onFailure();
}


void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
  if (!param || id != SPA_PARAM_Format) return;
  std::uint32_t mediaType = 0, mediaSubtype = 0;
  if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
      mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
    return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  static_cast<PipeWireFrames*>(data)->onFormat(info.format, int(info.size.width), int(info.size.height));
}

void onProcess(void* data) { static_cast<PipeWireFrames*>(data)->onFrame(); }

// The node going away is the end of the cast: some desktops' portals (wlroots') end it
// so without closing the session, and the stream itself is told nothing.
void onGlobalRemove(void* data, std::uint32_t id) {
  auto* hooks = static_cast<PipeWireFrames::Hooks*>(data);
  if (id == hooks->nodeId) hooks->frames->onFailure();
}

}  // namespace


std::unique_ptr<PipeWireFrames> PipeWireFrames::connect(int fd, std::uint32_t nodeId) {
  initOnce();
  std::unique_ptr<PipeWireFrames> f(new PipeWireFrames());
  f->hooks_ = std::make_unique<Hooks>();
  f->loop_ = pw_thread_loop_new("clipvane-frames", nullptr);
  if (!f->loop_) {
    ::close(fd);
    return nullptr;
  }
  // PipeWire locks every mapped buffer in memory by default, which touches each of
  // the compositor's buffers (16 whole frames with mutter) before the stream starts:
  // about 50 ms of a restored session's first frame at 1280 x 720. The frames are
  // copied out at once, so nothing is gained by keeping them from being paged.
  f->context_ = pw_context_new(pw_thread_loop_get_loop(f->loop_),
                               pw_properties_new("mem.allow-mlock", "false", nullptr), 0);
  if (!f->context_ || pw_thread_loop_start(f->loop_) < 0) {
    ::close(fd);
    return nullptr;
  }
  pw_thread_loop_lock(f->loop_);
  f->core_ = pw_context_connect_fd(f->context_, fd, nullptr, 0);  // owns fd from here, even on failure
  bool ok = f->core_ != nullptr;
  if (ok) {
    Hooks& h = *f->hooks_;
    h.coreEvents.version = PW_VERSION_CORE_EVENTS;
    h.coreEvents.error = onCoreError;
    pw_core_add_listener(f->core_, &h.core, &h.coreEvents, f.get());
    h.nodeId = nodeId;
    h.frames = f.get();
    h.registryEvents.version = PW_VERSION_REGISTRY_EVENTS;
    h.registryEvents.global_remove = onGlobalRemove;
    h.registryProxy = pw_core_get_registry(f->core_, PW_VERSION_REGISTRY, 0);
    if (h.registryProxy) pw_registry_add_listener(h.registryProxy, &h.registry, &h.registryEvents, &h);
    f->stream_ = pw_stream_new(f->core_, "clipvane-capture",
                               pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                 PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    ok = f->stream_ != nullptr;
  }
  if (ok) {
    Hooks& h = *f->hooks_;
    h.streamEvents.version = PW_VERSION_STREAM_EVENTS;
    h.streamEvents.state_changed = onStateChanged;
    h.streamEvents.param_changed = onParamChanged;
    h.streamEvents.process = onProcess;
    pw_stream_add_listener(f->stream_, &h.stream, &h.streamEvents, f.get());
    ok = f->connectStream();
  }
  pw_thread_loop_unlock(f->loop_);
  if (!ok) return nullptr;
  return f;
}

// On the loop's thread, or with it locked.
bool PipeWireFrames::connectStream() {
  std::uint8_t buffer[1024];
  spa_pod_builder b{};
  spa_pod_builder_init(&b, buffer, sizeof buffer);
  spa_rectangle defSize{1920, 1080}, minSize{1, 1}, maxSize{16384, 16384};
  spa_fraction defRate{30, 1}, minRate{0, 1}, maxRate{1000, 1};
  spa_fraction capRate{kMaxFramesPerSecond, 1};
  const spa_pod* params[1];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defSize, &minSize, &maxSize),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&defRate, &minRate, &maxRate),
      SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&capRate, &minRate, &capRate)));
  return pw_stream_connect(stream_, PW_DIRECTION_INPUT, hooks_->nodeId,
                           pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1) >= 0;
}

void PipeWireFrames::reconnect() {
  pw_thread_loop_lock(loop_);
  // The disconnection's state change is ours, not a failure.
  reconnecting_ = true;
  pw_stream_disconnect(stream_);
  reconnecting_ = false;
  if (!connectStream()) onFailure();
  pw_thread_loop_unlock(loop_);
}

PipeWireFrames::~PipeWireFrames() {
  if (loop_) pw_thread_loop_stop(loop_);
  if (stream_) pw_stream_destroy(stream_);
  if (hooks_ && hooks_->registryProxy) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(hooks_->registryProxy));
  if (core_) pw_core_disconnect(core_);
  if (context_) pw_context_destroy(context_);
  if (loop_) pw_thread_loop_destroy(loop_);
}

void PipeWireFrames::onFormat(std::uint32_t format, int width, int height) {
  if (format != SPA_VIDEO_FORMAT_BGRx && format != SPA_VIDEO_FORMAT_BGRA) {
    onFailure();
    return;
  }
  width_ = width;
  height_ = height;
  // Shared memory only: without a GPU nothing else is offered, and mapped memory is
  // what the frames are copied out of.
  std::uint8_t buffer[1024];
  spa_pod_builder b{};
  spa_pod_builder_init(&b, buffer, sizeof buffer);
  const spa_pod* params[3];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
      SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
  // The pointer apart from the pixels, where the session was set up so: pictures that
  // leave it out can then be made from the same frames as movies that show it.
  params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
      SPA_PARAM_META_size,
      SPA_POD_CHOICE_RANGE_Int(cursorMetaSize(64, 64), cursorMetaSize(1, 1), cursorMetaSize(1024, 1024))));
  pw_stream_update_params(stream_, params, 3);
}

void PipeWireFrames::onFrame() {
  // The newest buffer only: older ones go straight back.
  pw_buffer* newest = nullptr;
  while (pw_buffer* b = pw_stream_dequeue_buffer(stream_)) {
    if (newest) pw_stream_queue_buffer(stream_, newest);
    newest = b;
  }
  if (!newest) return;
  spa_buffer* buf = newest->buffer;
  auto* header =
      static_cast<spa_meta_header*>(spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)));
  const bool corrupted = header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED);
  readCursor(spa_buffer_find_meta_data(buf, SPA_META_Cursor, sizeof(spa_meta_cursor)));
  const spa_data* d = buf->n_datas > 0 ? &buf->datas[0] : nullptr;
  // Buffers without pixels (a pointer move told as metadata) keep the last frame.
  if (!corrupted && d && d->data && d->chunk && !(d->chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) && d->chunk->size > 0 &&
      width_ > 0 && height_ > 0) {
    const std::size_t stride = d->chunk->stride > 0 ? std::size_t(d->chunk->stride) : std::size_t(width_) * 4;
    const std::size_t offset = d->chunk->offset;
    const std::size_t rowBytes = std::size_t(width_) * 4;
    if (stride >= rowBytes && offset + stride * std::size_t(height_ - 1) + rowBytes <= d->maxsize) {
      std::shared_ptr<Bitmap> into;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // A buffer nobody holds any more is filled again.
        if (spare_ && spare_.use_count() == 1 && spare_->width == width_ && spare_->height == height_)
          into = std::move(spare_);
        spare_.reset();
      }
      if (!into) {
        into = std::make_shared<Bitmap>(Bitmap::make(width_, height_, PixelLayout::BGRA, true));
        into->alphaIgnored = true;
      }
      const auto* src = static_cast<const std::uint8_t*>(d->data) + offset;
      for (int y = 0; y < height_; ++y) std::memcpy(into->row(y), src + stride * std::size_t(y), rowBytes);
      double now = monotonicNow();
      double time = header && header->pts > 0 ? double(header->pts) * 1e-9 : now;
      // A stamp of another clock, or of the future, is not the frame's time.
      if (time > now || time < now - 1.0) time = now;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        spare_ = std::move(latest_);
        latest_ = std::move(into);
        ++sequence_;
        time_ = time;
      }
      changed_.notify_all();
    }
  }
  pw_stream_queue_buffer(stream_, newest);
}

void PipeWireFrames::readCursor(const void* meta) {
  const auto* c = static_cast<const spa_meta_cursor*>(meta);
  if (!c || !spa_meta_cursor_is_valid(c)) return;  // nothing new
  if (c->bitmap_offset >= sizeof(spa_meta_cursor)) {
    const auto* bm = static_cast<const spa_meta_bitmap*>(SPA_PTROFF(c, c->bitmap_offset, void));
    if (spa_meta_bitmap_is_valid(bm)) {
      const int w = int(bm->size.width), h = int(bm->size.height);
      shapeVisible_ = bm->offset >= sizeof(spa_meta_bitmap) && w > 0 && h > 0 && w <= 1024 && h <= 1024 &&
                      bm->stride >= w * 4;
      if (shapeVisible_) {
        const auto* pixels = static_cast<const std::uint8_t*>(SPA_PTROFF(bm, bm->offset, void));
        shape_.argb.resize(std::size_t(w) * std::size_t(h));
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x)
            shape_.argb[std::size_t(y) * std::size_t(w) + std::size_t(x)] =
                cursorPixel(bm->format, pixels + std::size_t(y) * std::size_t(bm->stride) + std::size_t(x) * 4);
        shape_.area = PixelRect{-c->hotspot.x, -c->hotspot.y, w, h};
        ++shape_.serial;
      }
    }
  }
  std::shared_ptr<const CursorImage> placed;
  if (shapeVisible_) {
    auto image = std::make_shared<CursorImage>(shape_);
    image->area.x += c->position.x;
    image->area.y += c->position.y;
    placed = std::move(image);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const bool same = (!placed && !cursor_) || (placed && cursor_ && placed->sameAs(*cursor_));
  if (same) return;
  cursor_ = std::move(placed);
  ++cursorSequence_;
}

void PipeWireFrames::onFailure() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    failed_ = true;
  }
  changed_.notify_all();
}

std::optional<StreamFrame> PipeWireFrames::latest() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!latest_) return std::nullopt;
  return StreamFrame{latest_, sequence_, time_, cursor_, cursorSequence_};
}

std::optional<StreamFrame> PipeWireFrames::newer(std::uint64_t sequence, double seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                    [&] { return failed_ || (latest_ && sequence_ > sequence); });
  if (!latest_ || sequence_ <= sequence) return std::nullopt;
  return StreamFrame{latest_, sequence_, time_, cursor_, cursorSequence_};
}

bool PipeWireFrames::failed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}

}  // namespace clipvane::platform::linux_impl
