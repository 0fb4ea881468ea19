// Capture streams on Wayland: the frames of the portal stream of the filter's
// display, delivered on a fixed grid of the minimum frame interval as on X11: a
// "complete" frame when the compositor sent a new one since the last tick (cropped
// and scaled into a buffer of the stream's pool), else an "idle" one. The compositor
// sends frames on damage only, so a still screen gives idle frames after the first.
//
// The session is the casting's, shared with captures and other streams; when the
// desktop closes it (the user stopped sharing) the stream stops by itself with an
// interruption, and a stream rebuilt later restores a new session from the token.
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "Platform/Linux/Frames/BufferPool.h"
#include "Platform/Linux/Frames/CursorImage.h"
#include "Platform/Linux/Frames/FrameScaling.h"
#include "Platform/Linux/Wayland/WaylandCasting.h"

namespace clipvane::platform::linux_impl {
namespace {

constexpr const char* kStreamDomain = kWaylandStreamErrorDomain;
constexpr std::int64_t kStreamConnectionLost = 1;
constexpr std::int64_t kStreamCannotStart = 3;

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
constexpr const char* kNotRunningMessage = "屏幕捕捉没有在运行。";
constexpr const char* kAlreadyRunningMessage = "屏幕捕捉已在运行。";
constexpr const char* kNoOutputMessage = "屏幕捕捉没有这种输出。";

double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

class WaylandCaptureStream : public CaptureStream, public std::enable_shared_from_this<WaylandCaptureStream> {
 public:
  WaylandCaptureStream(std::shared_ptr<WaylandCasting> casting, const ContentFilter& filter,
                       const StreamConfiguration& configuration, std::weak_ptr<StreamDelegate> delegate)
      : casting_(std::move(casting)), filter_(filter), configuration_(configuration), delegate_(std::move(delegate)) {}
  ~WaylandCaptureStream() override {
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  void addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                       std::shared_ptr<SerialQueue> queue) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (type != StreamOutputType::Screen || !queue) throw PlatformError(kStreamDomain, kStreamCannotStart, kNoOutputMessage);
    output_ = std::move(output);
    queue_ = std::move(queue);
  }

  void removeStreamOutput(StreamOutputType type) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (type != StreamOutputType::Screen || !queue_)
      throw PlatformError(kStreamDomain, kStreamCannotStart, kNoOutputMessage);
    output_.reset();
    queue_.reset();
  }

  void startCapture(StreamCompletion completion) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (state_ != State::Idle) {
        later(std::move(completion), ErrorInfo{kStreamDomain, kStreamCannotStart, kAlreadyRunningMessage});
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
    later(std::move(completion), ErrorInfo{kStreamDomain, kStreamCannotStart, kNotRunningMessage});
  }

 private:
  enum class State { Idle, Starting, Running, Stopping, Ended };

  static void later(StreamCompletion completion, std::optional<ErrorInfo> error) {
    if (!completion) return;
    std::thread([completion = std::move(completion), error] { completion(error); }).detach();
  }

  void threadMain(StreamCompletion startCompletion) {
    std::optional<ErrorInfo> failure = setUp();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (failure) {
        state_ = State::Ended;
        auto stops = std::move(stopCompletions_);
        lock.unlock();
        shared_ = {};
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
    shared_ = {};
    if (!requested && stoppedBy) {
      if (auto delegate = delegate_.lock()) delegate->streamDidStop(*this, *stoppedBy);
    }
    for (auto& c : stops)
      if (c) c(std::nullopt);
  }

  std::optional<ErrorInfo> setUp() {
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

  std::optional<ErrorInfo> loop() {
    double next = now();
    const double started = next;
    int reconnects = 0;
    double failedSince = -1;
    for (;;) {
      for (;;) {
        if (stopRequested()) return std::nullopt;
        double t = now();
        if (t >= next) break;
        pollfd wake{wakeFd_, POLLIN, 0};
        double wait = next - t;
        timespec timeout{time_t(wait), long((wait - std::floor(wait)) * 1e9)};
        ::ppoll(&wake, 1, &timeout, nullptr);
      }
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
    std::shared_ptr<SerialQueue> queue;
    std::weak_ptr<StreamOutput> output;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue = queue_;
      output = output_;
    }
    if (!queue) return;
    auto self = shared_from_this();
    queue->async([self, output, sample = std::move(sample)] {
      if (auto o = output.lock()) o->streamDidOutput(*self, sample, StreamOutputType::Screen);
    });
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

  bool stopRequested() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ == State::Stopping;
  }

  const std::shared_ptr<WaylandCasting> casting_;
  const ContentFilter filter_;
  const StreamConfiguration configuration_;
  const std::weak_ptr<StreamDelegate> delegate_;

  std::mutex mutex_;
  State state_ = State::Idle;
  std::weak_ptr<StreamOutput> output_;
  std::shared_ptr<SerialQueue> queue_;
  std::vector<StreamCompletion> stopCompletions_;
  int wakeFd_ = -1;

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
