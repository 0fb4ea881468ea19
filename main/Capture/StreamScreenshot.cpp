/*
 * Takes one still picture by waiting for a capture stream to deliver it. capture() waits on a
 * continuation while a frame, a stream error, a failed start or the watchdog calls finish(), which
 * passes on the first result and drops later ones. An empty completion_ is how the other paths see
 * that the answer has been given.
 */
#include "Capture/StreamScreenshot.h"

#include "Capture/FrameImage.h"

namespace clipvane {

using namespace platform;

std::shared_ptr<StreamScreenshot> StreamScreenshot::make(std::shared_ptr<Dispatcher> dispatcher,
                                                         std::shared_ptr<ScreenCapture> screen) {
  return std::make_shared<StreamScreenshot>(std::move(dispatcher), std::move(screen));
}

StreamScreenshot::StreamScreenshot(std::shared_ptr<Dispatcher> dispatcher, std::shared_ptr<ScreenCapture> screen)
    : dispatcher_(std::move(dispatcher)),
      screen_(std::move(screen)),
      queue_(dispatcher_->makeQueue("vantrix.screenshot.frame")) {}

ErrorInfo StreamScreenshot::failure(const std::string& message) { return ErrorInfo{kStreamScreenshotDomain, 1, message}; }

Bitmap StreamScreenshot::capture(const ContentFilter& filter, const StreamConfiguration& configuration) {
  // Needs an instance owned by a shared_ptr, as make() returns; self then keeps it alive inside
  // the queued tasks.
  auto self = shared_from_this();
  std::shared_ptr<CaptureStream> stream = screen_->makeStream(filter, configuration, weak_from_this());
  // Never started when this fails, so there is nothing to stop.
  stream->addStreamOutput(weak_from_this(), StreamOutputType::Screen, queue_);

  auto completion = std::make_shared<Continuation<Result>>();
  // The continuation and watchdog are in place before the start is even scheduled, so an early
  // frame or error finds somewhere to deliver its result.
  queue_->async([self, stream, completion] {
    self->completion_ = completion;
    // Weak: a late watchdog must not keep a finished capture alive.
    std::weak_ptr<StreamScreenshot> weak = self;
    auto watchdog = std::make_shared<WorkItem>([weak] {
      if (auto capture = weak.lock()) capture->finish(failure(kStreamScreenshotTimeoutMessage));
    });
    self->watchdog_ = watchdog;
    self->queue_->asyncAfter(kStreamScreenshotTimeout, watchdog);
    // Started from its own task so that this set-up never waits for the platform.
    self->dispatcher_->global([self, stream] {
      stream->startCapture([self, stream](std::optional<ErrorInfo> error) {
        if (error) {
          self->queue_->async([self, error] { self->finish(*error); });
          return;
        }
        self->queue_->async([self, stream] {
          // The result came while the stream was still starting: nobody else will stop it.
          if (!self->completion_) self->dispatcher_->global([stream] { stream->stopCapture([](auto) {}); });
        });
      });
    });
  });

  // A failure comes back as a value and not as an exception, so the stream is stopped and its
  // output removed on both outcomes before the error is thrown.
  Result result = completion->await(*dispatcher_);

  auto stopped = std::make_shared<Continuation<bool>>();
  stream->stopCapture([stopped](std::optional<ErrorInfo>) { stopped->resume(true); });
  stopped->await(*dispatcher_);
  try {
    // An error here is dropped so that it cannot replace the picture or the earlier error.
    stream->removeStreamOutput(StreamOutputType::Screen);
  } catch (const PlatformError&) {
  }

  if (auto* error = std::get_if<ErrorInfo>(&result)) throw PlatformError(*error);
  return std::move(std::get<Bitmap>(result));
}

void StreamScreenshot::finish(Result result) {
  if (!completion_) return;
  // Emptied before resuming, so a second call returns at the check above.
  auto completion = std::move(completion_);
  completion_.reset();
  if (watchdog_) {
    watchdog_->cancel();
    watchdog_.reset();
  }
  completion->resume(std::move(result));
}

void StreamScreenshot::streamDidOutput(CaptureStream&, const SampleBuffer& buffer, StreamOutputType type) {
  if (!completion_) return;
  // Incomplete frames and frames without an image leave the wait running for a later one; a frame
  // that cannot be rendered ends it with an error.
  if (!isCompleteScreenFrame(buffer, type)) return;
  if (!buffer.imageBuffer) return;
  if (auto image = renderFrame(buffer.imageBuffer)) {
    finish(std::move(*image));
  } else {
    finish(failure(kStreamScreenshotRenderMessage));
  }
}

void StreamScreenshot::streamDidStop(CaptureStream&, const ErrorInfo& error) {
  // Moves to queue_ before touching completion_, and self keeps the object alive until that task
  // has run.
  auto self = shared_from_this();
  queue_->async([self, error] { self->finish(error); });
}

}  // namespace clipvane
