#pragma once
// Free space as the test says: a fixed value, or one that changes over (virtual) time.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileSystem.h"

namespace clipvane::fakes {

class FakeFileSystem : public platform::FileSystem {
 public:
  std::optional<std::int64_t> availableBytes(const std::string& folder) override {
    queries.push_back(folder);
    return provider ? provider() : bytes;
  }
  std::optional<std::int64_t> bytes = std::int64_t(1) << 40;
  std::function<std::optional<std::int64_t>()> provider;
  std::vector<std::string> queries;
};

}  // namespace clipvane::fakes
