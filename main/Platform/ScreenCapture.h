#pragma once
// Screen capture: access, shareable content, content filters, one-shot captures,
// capture streams, display geometry and the on-screen window list.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Bitmap.h"
#include "Platform/Dispatch.h"
#include "Platform/Error.h"
#include "Platform/Geometry.h"

namespace clipvane::platform {

using DisplayId = std::uint32_t;
using WindowId = std::uint32_t;

struct Display {
  Display(DisplayId displayId = 0, Rect frame = {}, std::string name = {}, double scale = 1, bool primary = false)
      : displayId(displayId), frame(frame), name(std::move(name)), scale(scale), primary(primary) {}
  DisplayId displayId;
  Rect frame;  // points, global coordinates
  // Linux edition: what the host needs to match our displays with its own.
  std::string name;
  double scale;  // pixels per point
  bool primary;
};

struct Application {
  std::int32_t processId = 0;
};

struct Window {
  WindowId windowId = 0;
  std::optional<Application> owningApplication;
};

struct ShareableContent {
  std::vector<Display> displays;
  std::vector<Application> applications;
  std::vector<Window> windows;
};

// What a capture shows: one display without the excluded applications' windows,
// except the excepted windows. The platform fills contentRect and pointPixelScale.
struct ContentFilter {
  Display display;
  std::vector<Application> excludedApplications;
  std::vector<Window> exceptedWindows;
  Rect contentRect;            // points, display-local (origin 0, 0)
  double pointPixelScale = 1;  // pixels per point
};

struct FrameInterval {
  std::int64_t value = 0;
  std::int32_t timescale = 0;
  double seconds() const { return timescale > 0 ? double(value) / double(timescale) : 0.0; }
};

inline constexpr std::uint32_t kPixelFormatBGRA = 1111970369;  // 'BGRA'
inline constexpr const char* kColorSpaceSRGB = "kCGColorSpaceSRGB";

struct StreamConfiguration {
  std::optional<Rect> sourceRect;  // points, display-local; none = the whole display
  std::int64_t width = 0;          // pixels
  std::int64_t height = 0;
  bool showsCursor = false;
  bool capturesAudio = false;
  std::uint32_t pixelFormat = kPixelFormatBGRA;
  std::string colorSpaceName = kColorSpaceSRGB;
  std::optional<int> queueDepth;
  std::optional<FrameInterval> minimumFrameInterval;
  bool scalesToFit = false;
};

// Status of a delivered frame.
enum class FrameStatus : std::int64_t {
  Complete = 0,
  Idle = 1,
  Blank = 2,
  Suspended = 3,
  Started = 4,
  Stopped = 5,
};

// Per-sample attachment; `status` is empty when missing or not an integer.
struct FrameAttachment {
  std::optional<std::int64_t> status;
};

// A BGRA frame owned by the stream's buffer pool; holding it keeps the buffer in use.
using PixelBuffer = std::shared_ptr<const Bitmap>;

struct SampleBuffer {
  bool valid = true;
  std::optional<std::vector<FrameAttachment>> attachments;
  PixelBuffer imageBuffer;          // may be empty
  double presentationTime = 0;      // host seconds
};

enum class StreamOutputType : int { Screen = 0, Audio = 1 };

class CaptureStream;

class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void streamDidOutput(CaptureStream& stream, const SampleBuffer& buffer,
                               StreamOutputType type) = 0;
};

class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  // The stream stopped by itself (connection lost, display gone, user stopped sharing).
  virtual void streamDidStop(CaptureStream& stream, const ErrorInfo& error) = 0;
};

using StreamCompletion = std::function<void(std::optional<ErrorInfo>)>;

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Frames of `type` are delivered on `queue`. Throws PlatformError.
  virtual void addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                               std::shared_ptr<SerialQueue> queue) = 0;
  // Throws PlatformError.
  virtual void removeStreamOutput(StreamOutputType type) = 0;
  // Completions run on a thread of the platform's.
  virtual void startCapture(StreamCompletion completion) = 0;
  virtual void stopCapture(StreamCompletion completion) = 0;
};

// One entry of the on-screen window list; fields the platform could not read are empty.
struct WindowDescription {
  std::optional<std::int64_t> ownerPid;
  std::optional<std::int64_t> number;
  std::optional<std::int64_t> layer;
  std::optional<double> alpha;
  std::optional<Rect> bounds;  // global points
  std::string ownerName;
};

inline constexpr std::uint32_t kWindowListOnScreenOnly = 1;
inline constexpr std::uint32_t kWindowListExcludeDesktopElements = 16;

struct DisplayMode {
  std::int64_t width = 0;       // points
  std::int64_t pixelWidth = 0;  // pixels
};

// What the desktop lets a capture do. X11 can do everything; a Wayland desktop
// shows its composited outputs only, and lists windows where it has a way to.
struct CaptureCapabilities {
  bool excludesWindows = true;  // captures can leave a process's windows out
  bool listsWindows = true;     // windowList gives windows with owners and bounds
  std::string session = "x11";  // "x11" or "wayland"
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // Never prompts, never opens a session.
  virtual CaptureCapabilities capabilities() { return {}; }
  // May this process capture the screen? Never prompts.
  virtual bool preflightAccess() = 0;
  // May prompt where a platform has a prompt.
  virtual bool requestAccess() = 0;
  // Throws PlatformError.
  virtual ShareableContent shareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly) = 0;
  virtual ContentFilter makeFilter(const Display& display,
                                   const std::vector<Application>& excludedApplications,
                                   const std::vector<Window>& exceptedWindows) = 0;
  // One picture of the filter's content at the configured size. Throws PlatformError.
  virtual Bitmap captureImage(const ContentFilter& filter, const StreamConfiguration& configuration) = 0;
  virtual std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                                    const StreamConfiguration& configuration,
                                                    std::weak_ptr<StreamDelegate> delegate) = 0;
  virtual Rect displayBounds(DisplayId display) = 0;
  virtual std::optional<DisplayMode> displayMode(DisplayId display) = 0;
  // Front to back.
  virtual std::vector<WindowDescription> windowList(std::uint32_t options) = 0;
};

}  // namespace clipvane::platform
