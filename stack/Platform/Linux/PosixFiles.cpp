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

#include "stack/Platform/Linux/StackLinux.h"

namespace clipvane::stack::linux_impl {
namespace {

FileKind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISLNK(mode)) return FileKind::SymbolicLink;
  return FileKind::Other;
}

constexpr const char* kFilesDomain = "NSPOSIXErrorDomain";

[[noreturn]] void failWith(int error, const std::string& what) {
  throw platform::PlatformError(kFilesDomain, error, what + ": " + std::strerror(error));
}

// Writes everything or throws; the descriptor stays open.
void writeAll(int fd, const std::vector<std::uint8_t>& bytes, const std::string& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failWith(errno, path);
    done += static_cast<std::size_t>(n);
  }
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
    // Non-blocking, so that a pipe put in the file's place cannot stall the worker.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return nullptr;
    }
    const std::uint64_t limit = maxBytes + 1;
    auto bytes = std::make_shared<std::vector<std::uint8_t>>();
    bytes->resize(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit)));
    std::size_t filled = 0;
    bool failed = false;
    for (;;) {
      if (filled == bytes->size()) {
        // The file may have grown since fstat: look for more, up to the limit.
        if (bytes->size() >= limit) break;
        bytes->resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, bytes->size() + 65536)));
      }
      ssize_t n = ::read(fd, bytes->data() + filled, bytes->size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (failed) return nullptr;
    bytes->resize(filled);
    return bytes;
  }

  void removeItem(const std::string& path) override {
    // What cannot be deleted stays behind; nobody could do more about it here.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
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

  void createDirectory(const std::string& path, unsigned int mode) override {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) failWith(errno, path);
    // The process's umask must not widen or narrow what was asked for.
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) failWith(errno, path);
  }

  void writeFileAtomically(const std::string& path, const std::vector<std::uint8_t>& bytes) override {
    std::random_device random;
    const std::string temporary = path + ".part-" + std::to_string(random());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) failWith(errno, path);
    try {
      writeAll(fd, bytes, path);
      if (::fsync(fd) != 0) failWith(errno, path);
    } catch (...) {
      ::close(fd);
      ::unlink(temporary.c_str());
      throw;
    }
    const int closed = ::close(fd);
    if (closed != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
      const int error = errno;
      ::unlink(temporary.c_str());
      failWith(error, path);
    }
  }

  void copyFile(const std::string& from, const std::string& to) override {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (in < 0) failWith(errno, from);
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(in);
      failWith(EINVAL, from);
    }
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
      const int error = errno;
      ::close(in);
      failWith(error, to);
    }
    std::vector<std::uint8_t> buffer(1 << 20);
    int error = 0;
    for (;;) {
      ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = errno;
        break;
      }
      if (n == 0) break;
      buffer.resize(static_cast<std::size_t>(n));
      try {
        writeAll(out, buffer, to);
      } catch (const platform::PlatformError& e) {
        error = static_cast<int>(e.info().code);
        break;
      }
      buffer.resize(1 << 20);
    }
    ::close(in);
    if (::close(out) != 0 && error == 0) error = errno;
    if (error != 0) {
      ::unlink(to.c_str());
      failWith(error, to);
    }
  }

  std::optional<std::string> resolvingSymlinks(const std::string& path) override {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string text(resolved);
    std::free(resolved);
    return text;
  }
};

}  // namespace

std::shared_ptr<StackFiles> makePosixFiles() { return std::make_shared<PosixFiles>(); }

}  // namespace clipvane::stack::linux_impl
