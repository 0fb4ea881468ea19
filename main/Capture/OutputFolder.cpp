#include "Capture/OutputFolder.h"

#include <filesystem>

namespace clipvane {
namespace {

// Comparing with std::errc matches system codes by meaning, so the texts do not depend on raw
// error numbers. Codes not listed fall back to the system's own message.
std::string reason(const std::error_code& code) {
  if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted) return "没有写入权限";
  if (code == std::errc::read_only_file_system) return "所在磁盘只读";
  if (code == std::errc::no_space_on_device) return "磁盘空间不足";
  if (code == std::errc::file_exists || code == std::errc::not_a_directory) return "路径中有同名的文件";
  if (code == std::errc::filename_too_long) return "路径过长";
  return code.message();
}

}  // namespace

platform::PlatformError outputFolderError(const std::string& folder, const std::error_code& code) {
  // The platform's file-error codes: 513 for a folder we may not write, 512 for the rest.
  bool refused = code == std::errc::permission_denied || code == std::errc::operation_not_permitted ||
                 code == std::errc::read_only_file_system;
  return platform::PlatformError(platform::kCocoaErrorDomain,
                                 refused ? platform::kCocoaFileWriteNoPermission : platform::kCocoaFileWriteUnknown,
                                 "无法创建文件夹“" + folder + "”：" + reason(code) + "。");
}

void createOutputFolder(const std::string& outputPath) {
  std::filesystem::path parent = std::filesystem::path(outputPath).parent_path();
  // "shot.png" has no parent and stops here, while "/a/b/shot.png" goes on with "/a/b".
  if (parent.empty()) return;
  std::error_code code;
  std::filesystem::create_directories(parent, code);
  if (code) throw outputFolderError(parent.string(), code);
}

}  // namespace clipvane
