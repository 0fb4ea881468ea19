#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace clipvane::platform {

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Bytes available for important usage on the volume holding `folder`; empty when
  // it cannot be read.
  virtual std::optional<std::int64_t> availableBytes(const std::string& folder) = 0;
  // The whole content of the regular file at `path`. Throws PlatformError with the
  // platform's read-failure description when the file is missing or unreadable, holds
  // more than `maxBytes`, or is no regular file (a folder, a FIFO, a device), which
  // fails at once, without waiting on it.
  virtual std::string readFile(const std::string& path, std::uint64_t maxBytes) = 0;
};

}  // namespace clipvane::platform
