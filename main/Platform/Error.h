#pragma once
// Errors that cross the platform seam. A platform failure carries a domain, a code
// and a localized description, like the desktop's own error objects do; system code
// passes these on unchanged and reports their description.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace clipvane::platform {

struct ErrorInfo {
  std::string domain;
  std::int64_t code = 0;
  std::string description;
};

// Domain and codes of capture-stream errors.
inline constexpr const char* kStreamErrorDomain = "SCStreamErrorDomain";
inline constexpr std::int64_t kStreamErrorUserDeclined = -3801;
inline constexpr std::int64_t kStreamErrorUserStopped = -3817;

// Domain of the errors that report a missing part of the installation (a module, a
// library, a model file): commands pass them on as they are, whatever their own
// messages for failures of the work.
inline constexpr const char* kInstallationErrorDomain = "ClipvaneInstallation";

class PlatformError : public std::runtime_error {
 public:
  explicit PlatformError(ErrorInfo info)
      : std::runtime_error(info.description), info_(std::move(info)) {}
  PlatformError(std::string domain, std::int64_t code, std::string description)
      : PlatformError(ErrorInfo{std::move(domain), code, std::move(description)}) {}
  const ErrorInfo& info() const noexcept { return info_; }

 private:
  ErrorInfo info_;
};

}  // namespace clipvane::platform
