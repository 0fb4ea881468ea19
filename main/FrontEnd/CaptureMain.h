#pragma once
#include <string>
#include <vector>

#include "Platform/Platform.h"

namespace clipvane {

// Runs one command and returns the exit status: 0 after a normal end, 1 after the
// error event of a failed command. Never throws.
int captureMain(const std::vector<std::string>& arguments, platform::Platform& platform);

// The heavy facilities a command uses, in groups that load apart: pictures
// (decoding, faces, masks, inference, text recognition) or movies.
enum class FacilityGroup { None, Pictures, Movies };

// The group the command these arguments name uses, which the entry point then loads
// before `captureMain`.
FacilityGroup commandFacilities(const std::vector<std::string>& arguments);

}  // namespace clipvane
