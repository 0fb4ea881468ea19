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

TEST(StackFilesTest, AHeldFolderHandsOverOnlyItsOwnPlainSingleLinkedFiles) {
  const fs::path dir = fs::temp_directory_path() / ("clipvane-held-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "drop");
  fs::create_directories(dir / "elsewhere");
  std::ofstream(dir / "secret") << "secret";
  std::ofstream(dir / "drop" / "pic.png") << "PNG";
  auto files = makePosixFiles();
  auto folder = files->openFolder((dir / "drop").string());
  ASSERT_TRUE(folder);
  EXPECT_FALSE(files->openFolder((dir / "missing").string()));

  EXPECT_FALSE(folder->copyEntry("pic.png", "received-1", 100));
  EXPECT_EQ(read(dir / "drop" / "received-1"), "PNG");
  auto big = folder->copyEntry("pic.png", "received-2", 2);
  ASSERT_TRUE(big);
  EXPECT_FALSE(fs::exists(dir / "drop" / "received-2"));

  fs::create_hard_link(dir / "secret", dir / "drop" / "hard");
  fs::create_symlink(dir / "secret", dir / "drop" / "soft");
  for (const char* name : {"hard", "soft", "../secret", "missing"}) {
    EXPECT_TRUE(folder->copyEntry(name, "received-3", 100)) << name;
    EXPECT_FALSE(fs::exists(dir / "drop" / "received-3")) << name;
  }

  // The folder renamed and replaced by a link to another: the held one still counts.
  fs::rename(dir / "drop", dir / "moved");
  fs::create_directory_symlink(dir / "elsewhere", dir / "drop");
  std::ofstream(dir / "elsewhere" / "late.png") << "late";
  EXPECT_TRUE(folder->copyEntry("late.png", "received-4", 100));
  EXPECT_FALSE(folder->copyEntry("pic.png", "received-5", 100));
  EXPECT_TRUE(fs::exists(dir / "moved" / "received-5"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "elsewhere"), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

TEST(StackFilesTest, AFolderIsAbandonedOnlyWhenOursWithItsModeAndItsOwnerGone) {
  const fs::path dir = fs::temp_directory_path() / ("clipvane-owned-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto files = makePosixFiles();
  auto make = [&](const char* name, unsigned mode) {
    const fs::path path = dir / name;
    EXPECT_FALSE(files->createDirectory(path.string(), mode));
    return path.string();
  };
  const std::string live = make("live", 0700);
  ASSERT_FALSE(files->recordOwner(live));
  EXPECT_FALSE(files->abandonedFolder(live, 0700, 120)) << "this process is alive";

  const std::string gone = make("gone", 0700);
  std::ofstream(fs::path(gone) / kDropFolderOwnerName) << "2147483646 5\n";
  EXPECT_TRUE(files->abandonedFolder(gone, 0700, 120));
  const std::string reused = make("reused", 0700);
  std::ofstream(fs::path(reused) / kDropFolderOwnerName) << ::getpid() << " 1\n";
  EXPECT_TRUE(files->abandonedFolder(reused, 0700, 120)) << "another process under the same number";

  const std::string open = make("open", 0755);
  std::ofstream(fs::path(open) / kDropFolderOwnerName) << "2147483646 5\n";
  EXPECT_FALSE(files->abandonedFolder(open, 0700, 120)) << "not of our mode";
  const std::string fresh = make("fresh", 0700);
  EXPECT_FALSE(files->abandonedFolder(fresh, 0700, 120)) << "no record yet: maybe in the making";
  EXPECT_TRUE(files->abandonedFolder(fresh, 0700, -1));
  fs::create_directory_symlink(gone, dir / "link");
  EXPECT_FALSE(files->abandonedFolder((dir / "link").string(), 0700, 120));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace clipvane::stack::linux_impl
