#pragma once
// ×2 super-resolution of a picture with an image model, tile by tile.
#include <functional>
#include <string>

#include "Platform/Platform.h"
#include "Protocol/Errors.h"

namespace clipvane {

using platform::kSuperResolutionDomain;

// Receives the stage ("prepare", "inference") and a fraction from 0 to 1.
using ProgressReporter = std::function<void(const std::string& stage, double progress)>;

// Writes {"type":"super-resolution-progress","stage":…,"progress":…} as one line to
// the event output and flushes it. Keys stay in this order (the progress line is not
// an event of the sorted writer).
void srProgress(const std::string& stage, double progress);

// The model contract: "input" [1, 3, 256, 256] Float32 RGB planes in 0…1, "output"
// [1, 3, 512, 512] Float32 or Float64. Writes a PNG of twice the size of `input` to
// `output`, compiling `modelPath` into the cache at `compiledPath` when needed.
// Throws CaptureFailure (its own, in kSuperResolutionDomain) or the runtime's
// platform::PlatformError unchanged.
void superResolve(platform::Platform& platform, const std::string& input, const std::string& output,
                  const std::string& modelPath, const std::string& compiledPath,
                  const ProgressReporter& progress = srProgress);

}  // namespace clipvane
