/*
 * Checks the wording of the errors reported when an output folder cannot be made, and the making
 * of that folder itself. The wording is tested from a table of error codes without touching the
 * disk. Folder creation runs on a real folder under the system's temporary directory, which is
 * emptied before use and removed at the end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Capture/OutputFolder.h"

namespace clipvane {
namespace {

namespace fs = std::filesystem;

TEST(OutputFolder, MessagesSayWhyInWords) {
  struct Case {
    std::errc code;
    // 513 goes with the three refusals to write, 512 with the other four causes.
    std::int64_t platformCode;
    const char* reason;
  };
  for (const auto& c : std::vector<Case>{{std::errc::permission_denied, 513, "没有写入权限"},
                                         {std::errc::operation_not_permitted, 513, "没有写入权限"},
                                         {std::errc::read_only_file_system, 513, "所在磁盘只读"},
                                         {std::errc::no_space_on_device, 512, "磁盘空间不足"},
                                         {std::errc::not_a_directory, 512, "路径中有同名的文件"},
                                         {std::errc::file_exists, 512, "路径中有同名的文件"},
                                         {std::errc::filename_too_long, 512, "路径过长"}}) {
    auto error = outputFolderError("/data/截图", std::make_error_code(c.code));
    EXPECT_EQ(error.info().domain, "NSCocoaErrorDomain");
    EXPECT_EQ(error.info().code, c.platformCode) << c.reason;
    EXPECT_EQ(error.info().description, std::string("无法创建文件夹“/data/截图”：") + c.reason + "。");
  }
}

TEST(OutputFolder, MakesIntermediateFoldersAndNamesTheOneInTheWay) {
  fs::path top = fs::temp_directory_path() / ("clipvane-folder-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  fs::remove_all(top);
  createOutputFolder((top / "a" / "b" / "take.mp4").string());
  EXPECT_TRUE(fs::is_directory(top / "a" / "b"));
  createOutputFolder((top / "a" / "b" / "again.png").string());  // an existing folder is fine
  createOutputFolder("relative.png");                             // no folder to make
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // next call.
  std::ofstream(top / "file") << "x";
  try {
    // The message must name the folder that was wanted, "file/sub", and not the file blocking it.
    createOutputFolder((top / "file" / "sub" / "x.png").string());
    ADD_FAILURE() << "a file in the way must fail";
  } catch (const platform::PlatformError& e) {
    EXPECT_EQ(e.info().description, "无法创建文件夹“" + (top / "file" / "sub").string() + "”：路径中有同名的文件。");
  }
  fs::remove_all(top);
}

}  // namespace
}  // namespace clipvane
