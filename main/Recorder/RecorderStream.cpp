// A capture stream that stops by itself. Before the recording loop exists the
// failure is kept and turned into a stop at installation; while recording, the
// recording stops and keeps what was written; while paused, the recording stays
// paused and the stream is rebuilt when the host resumes. A generation count of
// pauses keeps a slow rebuild from resuming a recording that was paused again.
#include "Protocol/Errors.h"
#include "Recorder/Recorder.h"

namespace clipvane {

using namespace platform;

namespace {

constexpr const char* kUserStoppedSharing = "已停止屏幕共享，正在保留已有录像。";
constexpr const char* kUserStoppedBeforeStart = "已停止屏幕共享，请重新开始录制。";
constexpr const char* kCaptureStopped = "屏幕捕捉已停止：";
constexpr const char* kCaptureInterrupted = "屏幕捕捉暂时中断，已保留录像并保持暂停；手动继续时重新连接屏幕。";
constexpr const char* kRestoreFailed = "屏幕暂时无法恢复，已保持暂停。请检查权限和显示器，然后再继续：";
constexpr const char* kRegionNoLongerFits = "显示器尺寸已改变，原录制区域超出屏幕；请停止并保留已有录像。";
constexpr const char* kConfigurationLost = "录制配置已失效。";

}  // namespace

void Recorder::streamDidStop(CaptureStream&, const ErrorInfo& error) {
  std::weak_ptr<Recorder> weak = weak_from_this();
  mediaQueue_->async([weak, error] {
    if (auto self = weak.lock()) self->streamStopped(error);
  });
}

void Recorder::streamStopped(const ErrorInfo& error) {
  if (stopping_) return;
  stream_.reset();
  if (error.domain == kStreamErrorDomain && error.code == kStreamErrorUserStopped) {
    // The user ended the sharing: no rebuild is offered, paused or not.
    if (completed_) {
      scheduleStop(std::string(kUserStoppedSharing));
    } else {
      startupFailure_ = std::make_exception_ptr(CaptureFailure(kUserStoppedBeforeStart));
    }
    return;
  }
  if (!pauseStarted_) {
    if (!completed_) {
      startupFailure_ = std::make_exception_ptr(PlatformError(error));
    } else {
      scheduleStop(kCaptureStopped + error.description);
    }
    return;
  }
  streamNeedsRestart_ = true;
  lastFrame_.reset();
  emitNotice(kCaptureInterrupted);
}

// In its own task. Touches no recording state until its outcome is applied on the
// media queue; `config_` never changes and `streamConfiguration_` was written once
// at start-up.
void Recorder::restoreStream(std::int64_t generation) {
  auto self = shared_from_this();
  std::shared_ptr<CaptureStream> stream;
  try {
    auto [display, filter] = services_.resolveDisplay(config_.displayId, config_.excludePid, {});
    Rect screen = Rect{0, 0, display.frame.width, display.frame.height}.insetBy(-0.5, -0.5);
    Rect region{config_.region.x, config_.region.y, config_.region.width, config_.region.height};
    if (!screen.contains(region)) throw CaptureFailure(kRegionNoLongerFits);
    if (!streamConfiguration_) throw CaptureFailure(kConfigurationLost);
    stream = services_.platform.screen->makeStream(filter, *streamConfiguration_, weak_from_this());
    stream->addStreamOutput(weak_from_this(), StreamOutputType::Screen, mediaQueue_);
    auto started = std::make_shared<Continuation<std::optional<ErrorInfo>>>();
    stream->startCapture([started](std::optional<ErrorInfo> error) { started->resume(std::move(error)); });
    if (auto error = started->await(*dispatcher_)) throw PlatformError(*error);
  } catch (...) {
    // Only the words cross to the media queue, not the exception: this task's thread
    // may still hold the exception while the queue reads it.
    std::string reason = describeError(std::current_exception()).description;
    mediaQueue_->async([self, reason] {
      self->resuming_ = false;
      if (self->stopping_) return;
      self->emitNotice(kRestoreFailed + reason);
      self->emitEvent(Event{{"type", "paused"}});
    });
    return;
  }

  mediaQueue_->async([self, stream, generation] {
    if (self->stopping_) {
      // Stopping began meanwhile: the new stream only has to go again.
      self->dispatcher_->global([stream] { stream->stopCapture([](std::optional<ErrorInfo>) {}); });
      return;
    }
    self->stream_ = stream;
    self->streamNeedsRestart_ = false;
    self->resuming_ = false;
    // A "pause" since the "resume" that started this rebuild keeps the recording
    // paused, now with a working stream.
    if (generation == self->resumeGeneration_) self->finishResume();
  });
}

}  // namespace clipvane
