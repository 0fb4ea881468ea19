#pragma once
// The tool's own failures and the error event every failed command ends with.
#include <exception>
#include <string>

#include "Platform/Error.h"
#include "Protocol/Events.h"

namespace clipvane {

// A failure the tool detected itself; `message` is the user-facing text.
class CaptureFailure : public std::exception {
 public:
  explicit CaptureFailure(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

inline constexpr const char* kScreenPermissionMessage =
    "请允许「Clipvane」捕捉屏幕，并在授权后重新打开应用。";

// A part of the installation (a facilities module, a bundled library, a model file)
// is missing or cannot be loaded: the user is told which, and that reinstalling mends it.
inline std::string missingPartMessage(const std::string& part) {
  return "安装不完整：缺少组件“" + part + "”，请重新安装。";
}

// Screen capture is not allowed for this process.
class ScreenPermissionRequired : public std::exception {
 public:
  const char* what() const noexcept override { return kScreenPermissionMessage; }
};

inline constexpr const char* kWindowExclusionUnsupportedMessage =
    "当前桌面无法在截图和录屏中隐藏「Clipvane」的窗口，请先将其最小化或移开后重试。";

// The desktop cannot leave the host's windows out of a capture, and the host has
// windows that it would show: the capture is refused rather than showing them.
class WindowExclusionUnsupported : public std::exception {
 public:
  const char* what() const noexcept override { return kWindowExclusionUnsupportedMessage; }
};

// A failure to decode a JSON record; `what()` is the decoder's description.
class DecodingFailure : public std::exception {
 public:
  explicit DecodingFailure(std::string description) : description_(std::move(description)) {}
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string description_;
};

// Any thrown error as the platform's error object: domain, code, description.
platform::ErrorInfo describeError(std::exception_ptr error);

// Builds the error event by the permission rule.
Event errorEvent(std::exception_ptr error);

}  // namespace clipvane
