#pragma once
// A capture stream over one region of a display that keeps only the newest complete
// frame; whenever the host writes "sample", that frame is written as a PNG to one
// fixed path and reported. The host stitches the stills together itself.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Dispatch.h"
#include "Platform/PngWriter.h"
#include "Platform/ProcessIO.h"
#include "Platform/ScreenCapture.h"
#include "Protocol/Events.h"

namespace clipvane {

inline constexpr const char* kScrollNoFrameMessage = "尚未取得画面，请重试。";
inline constexpr const char* kScrollCannotCreateMessage = "无法创建滚动截图临时文件";
inline constexpr const char* kScrollWriteFailedMessage = "写入滚动截图失败";

class ScrollCapture : public platform::StreamOutput,
                      public platform::StreamDelegate,
                      public std::enable_shared_from_this<ScrollCapture> {
 public:
  struct Services {
    std::shared_ptr<platform::Dispatcher> dispatcher;
    std::shared_ptr<platform::ScreenCapture> screen;
    std::shared_ptr<platform::PngWriter> png;
    // The control lines' input; opened once, by the reader.
    std::function<std::unique_ptr<platform::InputStream>()> input;
  };

  ScrollCapture(std::string output, EventSink emit, Services services);

  // Runs until "stop" or the end of input. Throws PlatformError only when the stream
  // cannot be set up or started; trouble after that is reported as events.
  void run(const platform::ContentFilter& filter, const platform::StreamConfiguration& configuration);

  // platform::StreamOutput, platform::StreamDelegate
  void streamDidOutput(platform::CaptureStream& stream, const platform::SampleBuffer& buffer,
                       platform::StreamOutputType type) override;
  void streamDidStop(platform::CaptureStream& stream, const platform::ErrorInfo& error) override;

 private:
  // On queue_: writes the newest frame and reports it.
  void sample();
  void emitError(const std::string& message) { emit_(Event{{"type", "error"}, {"message", message}}); }

  std::shared_ptr<platform::Dispatcher> dispatcher_;
  std::shared_ptr<platform::ScreenCapture> screen_;
  std::shared_ptr<platform::PngWriter> png_;
  std::function<std::unique_ptr<platform::InputStream>()> input_;
  std::shared_ptr<platform::SerialQueue> queue_;
  // Read and written on queue_ only.
  std::shared_ptr<const platform::Bitmap> latest_;
  bool announced_ = false;
  bool stopReported_ = false;
  const std::string output_;
  const EventSink emit_;
};

}  // namespace clipvane
