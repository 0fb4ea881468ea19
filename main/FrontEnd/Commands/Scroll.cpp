#include <cmath>

#include "Capture/ShareableDisplay.h"
#include "FrontEnd/Commands.h"
#include "Protocol/Errors.h"
#include "Scroll/ScrollCapture.h"

namespace clipvane {
namespace {

constexpr const char* kBadParameters = "滚动截屏参数无效";
constexpr const char* kOutsideDisplay = "滚动区域超出显示器";

// Turns the empty result of a failed parse into the one message shared by all numeric options.
template <class T>
T converted(const std::optional<T>& value) {
  if (!value) throw CaptureFailure(kBadParameters);
  return *value;
}

}  // namespace

void runScrollCommand(CommandContext& context) {
  const Arguments& args = context.arguments;
  // Each option is looked up and converted at its turn, so the first problem is the one reported.
  auto displayId = converted(parseUInt32(args.value("--display")));
  auto excludePid = converted(parseInt32(args.value("--exclude-pid")));
  double x = converted(parseDouble(args.value("--x")));
  double y = converted(parseDouble(args.value("--y")));
  double width = converted(parseDouble(args.value("--width")));
  double height = converted(parseDouble(args.value("--height")));
  std::int64_t pixelsWide = converted(parseInt64(args.value("--pixels-wide")));
  std::int64_t pixelsHigh = converted(parseInt64(args.value("--pixels-high")));

  bool finite = std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height);
  bool sized = width >= 80.0 && height >= 120.0;
  bool pixels = pixelsWide > 0 && pixelsWide <= 8192 && pixelsHigh > 0 && pixelsHigh <= 8192 &&
                pixelsWide * pixelsHigh <= 32'000'000;
  if (!finite || !sized || !pixels) throw CaptureFailure(kBadParameters);

  platform::Rect region{x, y, width, height};
  auto [display, filter] = shareableDisplay(context.platform, displayId, excludePid, {}, region);

  platform::Rect bounds{0, 0, display.frame.width, display.frame.height};
  if (!bounds.contains(region)) throw CaptureFailure(kOutsideDisplay);

  platform::StreamConfiguration configuration;
  configuration.sourceRect = region;
  configuration.width = pixelsWide;
  configuration.height = pixelsHigh;
  configuration.showsCursor = false;
  configuration.capturesAudio = false;
  configuration.pixelFormat = platform::kPixelFormatBGRA;
  configuration.colorSpaceName = platform::kColorSpaceSRGB;
  configuration.queueDepth = 3;
  configuration.minimumFrameInterval = platform::FrameInterval{1, 12};

  // Only after the display checks: a missing display is the more useful message.
  std::string output = args.value("--output");

  auto& p = context.platform;
  // A termination request ends the capture like "stop".
  p.process->endInputOnTermination();
  auto process = p.process;
  auto capture = std::make_shared<ScrollCapture>(
      output, [](const Event& event) { emit(event); },
      ScrollCapture::Services{p.dispatcher, p.screen, p.png, [process] { return process->standardInput(); }});
  capture->run(filter, configuration);
}

}  // namespace clipvane
