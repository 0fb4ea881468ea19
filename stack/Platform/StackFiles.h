#pragma once
// The file-system operations of the module. Any thread may call them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Error.h"

namespace clipvane::stack {

enum class FileKind { Regular, Directory, SymbolicLink, Other };

struct FileAttributes {
  FileKind kind = FileKind::Other;
  std::uint64_t size = 0;
};

class StackFiles {
 public:
  virtual ~StackFiles() = default;
  // Attributes of the path itself: a symbolic link is not followed. Empty when the
  // path names nothing or cannot be examined.
  virtual std::optional<FileAttributes> attributesOfItem(const std::string& path) = 0;
  // The whole content of a regular file, read in one piece. Reads at most
  // `maxBytes` + 1 bytes, so a caller can tell a file that grew past its limit.
  // Null when the file cannot be read (a symbolic link is not followed here either).
  virtual std::shared_ptr<const std::vector<std::uint8_t>> readFile(const std::string& path,
                                                                    std::uint64_t maxBytes) = 0;
  // True when both paths name one existing file, through symbolic or hard links too.
  virtual bool sameFile(const std::string& a, const std::string& b) = 0;
  // Deletes a file or a folder with everything in it; errors are ignored.
  virtual void removeItem(const std::string& path) = 0;
  // True when something exists at the path, a symbolic link followed.
  virtual bool fileExists(const std::string& path) = 0;
  // Copies the regular file `from` to the new file `to`; an existing `to` is never
  // replaced. On failure nothing is left at `to` and the error says why.
  virtual std::optional<platform::ErrorInfo> copyItem(const std::string& from, const std::string& to) = 0;

  // The folder for temporary files: $TMPDIR when it names an absolute path, else /tmp.
  virtual std::string temporaryDirectory() = 0;
  // Creates one folder (not its parents) with exactly these permission bits; fails
  // also when the path exists.
  virtual std::optional<platform::ErrorInfo> createDirectory(const std::string& path, unsigned int mode) = 0;
  // Writes `bytes` as the new file `path` in one piece: readers never see a part of
  // it, and nothing is left behind on failure.
  virtual std::optional<platform::ErrorInfo> writeFileAtomically(const std::string& path,
                                                                 const std::vector<std::uint8_t>& bytes) = 0;
  // The path with every symbolic link resolved; empty when it names nothing.
  virtual std::optional<std::string> resolvingSymlinks(const std::string& path) = 0;
};

}  // namespace clipvane::stack
