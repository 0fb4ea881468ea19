#pragma once
// Errors that cross the platform seam. A platform failure carries a domain, a code
// and a localized description, like the desktop's own error objects do; system code
// passes these on unchanged and reports their description.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "Platform/ErrorDomains.h"

namespace clipvane::platform {

struct ErrorInfo {
  std::string domain;
  std::int64_t code = 0;
  std::string description;
};

// True for the errors that report a missing part of the installation: their message
// is meant for the user as it is.
inline bool reportsMissingPart(const ErrorInfo& info) {
  return info.domain == kInstallationErrorDomain;
}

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
