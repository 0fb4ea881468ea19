#pragma once
// The foreground cut-out: every subject the platform's subject detector finds keeps
// its pixels, everything else becomes transparent, at the input's own size.
#include <string>

#include "Platform/Platform.h"

namespace clipvane {

inline constexpr const char* kCutoutErrorDomain = "VantrixCutout";

// Writes the PNG at `output`; throws on failure (domain "VantrixCutout", or the
// detector's own error unchanged).
void extractForeground(platform::Platform& platform, const std::string& input, const std::string& output);

}  // namespace clipvane
