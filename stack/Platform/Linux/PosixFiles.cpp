// Files through POSIX calls. A file is opened without following a final symbolic
// link and checked again on the open descriptor, so a path swapped after its
// attributes were read cannot hand over something else.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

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

  bool sameFile(const std::string& a, const std::string& b) override {
    struct stat first {}, second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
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

  bool fileExists(const std::string& path) override {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }

  std::optional<platform::ErrorInfo> copyItem(const std::string& from, const std::string& to) override {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return failure(errno);
    struct stat st {};
    // Only a regular file is copied: a folder or a pipe at the path is refused.
    const int unfit = ::fstat(in, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
    if (unfit != 0) {
      ::close(in);
      return failure(unfit);
    }
    // O_EXCL: a file already there (or a link planted under the name) is never
    // written through or replaced.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 0777);
    if (out < 0) {
      const int refused = errno;
      ::close(in);
      return failure(refused);
    }
    int error = 0;
    char buffer[1 << 16];
    for (;;) {
      ssize_t n = ::read(in, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = errno;
        break;
      }
      if (n == 0) break;
      for (ssize_t written = 0; written < n;) {
        ssize_t w = ::write(out, buffer + written, static_cast<std::size_t>(n - written));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          error = errno;
          break;
        }
        written += w;
      }
      if (error != 0) break;
    }
    ::close(in);
    if (::close(out) != 0 && error == 0) error = errno;
    if (error != 0) {
      // Half a copy is no copy: the receiver must not find a damaged picture.
      ::unlink(to.c_str());
      return failure(error);
    }
    return std::nullopt;
  }

  std::string temporaryDirectory() override {
    const char* dir = std::getenv("TMPDIR");
    if (dir && dir[0] == '/') {
      std::string path(dir);
      while (path.size() > 1 && path.back() == '/') path.pop_back();
      return path;
    }
    return "/tmp";
  }

  std::optional<platform::ErrorInfo> createDirectory(const std::string& path, unsigned int mode) override {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return failure(errno);
    // The process's umask must not narrow what was asked for.
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
      const int error = errno;
      ::rmdir(path.c_str());
      return failure(error);
    }
    return std::nullopt;
  }

  std::optional<platform::ErrorInfo> writeFileAtomically(const std::string& path,
                                                         const std::vector<std::uint8_t>& bytes) override {
    std::random_device random;
    const std::string temporary = path + ".part-" + std::to_string(random());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return failure(errno);
    int error = 0;
    for (std::size_t done = 0; done < bytes.size() && error == 0;) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error = errno;
      if (n > 0) done += static_cast<std::size_t>(n);
    }
    // No fsync: a received picture lives until the host has imported it; what the
    // rename guarantees (never half a file under the name) is what matters.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error == 0) return std::nullopt;
    ::unlink(temporary.c_str());
    return failure(error);
  }

  std::optional<std::string> resolvingSymlinks(const std::string& path) override {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string text(resolved);
    std::free(resolved);
    return text;
  }

 private:
  static platform::ErrorInfo failure(int error) {
    return platform::ErrorInfo{"VantrixStackFiles", error, std::strerror(error)};
  }
};

}  // namespace

std::shared_ptr<StackFiles> makePosixFiles() { return std::make_shared<PosixFiles>(); }

}  // namespace clipvane::stack::linux_impl
