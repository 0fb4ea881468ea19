#pragma once
// The screenshot worker: announces itself, then answers one screenshot request per
// input line, in order, until the input ends.
#include <cstddef>

#include "Platform/Platform.h"
#include "Protocol/LineReader.h"
#include "Protocol/Events.h"

namespace clipvane {

inline constexpr std::size_t kMaxRequestLineBytes = 16384;
inline constexpr const char* kInvalidRequestLine = "截屏请求无效";

// `input` keeps at least kMaxRequestLineBytes + 1 bytes of a line.
void runWorkerLoop(platform::Platform& platform, LineReader& input, const EventSink& sink);

}  // namespace clipvane
