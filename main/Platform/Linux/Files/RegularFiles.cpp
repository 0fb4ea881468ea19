#include "Platform/Linux/Files/RegularFiles.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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

ReplacementFile::ReplacementFile(const std::string& path, unsigned mode) {
  if (path.empty() || path.find('\0') != std::string::npos) fail(FileAccessError::Reason::System, ENOENT);
  if (path.back() == '/') fail(FileAccessError::Reason::Folder);
  const std::size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  name_ = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name_ == "." || name_ == "..") fail(FileAccessError::Reason::Folder);
  // The folder is followed (it may be a link); everything after happens relative to
  // it, so a folder swapped meanwhile cannot move the file elsewhere.
  folder_ = FileDescriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_.get() < 0) fail(FileAccessError::Reason::System, errno);
  struct stat st {};
  bool existing = false;
  if (::fstatat(folder_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) fail(FileAccessError::Reason::Folder);
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) fail(FileAccessError::Reason::NotRegular);
    existing = S_ISREG(st.st_mode);
  } else if (errno != ENOENT) {
    fail(FileAccessError::Reason::System, errno);
  }
  // A hidden name beside the file, unguessable and never an existing one.
  for (int attempt = 0; attempt < 16 && file_.get() < 0; ++attempt) {
    std::uint8_t random[8];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      fail(FileAccessError::Reason::System, errno ? errno : EIO);
    }
    // NAME_MAX counts bytes: a long name is shortened in its temporary form only.
    char hidden[256];
    std::snprintf(hidden, sizeof hidden, ".%.200s.%02x%02x%02x%02x%02x%02x%02x%02x.part", name_.c_str(), random[0],
                  random[1], random[2], random[3], random[4], random[5], random[6], random[7]);
    temporary_ = hidden;
    file_ = FileDescriptor(::openat(folder_.get(), temporary_.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                                    static_cast<mode_t>(mode)));
    if (file_.get() < 0 && errno != EEXIST) fail(FileAccessError::Reason::System, errno);
  }
  if (file_.get() < 0) fail(FileAccessError::Reason::System, EEXIST);
  if (existing) ::fchmod(file_.get(), st.st_mode & 0777);
}

ReplacementFile::~ReplacementFile() { discard(); }

void ReplacementFile::discard() {
  if (temporary_.empty()) return;
  file_ = FileDescriptor();
  ::unlinkat(folder_.get(), temporary_.c_str(), 0);
  temporary_.clear();
}

void ReplacementFile::commit() {
  // The picture is the user's result: on the disk before it takes the old one's name.
  int error = 0;
  if (::fsync(file_.get()) != 0) error = errno;
  if (::close(file_.release()) != 0 && error == 0) error = errno;
  if (error == 0 && ::renameat(folder_.get(), temporary_.c_str(), folder_.get(), name_.c_str()) != 0) error = errno;
  if (error != 0) {
    discard();
    fail(FileAccessError::Reason::System, error);
  }
  temporary_.clear();
  // The new name itself lasts once the folder is on the disk too.
  ::fsync(folder_.get());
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
