#pragma once
// Free space as the test says: a fixed value, or one that changes over (virtual) time;
// files held in memory.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Error.h"
#include "Platform/FileSystem.h"

namespace clipvane::fakes {

class FakeFileSystem : public platform::FileSystem {
 public:
  std::optional<std::int64_t> availableBytes(const std::string& folder) override {
    queries.push_back(folder);
    return provider ? provider() : bytes;
  }
  // The files in `files`; anything else is missing.
  std::string readFile(const std::string& path, std::uint64_t maxBytes) override {
    auto it = files.find(path);
    if (it == files.end()) throw platform::PlatformError("NSCocoaErrorDomain", 260, "未能读取文件：文件不存在。");
    if (it->second.size() > maxBytes) throw platform::PlatformError("NSCocoaErrorDomain", 263, "未能读取文件：文件过大。");
    return it->second;
  }
  std::map<std::string, std::string> files;
  std::optional<std::int64_t> bytes = std::int64_t(1) << 40;
  std::function<std::optional<std::int64_t>()> provider;
  std::vector<std::string> queries;
};

}  // namespace clipvane::fakes
