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
};

}  // namespace clipvane::platform
