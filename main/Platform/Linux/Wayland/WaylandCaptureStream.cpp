// Capture streams on Wayland: the frames of the portal stream of the filter's
// display, delivered on a fixed grid of the minimum frame interval as on X11: a
// "complete" frame when the compositor sent a new one since the last tick (cropped
// and scaled into a buffer of the stream's pool), else an "idle" one. The compositor
// sends frames on damage only, so a still screen gives idle frames after the first.
//
// The session is the casting's, shared with captures and other streams; when the
// desktop closes it (the user stopped sharing) the stream stops by itself with an
// interruption, and a stream rebuilt later restores a new session from the token.
#include <algorithm>
#include <cmath>

#include "Platform/Linux/Frames/BufferPool.h"
#include "Platform/Linux/Frames/CursorImage.h"
#include "Platform/Linux/Frames/FrameScaling.h"
#include "Platform/Linux/Frames/StreamThread.h"
#include "Platform/Linux/Wayland/WaylandCasting.h"

namespace clipvane::platform::linux_impl {
namespace {

constexpr const char* kStreamDomain = kWaylandStreamErrorDomain;
constexpr std::int64_t kStreamConnectionLost = 1;

constexpr double kReconnectSeconds = 1.5;
constexpr double kFirstFramePollSeconds = 0.004;
// The desktop removes a stream's node when the user ends the share, and says so
// (the session closed) a few tenths of a second later: a node gone is taken for a lost
// connection only when that word has not come within this long.
constexpr double kSharingEndedWordSeconds = 1.0;

constexpr const char* kConnectionLostMessage = "与屏幕的连接已断开，屏幕捕捉已停止。";
// The user ended the share (the desktop's sharing indicator): the desktop's own
// "user stopped" error, which the recorder answers by keeping what was recorded.
constexpr const char* kSharingEndedMessage = "屏幕共享已被用户结束。";

class WaylandCaptureStream : public ThreadedCaptureStream {
 public:
  WaylandCaptureStream(std::shared_ptr<WaylandCasting> casting, const ContentFilter& filter,
                       const StreamConfiguration& configuration, std::weak_ptr<StreamDelegate> delegate)
      : ThreadedCaptureStream(kStreamDomain, std::move(delegate)), casting_(std::move(casting)), filter_(filter),
        configuration_(configuration) {}

 private:
  void tearDown() override { shared_ = {}; }

  std::optional<ErrorInfo> setUp() override {
    try {
      shared_ = casting_->shared(filter_.display.displayId);
    } catch (const PlatformError& e) {
      return e.info();
    }
    // wlroots sends a new cast of a still screen no frame until something is redrawn:
    // its screencopy still stands in until the first one comes.
    if (!shared_.frames->latest()) {
      bool offered = false;
      if (auto still = casting_->still(filter_.display.name, configuration_.showsCursor, offered))
        seed_ = std::make_shared<const Bitmap>(std::move(*still));
    }
    source_ = configuration_.sourceRect ? *configuration_.sourceRect
                                        : Rect{0, 0, filter_.display.frame.width, filter_.display.frame.height};
    const double scale = filter_.pointPixelScale > 0 ? filter_.pointPixelScale : 1.0;
    width_ = std::max(1, int(configuration_.width > 0 ? configuration_.width : std::lround(source_.width * scale)));
    height_ = std::max(1, int(configuration_.height > 0 ? configuration_.height : std::lround(source_.height * scale)));
    destination_ = streamDestination(source_, width_, height_, configuration_.scalesToFit);
    const int w = width_, h = height_;
    pool_ = std::make_shared<BufferPool>(configuration_.queueDepth.value_or(3),
                                         [w, h] { return Bitmap::make(w, h, PixelLayout::BGRA, true); });
    interval_ = configuration_.minimumFrameInterval ? configuration_.minimumFrameInterval->seconds() : 0.0;
    if (!(interval_ > 0)) interval_ = 1.0 / 60.0;
    return std::nullopt;
  }

  std::optional<ErrorInfo> loop() override {
    double next = now();
    const double started = next;
    int reconnects = 0;
    double failedSince = -1;
    for (;;) {
      if (!sleepUntil(next)) return std::nullopt;
      const double tick = now();
      if (casting_->ended(shared_.session))
        return ErrorInfo{kStreamErrorDomain, kStreamErrorUserStopped, kSharingEndedMessage};
      if (shared_.frames->failed()) {
        if (failedSince < 0) failedSince = tick;
        if (tick - failedSince >= kSharingEndedWordSeconds)
          return ErrorInfo{kStreamDomain, kStreamConnectionLost, kConnectionLostMessage};
      }
      // A first frame lost on a busy machine is not sent again until the screen
      // changes: connected again, the stream gets another.
      if (!delivered_ && tick - started >= kReconnectSeconds * double(reconnects + 1) && reconnects < 2) {
        ++reconnects;
        shared_.frames->reconnect();
      }
      deliver(tick);
      // Until the first frame the stream looks often, so that it goes out as soon as
      // it comes (a restored session's start is waited for by whoever started it);
      // the grid begins with it.
      next = delivered_ ? std::max(next + interval_, tick + interval_)
                        : tick + std::min(interval_, kFirstFramePollSeconds);
    }
  }

  void deliver(double tick) {
    SampleBuffer sample;
    sample.presentationTime = tick;
    FrameStatus status = FrameStatus::Idle;
    auto latest = shared_.frames->latest();
    if (!latest && seed_ && !delivered_) latest = StreamFrame{seed_, kSeedSequence, tick, nullptr, 0};
    const bool cursorMoved =
        configuration_.showsCursor && latest && latest->cursorSequence != deliveredCursor_ && delivered_;
    if (latest && (latest->sequence != delivered_ || cursorMoved)) {
      auto [frame, handle] = pool_->acquire();
      if (!frame) return;  // every buffer in flight: the new frame waits for the next tick
      if (configuration_.scalesToFit) clearOutside(*frame);
      const double scale =
          filter_.display.frame.width > 0 ? double(latest->pixels->width) / filter_.display.frame.width : 1.0;
      if (cropAndScaleInto(*latest->pixels, scale, source_, *frame, destination_, scaler_)) {
        if (configuration_.showsCursor && latest->cursor)
          drawCursor(*latest->cursor, Rect{source_.x * scale, source_.y * scale, source_.width * scale,
                                           source_.height * scale},
                     *frame, destination_);
        status = FrameStatus::Complete;
        sample.imageBuffer = std::move(handle);
        // When the compositor made it, unless that was before what went out last (a
        // pointer's move is now).
        sample.presentationTime = cursorMoved && latest->sequence == delivered_
                                      ? tick
                                      : std::clamp(latest->time, lastTime_, tick);
      }
      delivered_ = latest->sequence;
      deliveredCursor_ = latest->cursorSequence;
    } else if (!delivered_) {
      return;  // nothing to show yet: no frame before the first
    }
    lastTime_ = sample.presentationTime;
    sample.attachments = std::vector<FrameAttachment>{FrameAttachment{std::int64_t(status)}};
    output(std::move(sample));
  }

  void clearOutside(Bitmap& frame) const {
    const PixelRect& d = destination_;
    for (int y = 0; y < frame.height; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(frame.row(y));
      if (y < d.y || y >= d.y + d.height) {
        std::fill(row, row + frame.width, 0xff000000u);
      } else {
        std::fill(row, row + d.x, 0xff000000u);
        std::fill(row + d.x + d.width, row + frame.width, 0xff000000u);
      }
    }
  }

  const std::shared_ptr<WaylandCasting> casting_;
  const ContentFilter filter_;
  const StreamConfiguration configuration_;

  // The stream's thread only.
  SharedOutput shared_;
  Rect source_;
  int width_ = 1, height_ = 1;
  PixelRect destination_;
  std::shared_ptr<BufferPool> pool_;
  FrameScaler scaler_;
  double interval_ = 1.0 / 60.0;
  std::uint64_t delivered_ = 0, deliveredCursor_ = 0;
  double lastTime_ = 0;
  std::shared_ptr<const Bitmap> seed_;
  static constexpr std::uint64_t kSeedSequence = ~std::uint64_t(0);
};

}  // namespace

std::shared_ptr<CaptureStream> makeWaylandCaptureStream(std::shared_ptr<WaylandCasting> casting,
                                                        const ContentFilter& filter,
                                                        const StreamConfiguration& configuration,
                                                        std::weak_ptr<StreamDelegate> delegate) {
  return std::make_shared<WaylandCaptureStream>(std::move(casting), filter, configuration, std::move(delegate));
}

}  // namespace clipvane::platform::linux_impl
