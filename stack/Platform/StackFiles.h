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
};

}  // namespace clipvane::stack
