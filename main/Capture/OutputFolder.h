#pragma once
// The folder every written file (screenshot, movie) goes into.
#include <string>
#include <system_error>

#include "Platform/Error.h"

namespace clipvane {

// Creates the folder that holds `outputPath`, with intermediate folders; an existing
// folder is fine, and a path without a folder needs none. A folder that cannot be
// made throws the platform's file error: "无法创建文件夹“<folder>”：<reason>。".
void createOutputFolder(const std::string& outputPath);

// The error for `folder` that could not be made because of `code`.
platform::PlatformError outputFolderError(const std::string& folder, const std::error_code& code);

}  // namespace clipvane
