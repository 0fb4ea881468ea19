#pragma once
// Portrait restoration: the whole picture doubled by super-resolution with the
// background model, then every clear frontal face restored by the face model and
// blended into it. One PNG of twice the input's size.
#include <string>

#include "Platform/Platform.h"
#include "SuperResolution/SuperResolution.h"

namespace clipvane {

// The pipeline with the portrait error mapping: errors of the portrait and
// super-resolution domains pass unchanged, every other error becomes
// "本地人像修复失败，请重试或使用通用增强".
void restorePortrait(platform::Platform& platform, const std::string& input, const std::string& output,
                     const std::string& backgroundModel, const std::string& faceModel,
                     const ProgressReporter& progress = srProgress);

// The pipeline itself, errors unmapped.
void performPortraitRestoration(platform::Platform& platform, const std::string& input,
                                const std::string& output, const std::string& backgroundModel,
                                const std::string& faceModel, const ProgressReporter& progress = srProgress);

}  // namespace clipvane
