#include <sys/statvfs.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "Platform/Error.h"
#include "Platform/FileSystem.h"
#include "Platform/Linux/Files/RegularFiles.h"
#include "Platform/Linux/LinuxPlatform.h"

namespace clipvane::platform::linux_impl {
namespace {

// The desktop's own wording and codes for a file that cannot be read.
PlatformError readFailure(const std::string& path, const FileAccessError& e) {
  using Reason = FileAccessError::Reason;
  const std::string name = std::filesystem::path(path).filename().string();
  std::int64_t code = 256;
  std::string reason;
  switch (e.reason) {
    case Reason::NotRegular: reason = "这不是普通文件"; break;
    case Reason::Folder: reason = "这是一个文件夹"; break;
    case Reason::TooLarge:
      code = 263;
      reason = "文件过大";
      break;
    case Reason::System:
      if (e.error == ENOENT) {
        code = 260;
        reason = "文件不存在";
      } else if (e.error == EACCES) {
        code = 257;
        reason = "没有权限";
      } else {
        reason = e.what();
      }
      break;
  }
  return PlatformError(kCocoaErrorDomain, code, "未能读取文件“" + name + "”：" + reason + "。");
}

class LinuxFileSystem : public FileSystem {
 public:
  std::optional<std::int64_t> availableBytes(const std::string& folder) override {
    struct statvfs info{};
    // An empty folder name asks about the root; a failed call gives no value rather than zero.
    if (::statvfs(folder.empty() ? "/" : folder.c_str(), &info) != 0) return std::nullopt;
    // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 give 4096000. The 128-bit
    // product cannot wrap before the clamp below.
    unsigned __int128 bytes = static_cast<unsigned __int128>(info.f_bavail) * info.f_frsize;
    if (bytes > static_cast<unsigned __int128>(INT64_MAX)) return INT64_MAX;
    return static_cast<std::int64_t>(bytes);
  }

  std::string readFile(const std::string& path, std::uint64_t maxBytes) override {
    try {
      std::vector<std::uint8_t> bytes = readRegularFile(path, maxBytes);
      return std::string(bytes.begin(), bytes.end());
    } catch (const FileAccessError& e) {
      throw readFailure(path, e);
    }
  }
};

}  // namespace

std::shared_ptr<FileSystem> makeLinuxFileSystem() { return std::make_shared<LinuxFileSystem>(); }

}  // namespace clipvane::platform::linux_impl
