// A worker request line: strict decoding, then the validity rules. Decoding may fail
// only with its own error type, and a valid request keeps the rules it passed.
#include <cstdint>
#include <cstdlib>

#include "FuzzInput.h"
#include "Protocol/Errors.h"
#include "Records/Records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace clipvane;
  ScreenshotRequest request;
  try {
    request = decodeScreenshotRequest(fuzz::text(data, size));
  } catch (const CaptureFailure&) {
    return 0;
  }
  if (isValid(request)) {
    if (request.outputPath.empty() || request.outputPath[0] != '/' ||
        request.outputPath.find('\0') != std::string::npos || request.includeWindows.size() > 12)
      std::abort();
    for (auto window : request.includeWindows)
      if (window == 0) std::abort();
  }
  return 0;
}
