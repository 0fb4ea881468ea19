#pragma once
#include <string>
#include <vector>

#include "Platform/Platform.h"

namespace clipvane {

// Runs one command and returns the exit status: 0 after a normal end, 1 after the
// error event of a failed command. Never throws.
int captureMain(const std::vector<std::string>& arguments, platform::Platform& platform);

// True when the command these arguments name uses the picture, inference or movie
// facilities, which the entry point then loads before `captureMain`.
bool commandNeedsFacilities(const std::vector<std::string>& arguments);

}  // namespace clipvane
