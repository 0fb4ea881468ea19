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

// A file that replaces whatever regular file is at `path` only once it is whole: the
// bytes go to a fresh file beside it (same folder, so the rename is atomic), which
// `commit` flushes to the disk and renames over the path. Until then, and when
// anything fails, the old file is untouched and the fresh one is removed with its
// owner. The path's entry itself is replaced, so a symbolic link there is replaced
// as a link and its target is never written; a folder on the way may be a link.
// Anything else at the path (a FIFO, a device, a folder) is refused untouched
// (NotRegular or Folder). A file that was there keeps its permissions; a new one
// gets `mode` less the umask. Throws FileAccessError.
class ReplacementFile {
 public:
  explicit ReplacementFile(const std::string& path, unsigned mode = 0644);
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  ~ReplacementFile();
  // Where to write.
  int get() const { return file_.get(); }
  // Flushes, closes and renames the file into place. Throws FileAccessError (the old
  // file is then still there).
  void commit();

 private:
  void discard();
  FileDescriptor folder_;
  FileDescriptor file_;
  std::string name_;
  std::string temporary_;
};

// Reads from `fd` until its end or until `limit` bytes are in. Throws FileAccessError.
std::vector<std::uint8_t> readUpTo(int fd, std::uint64_t limit);

// The whole regular file at `path`; TooLarge when it holds more than `maxBytes`.
// Throws FileAccessError.
std::vector<std::uint8_t> readRegularFile(const std::string& path, std::uint64_t maxBytes,
                                          FinalLink link = FinalLink::Follow);

}  // namespace clipvane::platform::linux_impl
