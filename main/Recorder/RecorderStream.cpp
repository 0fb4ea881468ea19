// A capture stream that stops by itself. Before the recording loop exists the
// failure is kept and turned into a stop at installation; afterwards the recording
// stops and keeps what was written.
#include "Protocol/Errors.h"
#include "Recorder/Recorder.h"

namespace clipvane {

using namespace platform;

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
    if (completed_) {
      scheduleStop(std::string("已停止屏幕共享，正在保留已有录像。"));
    } else {
      startupFailure_ = std::make_exception_ptr(CaptureFailure("已停止屏幕共享，请重新开始录制。"));
    }
    return;
  }
  if (!completed_) {
    startupFailure_ = std::make_exception_ptr(PlatformError(error));
    return;
  }
  // Without a way to rebuild the stream yet, a stream lost while paused ends the
  // recording the same way as one lost while recording.
  scheduleStop("屏幕捕捉已停止：" + error.description);
}

// Not reached while a lost stream always ends the recording (streamNeedsRestart_ is
// never set); it ends the rebuild as failed.
void Recorder::restoreStream(std::int64_t) {
  std::weak_ptr<Recorder> weak = weak_from_this();
  mediaQueue_->async([weak] {
    if (auto self = weak.lock()) self->resuming_ = false;
  });
}

}  // namespace clipvane
