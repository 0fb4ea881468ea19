#pragma once
// A scriptable screen: content, filters, one-shot captures, the window list and
// capture streams whose frames, start completions and self-stops the test drives.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/ScreenCapture.h"

namespace clipvane::fakes {

class FakeCaptureStream : public platform::CaptureStream, public std::enable_shared_from_this<FakeCaptureStream> {
 public:
  FakeCaptureStream(std::shared_ptr<platform::Dispatcher> dispatcher, platform::ContentFilter filter,
                    platform::StreamConfiguration configuration, std::weak_ptr<platform::StreamDelegate> delegate)
      : filter(std::move(filter)), configuration(std::move(configuration)), dispatcher_(std::move(dispatcher)),
        delegate_(std::move(delegate)) {}

  // platform::CaptureStream
  void addStreamOutput(std::weak_ptr<platform::StreamOutput> output, platform::StreamOutputType type,
                       std::shared_ptr<platform::SerialQueue> queue) override;
  void removeStreamOutput(platform::StreamOutputType type) override;
  void startCapture(platform::StreamCompletion completion) override;
  void stopCapture(platform::StreamCompletion completion) override;

  // What the test scripts.
  std::optional<platform::ErrorInfo> addOutputError;
  std::optional<platform::ErrorInfo> removeOutputError;
  std::optional<platform::ErrorInfo> startError;
  std::optional<platform::ErrorInfo> stopError;
  // When set, startCapture waits for completeStart() instead of completing at once.
  bool holdStart = false;

  // Delivers a frame to the screen output on its queue (asynchronously).
  void deliver(const platform::SampleBuffer& buffer,
               platform::StreamOutputType type = platform::StreamOutputType::Screen);
  // Completes a held start.
  void completeStart(std::optional<platform::ErrorInfo> error = std::nullopt);
  // The stream stops by itself: the delegate hears of it on a platform thread.
  void stopByItself(const platform::ErrorInfo& error);

  // What the test observes.
  const platform::ContentFilter filter;
  const platform::StreamConfiguration configuration;
  int startCalls = 0;
  int stopCalls = 0;
  int removeCalls = 0;
  bool running = false;
  bool hasOutput() const { return static_cast<bool>(queue_); }

 private:
  std::shared_ptr<platform::Dispatcher> dispatcher_;
  std::weak_ptr<platform::StreamDelegate> delegate_;
  std::weak_ptr<platform::StreamOutput> output_;
  std::shared_ptr<platform::SerialQueue> queue_;
  platform::StreamCompletion pendingStart_;
};

class FakeScreenCapture : public platform::ScreenCapture {
 public:
  explicit FakeScreenCapture(std::shared_ptr<platform::Dispatcher> dispatcher) : dispatcher_(std::move(dispatcher)) {}

  // A display of `width` x `height` points at `origin`, with `scale` pixels per point.
  void addDisplay(platform::DisplayId id, platform::Rect frame, double scale = 1.0);

  // platform::ScreenCapture
  platform::CaptureCapabilities capabilities() override { return capabilitiesAnswer; }
  bool preflightAccess() override { return access; }
  bool requestAccess() override {
    ++requestCalls;
    return access;
  }
  platform::ShareableContent shareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly) override;
  platform::ContentFilter makeFilter(const platform::Display& display,
                                     const std::vector<platform::Application>& excludedApplications,
                                     const std::vector<platform::Window>& exceptedWindows) override;
  platform::Bitmap captureImage(const platform::ContentFilter& filter,
                                const platform::StreamConfiguration& configuration) override;
  std::shared_ptr<platform::CaptureStream> makeStream(const platform::ContentFilter& filter,
                                                      const platform::StreamConfiguration& configuration,
                                                      std::weak_ptr<platform::StreamDelegate> delegate) override;
  platform::Rect displayBounds(platform::DisplayId display) override;
  std::optional<platform::DisplayMode> displayMode(platform::DisplayId display) override;
  std::vector<platform::WindowDescription> windowList(std::uint32_t options) override;

  // Scripted state.
  bool access = true;
  platform::CaptureCapabilities capabilitiesAnswer;
  platform::ShareableContent content;
  std::optional<platform::ErrorInfo> contentError;
  std::optional<platform::ErrorInfo> captureError;
  std::map<platform::DisplayId, double> scales;
  std::map<platform::DisplayId, platform::DisplayMode> modes;
  std::vector<platform::WindowDescription> windows;
  // Runs on every new stream before makeStream returns (to script its failures).
  std::function<void(FakeCaptureStream&)> onMakeStream;
  // Colour (B, G, R, A) of one-shot captures.
  std::uint8_t fill[4] = {10, 20, 30, 255};

  // Observations.
  int contentCalls = 0;
  int requestCalls = 0;
  int captureCalls = 0;
  std::vector<platform::ContentFilter> filters;
  std::vector<platform::StreamConfiguration> captureConfigurations;
  std::vector<std::uint32_t> windowListOptions;
  std::vector<std::shared_ptr<FakeCaptureStream>> streams;

 private:
  std::shared_ptr<platform::Dispatcher> dispatcher_;
};

// Frames for tests: a valid buffer with a BGRA image of one colour and the status given.
platform::SampleBuffer makeFrame(int width, int height, platform::FrameStatus status = platform::FrameStatus::Complete,
                                 std::uint8_t blue = 0, std::uint8_t green = 0, std::uint8_t red = 0,
                                 double presentationTime = 0);

}  // namespace clipvane::fakes
