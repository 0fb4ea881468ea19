// Files through POSIX calls. A file is opened without following a final symbolic
// link and checked again on the open descriptor, so a path swapped after its
// attributes were read cannot hand over something else.
#include <sys/stat.h>

#include <filesystem>

#include "Platform/Linux/Files/RegularFiles.h"
#include "stack/Platform/Linux/StackLinux.h"

namespace clipvane::stack::linux_impl {
namespace {

FileKind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISLNK(mode)) return FileKind::SymbolicLink;
  return FileKind::Other;
}

class PosixFiles final : public StackFiles {
 public:
  std::optional<FileAttributes> attributesOfItem(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return FileAttributes{kindOf(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
  }

  std::shared_ptr<const std::vector<std::uint8_t>> readFile(const std::string& path,
                                                            std::uint64_t maxBytes) override {
    try {
      // Non-blocking, so that a pipe put in the file's place cannot stall the worker.
      platform::linux_impl::FileDescriptor fd =
          platform::linux_impl::openRegularInput(path, platform::linux_impl::FinalLink::Refuse);
      return std::make_shared<const std::vector<std::uint8_t>>(platform::linux_impl::readUpTo(fd.get(), maxBytes + 1));
    } catch (const platform::linux_impl::FileAccessError&) {
      return nullptr;  // the caller reports every unreadable file alike
    }
  }

  void removeItem(const std::string& path) override {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

std::shared_ptr<StackFiles> makePosixFiles() { return std::make_shared<PosixFiles>(); }

}  // namespace clipvane::stack::linux_impl
