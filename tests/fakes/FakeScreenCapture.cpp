/*
 * Plays the screen: it answers with scripted content, filters, bitmaps and streams, or throws the
 * scripted errors. Start and stop completions and self-stops normally go through the dispatcher's
 * global work, and frames through the queue given with the output. Queued frames and self-stops
 * hold the stream strongly but its output or delegate weakly, so a receiver that has gone is
 * skipped.
 */
#include "fakes/FakeScreenCapture.h"

namespace clipvane::fakes {

using namespace platform;

// Holds one output: a second call replaces the first. The type is not kept, so deliver sends
// buffers of any type to it. A scripted error leaves the earlier output in place.
void FakeCaptureStream::addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType,
                                        std::shared_ptr<SerialQueue> queue) {
  if (addOutputError) throw PlatformError(*addOutputError);
  output_ = std::move(output);
  queue_ = std::move(queue);
}

void FakeCaptureStream::removeStreamOutput(StreamOutputType) {
  ++removeCalls;
  // On a scripted error the output and queue stay attached, so frames still get through and
  // hasOutput() stays true.
  if (removeOutputError) throw PlatformError(*removeOutputError);
  output_.reset();
  queue_.reset();
}

void FakeCaptureStream::startCapture(StreamCompletion completion) {
  ++startCalls;
  if (holdStart) {
    // There is one slot, so a second held start replaces the first, whose completion is then not
    // called.
    pendingStart_ = std::move(completion);
    return;
  }
  auto self = shared_from_this();
  // Copied now, so changing startError later does not affect this start. running changes only when
  // the global work runs.
  auto error = startError;
  dispatcher_->global([self, completion, error] {
    self->running = !error;
    completion(error);
  });
}

void FakeCaptureStream::completeStart(std::optional<ErrorInfo> error) {
  // Emptied before the call, so the completion may start the stream again and a repeated
  // completeStart does nothing. The completion runs directly on the caller's thread.
  auto completion = std::move(pendingStart_);
  pendingStart_ = nullptr;
  if (!completion) return;
  running = !error;
  completion(error);
}

void FakeCaptureStream::stopCapture(StreamCompletion completion) {
  ++stopCalls;
  // Drops at once, before the completion and even when stopError is set.
  running = false;
  auto error = stopError;
  dispatcher_->global([completion, error] { completion(error); });
}

void FakeCaptureStream::deliver(const SampleBuffer& buffer, StreamOutputType type) {
  // Without an output the frame is dropped. running is not checked, so a test can deliver frames
  // before the start or after the stop.
  if (!queue_) return;
  auto self = shared_from_this();
  // Taken at delivery, so a frame already queued still reaches its output after
  // removeStreamOutput, provided the output is alive.
  std::weak_ptr<StreamOutput> weak = output_;
  queue_->async([self, weak, buffer, type] {
    if (auto output = weak.lock()) output->streamDidOutput(*self, buffer, type);
  });
}

void FakeCaptureStream::stopByItself(const ErrorInfo& error) {
  running = false;
  auto self = shared_from_this();
  std::weak_ptr<StreamDelegate> weak = delegate_;
  dispatcher_->global([self, weak, error] {
    if (auto delegate = weak.lock()) delegate->streamDidStop(*self, error);
  });
}

void FakeScreenCapture::addDisplay(DisplayId id, Rect frame, double scale) {
  content.displays.push_back(Display{id, frame});
  scales[id] = scale;
  // The mode pairs the width in points with the width in pixels: 1440 points at scale 2 give 1440
  // and 2880. Fractions are cut off.
  modes[id] = DisplayMode{static_cast<std::int64_t>(frame.width),
                          static_cast<std::int64_t>(frame.width * scale)};
}

ShareableContent FakeScreenCapture::shareableContent(bool, bool) {
  ++contentCalls;
  if (contentError) throw PlatformError(*contentError);
  return content;
}

ContentFilter FakeScreenCapture::makeFilter(const Display& display, const std::vector<Application>& excluded,
                                            const std::vector<Window>& excepted) {
  // Looks before indexing, because operator[] on the map would insert a scale of 0 for an unknown
  // display.
  double scale = scales.count(display.displayId) ? scales[display.displayId] : 1.0;
  ContentFilter f{display, excluded, excepted, Rect{0, 0, display.frame.width, display.frame.height}, scale};
  filters.push_back(f);
  return f;
}

Bitmap FakeScreenCapture::captureImage(const ContentFilter&, const StreamConfiguration& configuration) {
  ++captureCalls;
  captureConfigurations.push_back(configuration);
  if (captureError) throw PlatformError(*captureError);
  // The size comes from the configuration alone; the filter plays no part in the image.
  auto b = Bitmap::make(static_cast<int>(configuration.width), static_cast<int>(configuration.height),
                        PixelLayout::BGRA);
  for (std::size_t i = 0; i < b.pixels.size(); i += 4)
    for (int c = 0; c < 4; ++c) b.pixels[i + c] = fill[c];
  return b;
}

std::shared_ptr<CaptureStream> FakeScreenCapture::makeStream(const ContentFilter& filter,
                                                             const StreamConfiguration& configuration,
                                                             std::weak_ptr<StreamDelegate> delegate) {
  auto s = std::make_shared<FakeCaptureStream>(dispatcher_, filter, configuration, std::move(delegate));
  streams.push_back(s);
  // The stream is already in streams here, so the hook can also find it as the last entry.
  if (onMakeStream) onMakeStream(*s);
  return s;
}

Rect FakeScreenCapture::displayBounds(DisplayId id) {
  for (const auto& d : content.displays)
    if (d.displayId == id) return d.frame;
  // An id that was not added gets the null rectangle, not an exception.
  return Rect::null();
}

std::optional<DisplayMode> FakeScreenCapture::displayMode(DisplayId id) {
  auto it = modes.find(id);
  if (it == modes.end()) return std::nullopt;
  return it->second;
}

std::vector<WindowDescription> FakeScreenCapture::windowList(std::uint32_t options) {
  // The options are only recorded; the scripted windows come back unfiltered.
  windowListOptions.push_back(options);
  return windows;
}

SampleBuffer makeFrame(int width, int height, FrameStatus status, std::uint8_t blue, std::uint8_t green,
                       std::uint8_t red, double presentationTime) {
  auto bitmap = std::make_shared<Bitmap>(Bitmap::make(width, height, PixelLayout::BGRA, true));
  for (std::size_t i = 0; i < bitmap->pixels.size(); i += 4) {
    bitmap->pixels[i] = blue;
    bitmap->pixels[i + 1] = green;
    bitmap->pixels[i + 2] = red;
    // Alpha is fixed, so these frames are opaque whatever the colour.
    bitmap->pixels[i + 3] = 255;
  }
  SampleBuffer s;
  s.valid = true;
  // The status travels as its integer value in a single attachment, so a reader has to convert it
  // back.
  s.attachments = std::vector<FrameAttachment>{FrameAttachment{static_cast<std::int64_t>(status)}};
  s.imageBuffer = bitmap;
  s.presentationTime = presentationTime;
  return s;
}

}  // namespace clipvane::fakes
