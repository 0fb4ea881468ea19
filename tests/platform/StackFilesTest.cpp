// The addon's POSIX files: the copy that fulfils a drag's file promise.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "stack/Platform/Linux/StackLinux.h"

namespace clipvane::stack::linux_impl {
namespace {

namespace fs = std::filesystem;

// Reads the whole file byte for byte. A file that can't be opened gives an empty string, which
// fails the comparisons below.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(StackFilesTest, ACopyIsWholeNeverReplacesAFileAndLeavesNothingOnFailure) {
  // The process id keeps runs at the same time apart; what an earlier run with the same id left
  // behind is removed first.
  const fs::path dir = fs::temp_directory_path() / ("clipvane-copy-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "folder");
  const std::string content(300'000, 'p');
  // The unnamed stream closes at the end of the statement, so the bytes are in the file before it
  // is copied.
  std::ofstream(dir / "a.png", std::ios::binary) << content;
  ::chmod((dir / "a.png").c_str(), 0640);
  auto files = makePosixFiles();

  // copyItem() returns an error or nothing, so false means success.
  EXPECT_FALSE(files->copyItem((dir / "a.png").string(), (dir / "b.png").string()));
  EXPECT_EQ(read(dir / "b.png"), content);
  EXPECT_EQ(fs::status(dir / "b.png").permissions() & fs::perms::all, fs::perms(0640)) << "the mode goes along";

  std::ofstream(dir / "kept.png") << "kept";
  auto exists = files->copyItem((dir / "a.png").string(), (dir / "kept.png").string());
  ASSERT_TRUE(exists);
  EXPECT_EQ(exists->code, EEXIST);
  EXPECT_EQ(read(dir / "kept.png"), "kept");

  // The link points to a file that doesn't exist. Opening it in the ordinary way to create a file
  // would make target.png.
  fs::create_symlink(dir / "target.png", dir / "link.png");
  EXPECT_TRUE(files->copyItem((dir / "a.png").string(), (dir / "link.png").string()));
  EXPECT_FALSE(fs::exists(dir / "target.png")) << "nothing is written through a link";

  auto folder = files->copyItem((dir / "folder").string(), (dir / "c.png").string());
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->code, EINVAL);
  // A refused source must not leave an empty destination behind.
  EXPECT_FALSE(fs::exists(dir / "c.png"));

  auto nowhere = files->copyItem((dir / "a.png").string(), (dir / "missing" / "a.png").string());
  ASSERT_TRUE(nowhere);
  // The destination's folder is missing, not the source.
  EXPECT_EQ(nowhere->code, ENOENT);
  EXPECT_FALSE(nowhere->description.empty());
  EXPECT_TRUE(files->fileExists((dir / "a.png").string()));
  EXPECT_FALSE(files->fileExists((dir / "link.png").string())) << "a dangling link names no file";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace clipvane::stack::linux_impl
