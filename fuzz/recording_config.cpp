// A recording configuration file: strict decoding, then the validity rules.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "FuzzInput.h"
#include "Protocol/Errors.h"
#include "Records/Records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace clipvane;
  RecordingConfig config;
  try {
    config = decodeRecordingConfig(fuzz::text(data, size));
  } catch (const CaptureFailure&) {
    return 0;
  }
  if (isValid(config)) {
    const Region& r = config.region;
    if (config.fps != 30 || config.outputWidth < 2 || config.outputWidth > 7680 || config.outputWidth % 2 ||
        config.outputHeight < 2 || config.outputHeight > 7680 || config.outputHeight % 2 ||
        !std::isfinite(r.x) || !std::isfinite(r.y) || !(r.width > 0) || !(r.height > 0) ||
        !std::isfinite(r.width) || !std::isfinite(r.height) || config.outputPath.find('\0') != std::string::npos)
      std::abort();
  }
  return 0;
}
