#include "Platform/Linux/Files/RegularFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace clipvane::platform::linux_impl {
namespace {

std::string describe(FileAccessError::Reason reason, int error) {
  switch (reason) {
    case FileAccessError::Reason::NotRegular: return "not a regular file";
    case FileAccessError::Reason::Folder: return "a folder";
    case FileAccessError::Reason::TooLarge: return "too large";
    case FileAccessError::Reason::System: break;
  }
  return std::strerror(error);
}

[[noreturn]] void fail(FileAccessError::Reason reason, int error = 0) { throw FileAccessError(reason, error); }

// A descriptor that turned out to name no regular file is given up as such.
void requireRegular(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(FileAccessError::Reason::System, errno);
  if (S_ISDIR(st.st_mode)) fail(FileAccessError::Reason::Folder);
  if (!S_ISREG(st.st_mode)) fail(FileAccessError::Reason::NotRegular);
}

// Regular files never block; the flag only had to keep the open itself from waiting.
void restoreBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) fail(FileAccessError::Reason::System, errno);
}

}  // namespace

FileAccessError::FileAccessError(Reason reason, int error)
    : std::runtime_error(describe(reason, error)), reason(reason), error(error) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor openRegularInput(const std::string& path, FinalLink link) {
  if (path.find('\0') != std::string::npos) fail(FileAccessError::Reason::System, ENOENT);
  // A device is never opened: what the path names is looked at first, and the open
  // descriptor is checked again in case the path changed in between.
  struct stat st {};
  if ((link == FinalLink::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0 &&
      !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
    fail(S_ISDIR(st.st_mode) ? FileAccessError::Reason::Folder : FileAccessError::Reason::NotRegular);
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (link == FinalLink::Refuse) flags |= O_NOFOLLOW;
  FileDescriptor fd(::open(path.c_str(), flags));
  if (fd.get() < 0) fail(FileAccessError::Reason::System, errno);
  requireRegular(fd.get());
  restoreBlocking(fd.get());
  return fd;
}

FileDescriptor openRegularOutput(const std::string& path, unsigned mode) {
  if (path.find('\0') != std::string::npos) fail(FileAccessError::Reason::System, ENOENT);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) fail(FileAccessError::Reason::Folder);
    if (!S_ISREG(st.st_mode)) fail(FileAccessError::Reason::NotRegular);
  }
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (fd.get() < 0) {
    // A FIFO put in place meanwhile, with no reader: opening it for writing refuses.
    if (errno == ENXIO) fail(FileAccessError::Reason::NotRegular);
    fail(FileAccessError::Reason::System, errno);
  }
  requireRegular(fd.get());
  if (::ftruncate(fd.get(), 0) != 0) fail(FileAccessError::Reason::System, errno);
  restoreBlocking(fd.get());
  return fd;
}

std::vector<std::uint8_t> readUpTo(int fd, std::uint64_t limit) {
  struct stat st {};
  std::uint64_t expected = 0;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) expected = static_cast<std::uint64_t>(st.st_size);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min(expected, limit)));
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      // The file may have grown since fstat: look for more, up to the limit.
      if (bytes.size() >= limit) break;
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, bytes.size() + 65536)));
    }
    ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(FileAccessError::Reason::System, errno);
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

std::vector<std::uint8_t> readRegularFile(const std::string& path, std::uint64_t maxBytes, FinalLink link) {
  FileDescriptor fd = openRegularInput(path, link);
  std::vector<std::uint8_t> bytes = readUpTo(fd.get(), maxBytes + 1);
  if (bytes.size() > maxBytes) fail(FileAccessError::Reason::TooLarge);
  return bytes;
}

}  // namespace clipvane::platform::linux_impl
