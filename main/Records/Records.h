#pragma once
// The JSON records the host hands the tool: screenshot requests (one per worker line)
// and the recording configuration (the file named by "--config").
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace clipvane {

struct Region {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct ScreenshotRequest {
  std::uint32_t displayId = 0;
  std::string outputPath;
  std::int32_t excludePid = 0;
  std::vector<std::uint32_t> includeWindows;
};

struct RecordingConfig {
  std::uint32_t displayId = 0;
  Region region;
  std::int64_t outputWidth = 0;
  std::int64_t outputHeight = 0;
  std::string outputPath;
  std::string microphone;
  std::int32_t excludePid = 0;
  std::int64_t fps = 0;
};

// Strict decoding: every key required, null counts as missing, integers must be
// integral and in range, unknown keys ignored. Throws decodingFailure() (a CaptureFailure) with a Chinese
// description naming the key.
ScreenshotRequest decodeScreenshotRequest(const std::string& utf8);
RecordingConfig decodeRecordingConfig(const std::string& utf8);

inline constexpr const char* kInvalidScreenshotRequest = "截屏参数无效";
inline constexpr const char* kInvalidRecordingConfig =
    "录制参数无效：输出尺寸必须是正偶数，帧率必须为30。";

// The largest movie picture any H.264 level allows, in 16 x 16 macroblocks.
inline constexpr std::int64_t kMaxH264Macroblocks = 139'264;

// Window numbers a screenshot keeps of the excluded application: at most this many,
// none of them 0 (duplicates merge). Shared by the command line and the worker.
inline constexpr std::size_t kMaxIncludedWindows = 12;
bool isValidWindowList(const std::vector<std::uint32_t>& windows);

bool isValid(const ScreenshotRequest& request);
bool isValid(const RecordingConfig& config);
// Throw CaptureFailure with the record's validity message.
void requireValid(const ScreenshotRequest& request);
void requireValid(const RecordingConfig& config);

}  // namespace clipvane
