#pragma once
// The foreground cut-out: every subject found keeps its pixels, everything else becomes
// transparent, at the input's own size. A salient-object model says where the subject
// is; the platform's refinement settles its edges on the picture's own.
#include <string>

#include "Platform/Platform.h"

namespace clipvane {

using platform::kCutoutErrorDomain;

// Writes the PNG at `output`; throws on failure (CaptureFailure in kCutoutErrorDomain, or the
// refinement's own error unchanged). A subject model that is missing or damaged fails
// with the message of a missing part of the installation.
void extractForeground(platform::Platform& platform, const std::string& input, const std::string& output);

}  // namespace clipvane
