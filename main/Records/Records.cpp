#include "Records/Records.h"

#include <cmath>
#include <limits>

#include "Protocol/Errors.h"
#include "Protocol/Json.h"

namespace clipvane {
namespace {

[[noreturn]] void missing(const std::string& key) {
  throw DecodingFailure("数据缺少字段“" + key + "”。");
}
// Must stay noreturn: integer() ends in this call on the path where it has no value to return.
[[noreturn]] void mismatch(const std::string& key) {
  throw DecodingFailure("字段“" + key + "”的类型或取值无效。");
}

// Translates the JSON library's exception, so malformed text fails with the same type as a bad
// field.
Json parse(const std::string& utf8) {
  try {
    return Json::parse(utf8);
  } catch (const Json::exception&) {
    throw DecodingFailure("数据不是有效的 JSON。");
  }
}

// Looks up `key` but reports `path`, which carries the nesting, as in "region.x". An explicit null
// counts as absent. The result refers into `object`, which must outlive it.
const Json& field(const Json& object, const std::string& key, const std::string& path) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) missing(path);
  return *it;
}

const Json& objectAt(const Json& value, const std::string& path) {
  if (!value.is_object()) {
    if (path.empty()) throw DecodingFailure("数据不是 JSON 对象。");
    mismatch(path);
  }
  return value;
}

template <class T>
T integer(const Json& object, const std::string& key, const std::string& path) {
  const Json& v = field(object, key, path);
  // Tested before is_number_integer(), which is also true for unsigned values: reading a huge
  // unsigned number as int64 would wrap. For a uint32 field, 4294967296 exceeds the maximum
  // 4294967295 and is refused.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) mismatch(path);
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) mismatch(path);
    // The `i >= 0` guard matters: a negative such as -1 cast to uint64 becomes enormous and would
    // be refused even for a signed field.
    if (i >= 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      mismatch(path);
    return static_cast<T>(i);
  }
  if (v.is_number_float()) {
    // An integral value written with a fraction or exponent ("5.0", "1e2") is still an integer.
    double d = v.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d) mismatch(path);
    // Compare in long double so that the type's limits are exact.
    long double ld = d;
    if (ld < static_cast<long double>(std::numeric_limits<T>::min()) ||
        ld > static_cast<long double>(std::numeric_limits<T>::max()))
      mismatch(path);
    return static_cast<T>(d);
  }
  mismatch(path);
}

// Integers are accepted too, so 10 reads as 10.0. Range is left to isValid.
double number(const Json& object, const std::string& key, const std::string& path) {
  const Json& v = field(object, key, path);
  if (!v.is_number()) mismatch(path);
  return v.get<double>();
}

std::string text(const Json& object, const std::string& key, const std::string& path) {
  const Json& v = field(object, key, path);
  if (!v.is_string()) mismatch(path);
  return v.get<std::string>();
}

}  // namespace

ScreenshotRequest decodeScreenshotRequest(const std::string& utf8) {
  Json root = parse(utf8);
  const Json& o = objectAt(root, "");
  ScreenshotRequest r;
  r.displayId = integer<std::uint32_t>(o, "displayId", "displayId");
  r.outputPath = text(o, "outputPath", "outputPath");
  r.excludePid = integer<std::int32_t>(o, "excludePid", "excludePid");
  const Json& list = field(o, "includeWindows", "includeWindows");
  if (!list.is_array()) mismatch("includeWindows");
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Wrapping the element in a one-field object lets integer() check it like a named field. A bad
    // third element is reported as "includeWindows[2]".
    Json holder = Json::object({{"v", list[i]}});
    r.includeWindows.push_back(
        integer<std::uint32_t>(holder, "v", "includeWindows[" + std::to_string(i) + "]"));
  }
  return r;
}

RecordingConfig decodeRecordingConfig(const std::string& utf8) {
  Json root = parse(utf8);
  const Json& o = objectAt(root, "");
  RecordingConfig c;
  c.displayId = integer<std::uint32_t>(o, "displayId", "displayId");
  const Json& region = objectAt(field(o, "region", "region"), "region");
  c.region.x = number(region, "x", "region.x");
  c.region.y = number(region, "y", "region.y");
  c.region.width = number(region, "width", "region.width");
  c.region.height = number(region, "height", "region.height");
  c.outputWidth = integer<std::int64_t>(o, "outputWidth", "outputWidth");
  c.outputHeight = integer<std::int64_t>(o, "outputHeight", "outputHeight");
  c.outputPath = text(o, "outputPath", "outputPath");
  c.microphone = text(o, "microphone", "microphone");
  c.excludePid = integer<std::int32_t>(o, "excludePid", "excludePid");
  c.fps = integer<std::int64_t>(o, "fps", "fps");
  return c;
}

namespace {

// A path is handed to the system as a C string, which would end at a NUL: the file
// written would not be the one named.
bool holdsNul(const std::string& path) { return path.find('\0') != std::string::npos; }

}  // namespace

// An empty list is valid and duplicates pass; a zero identifier rejects the whole list.
bool isValidWindowList(const std::vector<std::uint32_t>& windows) {
  if (windows.size() > kMaxIncludedWindows) return false;
  for (auto w : windows)
    if (w == 0) return false;
  return true;
}

bool isValid(const ScreenshotRequest& r) {
  // The request names the host's process or none (0); the command line has its own
  // rule for its option.
  if (r.excludePid < 0) return false;
  if (r.outputPath.empty() || r.outputPath[0] != '/' || holdsNul(r.outputPath)) return false;
  return isValidWindowList(r.includeWindows);
}

bool isValid(const RecordingConfig& c) {
  if (c.fps != 30) return false;
  if (holdsNul(c.outputPath)) return false;
  // Sides must be even and within 2 to 7680, which also keeps the macroblock product below small.
  // Partial blocks round up: 1920 x 1080 gives 120 * 68 = 8160, while 7680 x 7680 gives 480 * 480
  // = 230400 and is refused.
  for (auto side : {c.outputWidth, c.outputHeight})
    if (side < 2 || side > 7680 || side % 2 != 0) return false;
  // No H.264 level holds a larger picture (level 6.2: 139,264 macroblocks of 16 x 16).
  if (((c.outputWidth + 15) / 16) * ((c.outputHeight + 15) / 16) > kMaxH264Macroblocks) return false;
  const Region& g = c.region;
  // Infinity would pass the size test below, and x and y have no other check. Negative positions
  // are allowed; whether the region fits the display needs the resolved display, as in
  // Recorder::restoreStream.
  if (!std::isfinite(g.x) || !std::isfinite(g.y) || !std::isfinite(g.width) || !std::isfinite(g.height))
    return false;
  return g.width > 0 && g.height > 0;
}

void requireValid(const ScreenshotRequest& r) {
  if (!isValid(r)) throw CaptureFailure(kInvalidScreenshotRequest);
}
void requireValid(const RecordingConfig& c) {
  if (!isValid(c)) throw CaptureFailure(kInvalidRecordingConfig);
}

}  // namespace clipvane
