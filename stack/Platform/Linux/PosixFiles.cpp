// Files through POSIX calls. A file is opened without following a final symbolic
// link and checked again on the open descriptor, so a path swapped after its
// attributes were read cannot hand over something else.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "Platform/Linux/Files/RegularFiles.h"
#include "stack/Platform/Linux/StackLinux.h"

namespace clipvane::stack::linux_impl {
namespace {

platform::ErrorInfo failureOf(int error) {
  return platform::ErrorInfo{"VantrixStackFiles", error, std::strerror(error)};
}

// Copies everything readable from `in` to `out`; the errno value of a failure, or 0.
int copyDescriptor(int in, int out) {
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (ssize_t written = 0; written < n;) {
      ssize_t w = ::write(out, buffer + written, static_cast<std::size_t>(n - written));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      written += w;
    }
  }
}

class PosixFolder final : public StackFolder {
 public:
  explicit PosixFolder(int fd) : fd_(fd) {}
  ~PosixFolder() override { ::close(fd_); }

  std::optional<platform::ErrorInfo> copyEntry(const std::string& name, const std::string& copyName,
                                               std::uint64_t maxBytes) override {
    const auto plain = [](const std::string& n) {
      return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos &&
             n.find('\0') == std::string::npos;
    };
    if (!plain(name) || !plain(copyName)) return failureOf(EINVAL);
    // Non-blocking, so that a pipe under the name cannot stall the copy.
    platform::linux_impl::FileDescriptor in(
        ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (in.get() < 0) return failureOf(errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return failureOf(errno);
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return failureOf(EPERM);
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return failureOf(EFBIG);
    const int flags = ::fcntl(in.get(), F_GETFL);
    if (flags >= 0) ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);
    platform::linux_impl::FileDescriptor out(::openat(fd_, copyName.c_str(),
                                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return failureOf(errno);
    int error = copyDescriptor(in.get(), out.get());
    if (::close(out.release()) != 0 && error == 0) error = errno;
    if (error == 0) return std::nullopt;
    ::unlinkat(fd_, copyName.c_str(), 0);
    return failureOf(error);
  }

 private:
  int fd_;
};

FileKind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISLNK(mode)) return FileKind::SymbolicLink;
  return FileKind::Other;
}

// When the process started, in clock ticks since boot (field 22 of /proc/PID/stat);
// 0 when it cannot be read.
unsigned long long startTime(pid_t pid) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = platform::linux_impl::readRegularFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  } catch (const platform::linux_impl::FileAccessError&) {
    return 0;
  }
  const std::string text(bytes.begin(), bytes.end());
  // The command name may hold spaces and parentheses: fields count from its end.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  unsigned long long value = 0;
  std::size_t at = close + 2;
  for (int field = 3; field <= 22 && at < text.size(); ++field) {
    const std::size_t end = text.find(' ', at);
    if (field == 22) value = std::strtoull(text.c_str() + at, nullptr, 10);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return value;
}

class PosixFiles final : public StackFiles {
 public:
  std::optional<FileAttributes> attributesOfItem(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return FileAttributes{kindOf(st.st_mode), static_cast<std::uint64_t>(st.st_size),
                          static_cast<std::uint64_t>(st.st_nlink)};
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

  std::optional<platform::ErrorInfo> recordOwner(const std::string& folder) override {
    const std::string record = std::to_string(::getpid()) + " " + std::to_string(startTime(::getpid())) + "\n";
    return writeFileAtomically(folder + "/" + kDropFolderOwnerName,
                               std::vector<std::uint8_t>(record.begin(), record.end()));
  }

  bool abandonedFolder(const std::string& path, unsigned int mode, double unrecordedAge) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 07777) != mode) {
      return false;
    }
    std::vector<std::uint8_t> bytes;
    try {
      bytes = platform::linux_impl::readRegularFile(path + "/" + kDropFolderOwnerName, 64,
                                                    platform::linux_impl::FinalLink::Refuse);
    } catch (const platform::linux_impl::FileAccessError&) {
      // No record (yet): a folder being made this moment has none either.
      return static_cast<double>(::time(nullptr) - st.st_mtime) > unrecordedAge;
    }
    long long pid = 0;
    unsigned long long started = 0;
    const std::string text(bytes.begin(), bytes.end());
    if (std::sscanf(text.c_str(), "%lld %llu", &pid, &started) != 2 || pid <= 0 || pid > INT32_MAX) return true;
    // A number used again by a later process is told apart by its start time.
    const bool alive = ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    return !alive || startTime(static_cast<pid_t>(pid)) != started;
  }

  void fillRandom(std::uint8_t* bytes, std::size_t count) override {
    for (std::size_t done = 0; done < count;) {
      const ssize_t n = ::getrandom(bytes + done, count - done, 0);
      if (n < 0 && errno == EINTR) continue;
      // Without the kernel's source (never on the kernels this runs on) a name that
      // is not fresh fails to be created, as O_EXCL and mkdir refuse existing ones.
      if (n <= 0) throw std::runtime_error("getrandom failed");
      done += static_cast<std::size_t>(n);
    }
  }

  std::vector<std::string> namesIn(const std::string& folder) override {
    std::vector<std::string> names;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(folder, error); !error && it != std::filesystem::directory_iterator();
         it.increment(error)) {
      names.push_back(it->path().filename().string());
    }
    return names;
  }

  std::shared_ptr<StackFolder> openFolder(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_shared<PosixFolder>(fd);
  }

  std::optional<platform::ErrorInfo> writeFileAtomically(const std::string& path,
                                                         const std::vector<std::uint8_t>& bytes) override {
    std::uint8_t random[8];
    fillRandom(random, sizeof random);
    std::uint64_t suffix = 0;
    for (std::uint8_t b : random) suffix = (suffix << 8) | b;
    const std::string temporary = path + ".part-" + std::to_string(suffix);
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
