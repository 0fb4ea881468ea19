/*
 * Blocks the caller of run() while a serial queue and a reader task do the work. Stream callbacks
 * on the queue replace the newest frame, and the reader turns control lines into sample() calls on
 * that same queue, so frame and flags need no lock. The object must already be owned by a
 * shared_ptr when run() starts, because stream and reader get weak references to it.
 */
#include "Scroll/ScrollCapture.h"

#include "Capture/FrameImage.h"
#include "Protocol/LineReader.h"

namespace clipvane {

using namespace platform;

namespace {
// Enough to tell "sample" and "stop" from every longer line.
constexpr std::size_t kControlLineKeep = 16;
}  // namespace

// queue_ is made from the member dispatcher_, since the argument has been moved from by then;
// dispatcher_ must stay declared before queue_.
ScrollCapture::ScrollCapture(std::string output, EventSink emit, Services services)
    : dispatcher_(std::move(services.dispatcher)),
      screen_(std::move(services.screen)),
      png_(std::move(services.png)),
      input_(std::move(services.input)),
      queue_(dispatcher_->makeQueue("clipvane.scroll.frames")),
      output_(std::move(output)),
      emit_(std::move(emit)) {}

void ScrollCapture::run(const ContentFilter& filter, const StreamConfiguration& configuration) {
  std::shared_ptr<CaptureStream> stream = screen_->makeStream(filter, configuration, weak_from_this());
  stream->addStreamOutput(weak_from_this(), StreamOutputType::Screen, queue_);

  auto started = std::make_shared<Continuation<std::optional<ErrorInfo>>>();
  stream->startCapture([started](std::optional<ErrorInfo> error) { started->resume(std::move(error)); });
  // A failed start leaves here before the reader exists, so no control line is consumed and there
  // is no stream to stop.
  if (auto error = started->await(*dispatcher_)) throw PlatformError(*error);

  // The reader holds the capture weakly: only this task keeps it alive.
  auto readerDone = std::make_shared<Continuation<bool>>();
  std::weak_ptr<ScrollCapture> weak = weak_from_this();
  auto openInput = input_;
  auto queue = queue_;
  dispatcher_->global([weak, openInput, queue, readerDone] {
    LineReader input(openInput ? openInput() : nullptr, kControlLineKeep);
    while (auto line = input.next()) {
      if (line->length > kControlLineKeep) continue;
      if (line->text == "stop") break;
      if (line->text != "sample") continue;
      // Synchronous: the "frame" event is out before the next line is read.
      queue->sync([weak] {
        if (auto self = weak.lock()) self->sample();
      });
    }
    // Reached on "stop" and on end of input alike; run() waits for it before stopping the stream.
    readerDone->resume(true);
  });
  readerDone->await(*dispatcher_);

  auto stopped = std::make_shared<Continuation<bool>>();
  stream->stopCapture([stopped](std::optional<ErrorInfo>) { stopped->resume(true); });
  stopped->await(*dispatcher_);
}

void ScrollCapture::streamDidOutput(CaptureStream&, const SampleBuffer& buffer, StreamOutputType type) {
  if (!isCompleteScreenFrame(buffer, type)) return;
  auto image = renderFrame(buffer.imageBuffer);
  if (!image) return;
  latest_ = std::make_shared<const Bitmap>(std::move(*image));
  // Announced only after latest_ is set, so a "sample" sent in answer to "ready" finds a frame.
  if (!announced_) {
    announced_ = true;
    emit_(Event{{"type", "ready"}});
  }
}

void ScrollCapture::streamDidStop(CaptureStream&, const ErrorInfo& error) {
  // The strong reference keeps the object alive until the queued block has run.
  auto self = shared_from_this();
  // Reported once; the capture goes on with its last frame until the host ends it.
  queue_->async([self, error] {
    if (self->stopReported_) return;
    self->stopReported_ = true;
    self->emitError(error.description);
  });
}

void ScrollCapture::sample() {
  if (!latest_) {
    emitError(kScrollNoFrameMessage);
    return;
  }
  switch (png_->write(output_, *latest_)) {
    case PngWriteStatus::Written:
      // Sent after the write has finished, so the host can open the file as soon as it reads the
      // event.
      emit_(Event{{"type", "frame"}, {"width", latest_->width}, {"height", latest_->height}});
      return;
    case PngWriteStatus::CannotCreate:
      emitError(kScrollCannotCreateMessage);
      return;
    case PngWriteStatus::CannotFinalize:
      emitError(kScrollWriteFailedMessage);
      return;
  }
}

}  // namespace clipvane
