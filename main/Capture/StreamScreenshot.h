#pragma once
// One still picture through a short-lived capture stream: start it, take the first
// complete frame, stop it again. A watchdog ends the wait when no frame ever comes
// (which is what a missing or stuck screen-recording permission looks like).
#include <memory>
#include <string>
#include <variant>

#include "Platform/Dispatch.h"
#include "Platform/ScreenCapture.h"

namespace clipvane {

using platform::kStreamScreenshotDomain;
inline constexpr const char* kStreamScreenshotTimeoutMessage = "截屏等待超时，请检查屏幕录制权限后重试。";
inline constexpr const char* kStreamScreenshotRenderMessage = "无法读取截图画面，请重新截屏。";
inline constexpr double kStreamScreenshotTimeout = 8.0;

class StreamScreenshot : public platform::StreamOutput,
                         public platform::StreamDelegate,
                         public std::enable_shared_from_this<StreamScreenshot> {
 public:
  using Result = std::variant<platform::Bitmap, platform::ErrorInfo>;

  // One instance takes one picture; make a new one per capture.
  static std::shared_ptr<StreamScreenshot> make(std::shared_ptr<platform::Dispatcher> dispatcher,
                                                std::shared_ptr<platform::ScreenCapture> screen);

  // The first complete frame as a picture of the delivered frame's size. Throws
  // PlatformError: the platform's, or one of ours in the domain above.
  platform::Bitmap capture(const platform::ContentFilter& filter,
                           const platform::StreamConfiguration& configuration);

  static platform::ErrorInfo failure(const std::string& message);

  // platform::StreamOutput, platform::StreamDelegate
  void streamDidOutput(platform::CaptureStream& stream, const platform::SampleBuffer& buffer,
                       platform::StreamOutputType type) override;
  void streamDidStop(platform::CaptureStream& stream, const platform::ErrorInfo& error) override;

  StreamScreenshot(std::shared_ptr<platform::Dispatcher> dispatcher,
                   std::shared_ptr<platform::ScreenCapture> screen);

 private:
  using Completion = std::shared_ptr<platform::Continuation<Result>>;
  // On queue_: hands the result to the waiting capture, once.
  void finish(Result result);

  std::shared_ptr<platform::Dispatcher> dispatcher_;
  std::shared_ptr<platform::ScreenCapture> screen_;
  std::shared_ptr<platform::SerialQueue> queue_;
  // Read and written on queue_ only.
  Completion completion_;
  std::shared_ptr<platform::WorkItem> watchdog_;
};

}  // namespace clipvane
