#pragma once
// The files that the tools and the addon read and write by path are regular files.
// Every open here is non-blocking and checked on the open descriptor, so that a FIFO,
// a device, a socket or a folder named as a picture, a configuration or a result
// fails at once instead of waiting for a peer that never comes, and a path swapped
// after a check cannot hand over anything else.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace clipvane::platform::linux_impl {

// Why a path could not be used. `error` is the errno value of a failed call (zero for
// the other reasons).
class FileAccessError : public std::runtime_error {
 public:
  enum class Reason { System, NotRegular, Folder, TooLarge };
  FileAccessError(Reason reason, int error);
  Reason reason;
  int error;
};

// An open descriptor, closed with its owner.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

enum class FinalLink { Follow, Refuse };

// The regular file at `path`, opened for reading. Throws FileAccessError.
FileDescriptor openRegularInput(const std::string& path, FinalLink link = FinalLink::Follow);

// The file at `path` opened for writing from its start: created with `mode` when
// nothing is there, emptied when it is a regular file. Anything else at the path is
// refused untouched (NotRegular or Folder). Throws FileAccessError.
FileDescriptor openRegularOutput(const std::string& path, unsigned mode = 0644);

// Reads from `fd` until its end or until `limit` bytes are in. Throws FileAccessError.
std::vector<std::uint8_t> readUpTo(int fd, std::uint64_t limit);

// The whole regular file at `path`; TooLarge when it holds more than `maxBytes`.
// Throws FileAccessError.
std::vector<std::uint8_t> readRegularFile(const std::string& path, std::uint64_t maxBytes,
                                          FinalLink link = FinalLink::Follow);

}  // namespace clipvane::platform::linux_impl
