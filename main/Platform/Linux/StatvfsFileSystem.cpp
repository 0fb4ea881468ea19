/*
 * Reports the space an unprivileged process may still use on the filesystem holding a folder,
 * asking statvfs anew on each call.
 */
#include <sys/statvfs.h>

#include <memory>

#include "Platform/FileSystem.h"

namespace clipvane::platform::linux_impl {
namespace {

class StatvfsFileSystem : public FileSystem {
 public:
  std::optional<std::int64_t> availableBytes(const std::string& folder) override {
    struct statvfs info{};
    if (::statvfs(folder.empty() ? "/" : folder.c_str(), &info) != 0) return std::nullopt;
    // Multiplied in 128 bits, so a huge filesystem cannot wrap around before the cap at INT64_MAX.
    unsigned __int128 bytes = static_cast<unsigned __int128>(info.f_bavail) * info.f_frsize;
    if (bytes > static_cast<unsigned __int128>(INT64_MAX)) return INT64_MAX;
    return static_cast<std::int64_t>(bytes);
  }
};

}  // namespace

std::shared_ptr<FileSystem> makeStatvfsFileSystem() { return std::make_shared<StatvfsFileSystem>(); }

}  // namespace clipvane::platform::linux_impl
