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
  // Hard links to the file, itself counted.
  std::uint64_t links = 1;
};

// A folder held open since it was made: what is taken out of it is found through
// that hold, so a folder renamed and replaced (by a link to another one) meanwhile
// hands over nothing and receives nothing.
class StackFolder {
 public:
  virtual ~StackFolder() = default;
  // Copies the entry `name` of this folder to the new entry `copyName` beside it.
  // Only a regular file is copied, not a link, one with no other hard link (which
  // could be any file of the same user's), of at most `maxBytes`. On failure nothing
  // is left under `copyName`.
  virtual std::optional<platform::ErrorInfo> copyEntry(const std::string& name, const std::string& copyName,
                                                       std::uint64_t maxBytes) = 0;
};

// The entry of a drop folder that records its owner; never a file of the drop.
inline constexpr const char* kDropFolderOwnerName = ".clipvane-owner";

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
  // The folder at `path` (not through a final link), held open; null when it cannot
  // be opened.
  virtual std::shared_ptr<StackFolder> openFolder(const std::string& path) = 0;
  // Writes `bytes` as the new file `path` in one piece: readers never see a part of
  // it, and nothing is left behind on failure.
  virtual std::optional<platform::ErrorInfo> writeFileAtomically(const std::string& path,
                                                                 const std::vector<std::uint8_t>& bytes) = 0;
  // Drop folders: the process that made one is recorded in it (under
  // kDropFolderOwnerName), so that a later process can tell a folder whose owner
  // ended without cleaning up. True for a folder at `path` (not a link) of this
  // user's, with exactly the permissions `mode`, whose recorded owner is no live
  // process (or, without a record, that is older than `unrecordedAge` seconds).
  virtual std::optional<platform::ErrorInfo> recordOwner(const std::string& folder) = 0;
  virtual bool abandonedFolder(const std::string& path, unsigned int mode, double unrecordedAge) = 0;
  // Bytes from the kernel's random source, for the names of temporary entries that
  // others in a shared folder must not guess.
  virtual void fillRandom(std::uint8_t* bytes, std::size_t count) = 0;
  // The names in a folder; empty when it cannot be read.
  virtual std::vector<std::string> namesIn(const std::string& folder) = 0;

  // The path with every symbolic link resolved; empty when it names nothing.
  virtual std::optional<std::string> resolvingSymlinks(const std::string& path) = 0;
};

}  // namespace clipvane::stack
