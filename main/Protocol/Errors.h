#pragma once
// The tool's own failures and the error event every failed command ends with.
//
// Two failure types cross module boundaries: platform::PlatformError, what the
// platform layer reports at the seam, and CaptureFailure, every failure whose message
// is meant for the user as it is. Nothing else is thrown from one module to another.
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "Platform/Error.h"
#include "Protocol/Events.h"

namespace clipvane {

inline constexpr const char* kScreenPermissionMessage =
    "请允许「Clipvane」捕捉屏幕，并在授权后重新打开应用。";
inline constexpr const char* kWindowExclusionUnsupportedMessage =
    "当前桌面无法在截图和录屏中隐藏「Clipvane」的窗口，请先将其最小化或移开后重试。";

// A failure whose message is meant for the user as it is, whoever found it: the
// tool's own checks, the records' decoding, the picture tools' refusals. The domain
// and code (platform/ErrorDomains.h) say which part refused, for logs and tests.
class CaptureFailure : public std::exception {
 public:
  // What the error event says beyond the message.
  enum class Kind {
    Plain,
    // Screen capture is not allowed for this process: "SCREEN_PERMISSION_REQUIRED".
    ScreenPermission,
    // The desktop cannot leave the host's windows out of a capture, and the host has
    // windows that it would show: "WINDOW_EXCLUSION_UNSUPPORTED".
    WindowExclusionUnsupported,
  };

  explicit CaptureFailure(std::string message)
      : CaptureFailure(platform::kCaptureFailureDomain, 1, std::move(message)) {}
  CaptureFailure(std::string domain, std::int64_t code, std::string message, Kind kind = Kind::Plain)
      : info_{std::move(domain), code, std::move(message)}, kind_(kind) {}

  const char* what() const noexcept override { return info_.description.c_str(); }
  const std::string& message() const { return info_.description; }
  const platform::ErrorInfo& info() const { return info_; }
  Kind kind() const { return kind_; }
  bool permission() const { return kind_ == Kind::ScreenPermission; }

 private:
  platform::ErrorInfo info_;
  Kind kind_;
};

// A part of the installation (a facilities module, a bundled library, a model file)
// is missing or cannot be loaded: the user is told which, and that reinstalling mends it.
inline std::string missingPartMessage(const std::string& part) {
  return "安装不完整：缺少组件“" + part + "”，请重新安装。";
}

// Screen capture is not allowed for this process.
inline CaptureFailure screenPermissionRequired() {
  return CaptureFailure(platform::kScreenPermissionDomain, 1, kScreenPermissionMessage,
                        CaptureFailure::Kind::ScreenPermission);
}

// The capture is refused rather than showing the host's windows.
inline CaptureFailure windowExclusionUnsupported() {
  return CaptureFailure(platform::kWindowExclusionDomain, 1, kWindowExclusionUnsupportedMessage,
                        CaptureFailure::Kind::WindowExclusionUnsupported);
}

// A JSON record that does not decode; the message is the decoder's description.
inline CaptureFailure decodingFailure(std::string description) {
  return CaptureFailure(platform::kCocoaErrorDomain, platform::kCocoaCorruptData, std::move(description));
}

// Any thrown error as the platform's error object: domain, code, description.
platform::ErrorInfo describeError(std::exception_ptr error);

// Builds the error event by the permission rule.
Event errorEvent(std::exception_ptr error);

}  // namespace clipvane
