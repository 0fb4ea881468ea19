#include <gtest/gtest.h>
#include <cstdint>

#include "Protocol/Errors.h"
#include "Records/Records.h"

using namespace clipvane;

namespace {

// Returns the message of a DecodingFailure, or "" when the text decodes. No expected message is
// empty, so a text that is wrongly accepted fails its comparison; an exception of another type
// passes through and fails the test.
std::string decodeError(const std::string& text) {
  try {
    decodeScreenshotRequest(text);
  } catch (const DecodingFailure& f) {
    return f.what();
  }
  return "";
}

TEST(ScreenshotRequestRecord, Decoding) {
  // The display id is the largest 32-bit unsigned value. Repeated window ids are kept as given,
  // and the unknown key "id" is ignored.
  auto r = decodeScreenshotRequest(R"({"displayId":4294967295,"outputPath":"/a.png","excludePid":-1,"includeWindows":[5,5],"id":"extra"})");
  EXPECT_EQ(r.displayId, 4294967295u);
  EXPECT_EQ(r.excludePid, -1);
  EXPECT_EQ(r.includeWindows, (std::vector<std::uint32_t>{5, 5}));
  // A number counts as an integer by its value, not its spelling: 1.0 is taken as 1 and 1e2 as
  // 100, while 1.5 in the cases below is refused.
  EXPECT_EQ(decodeScreenshotRequest(R"({"displayId":1.0,"outputPath":"/a","excludePid":1e2,"includeWindows":[]})").excludePid, 100);

  struct Case {
    const char* text;
    const char* message;
  };
  // A null field is reported as missing, not as having a wrong type. The range cases lie one past
  // the limit: 4294967296 for the unsigned id and 2147483648 for the signed process id. A bad
  // array element is named with its zero-based index.
  const Case cases[] = {
      {R"({"displayId":1,"outputPath":"/a","excludePid":1})", "数据缺少字段“includeWindows”。"},
      {R"({"displayId":null,"outputPath":"/a","excludePid":1,"includeWindows":[]})", "数据缺少字段“displayId”。"},
      {R"({"displayId":-1,"outputPath":"/a","excludePid":1,"includeWindows":[]})", "字段“displayId”的类型或取值无效。"},
      {R"({"displayId":4294967296,"outputPath":"/a","excludePid":1,"includeWindows":[]})", "字段“displayId”的类型或取值无效。"},
      {R"({"displayId":1.5,"outputPath":"/a","excludePid":1,"includeWindows":[]})", "字段“displayId”的类型或取值无效。"},
      {R"({"displayId":"1","outputPath":"/a","excludePid":1,"includeWindows":[]})", "字段“displayId”的类型或取值无效。"},
      {R"({"displayId":1,"outputPath":"/a","excludePid":2147483648,"includeWindows":[]})", "字段“excludePid”的类型或取值无效。"},
      {R"({"displayId":1,"outputPath":7,"excludePid":1,"includeWindows":[]})", "字段“outputPath”的类型或取值无效。"},
      {R"({"displayId":1,"outputPath":"/a","excludePid":1,"includeWindows":[1,-2]})", "字段“includeWindows[1]”的类型或取值无效。"},
      {R"({"displayId":1,"outputPath":"/a","excludePid":1,"includeWindows":{}})", "字段“includeWindows”的类型或取值无效。"},
      {"", "数据不是有效的 JSON。"},
      {"{", "数据不是有效的 JSON。"},
      {"[1]", "数据不是 JSON 对象。"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeError(c.text), c.message) << c.text;
}

TEST(ScreenshotRequestRecord, Validity) {
  ScreenshotRequest ok{1, "/tmp/a.png", 0, {}};
  EXPECT_TRUE(isValid(ok));
  auto with = [&](auto change) {
    auto r = ok;
    change(r);
    return isValid(r);
  };
  // The request names the host's process or none; "--exclude-pid -1" has its own rule.
  EXPECT_FALSE(with([](auto& r) { r.excludePid = -1; }));
  EXPECT_FALSE(with([](auto& r) { r.excludePid = INT32_MIN; }));
  EXPECT_TRUE(with([](auto& r) { r.excludePid = 0; }));
  EXPECT_FALSE(with([](auto& r) { r.outputPath = "tmp/a.png"; }));
  EXPECT_FALSE(with([](auto& r) { r.outputPath = std::string("/d/nul\0.png", 11); }));
  EXPECT_FALSE(with([](auto& r) { r.outputPath = ""; }));
  EXPECT_TRUE(with([](auto& r) { r.includeWindows.assign(12, 3); }));
  EXPECT_FALSE(with([](auto& r) { r.includeWindows.assign(13, 3); }));
  EXPECT_FALSE(with([](auto& r) { r.includeWindows = {5, 0}; }));
  try {
    requireValid(ScreenshotRequest{1, "x", 0, {}});
    FAIL();
  } catch (const CaptureFailure& f) {
    EXPECT_EQ(f.message(), "截屏参数无效");
  }
}

const char* kConfig =
    R"({"displayId":1,"region":{"x":0,"y":0,"width":100.5,"height":50},"outputWidth":1920,"outputHeight":1080,)"
    R"("outputPath":"/tmp/m.mp4","microphone":"none","excludePid":3,"fps":30})";

TEST(RecordingConfigRecord, DecodingAndValidity) {
  auto c = decodeRecordingConfig(kConfig);
  EXPECT_EQ(c.region.width, 100.5);
  EXPECT_EQ(c.outputWidth, 1920);
  EXPECT_TRUE(isValid(c));
  auto with = [&](auto change) {
    auto r = c;
    change(r);
    return isValid(r);
  };
  EXPECT_FALSE(with([](auto& r) { r.outputPath = std::string("/d/nul\0.mp4", 11); }));
  EXPECT_FALSE(with([](auto& r) { r.fps = 60; }));
  EXPECT_FALSE(with([](auto& r) { r.fps = 29; }));
  EXPECT_FALSE(with([](auto& r) { r.outputWidth = 1281; }));
  EXPECT_FALSE(with([](auto& r) { r.outputWidth = 7682; }));
  EXPECT_FALSE(with([](auto& r) { r.outputWidth = 0; }));
  EXPECT_FALSE(with([](auto& r) { r.outputHeight = 1; }));
  EXPECT_TRUE(with([](auto& r) { r.outputWidth = 7680; r.outputHeight = 4320; }));
  EXPECT_TRUE(with([](auto& r) { r.outputWidth = 7680; r.outputHeight = 2; }));
  // No H.264 level takes more than 139,264 macroblocks; a partial one counts whole.
  EXPECT_TRUE(with([](auto& r) { r.outputWidth = 7680; r.outputHeight = 4640; }));   // 480 x 290
  // 7680 / 16 = 480 columns and 4642 / 16 = 290.125, counted as 291 rows: 139,680 macroblocks,
  // over the limit. The line above gives 480 x 290 = 139,200 and fits.
  EXPECT_FALSE(with([](auto& r) { r.outputWidth = 7680; r.outputHeight = 4642; }));  // 480 x 291
  EXPECT_FALSE(with([](auto& r) { r.outputWidth = 7680; r.outputHeight = 7680; }));
  EXPECT_FALSE(with([](auto& r) { r.region.width = 0; }));
  EXPECT_FALSE(with([](auto& r) { r.region.x = INFINITY; }));

  std::string fractional = kConfig;
  fractional.replace(fractional.find("1920"), 4, "1920.5");
  EXPECT_THROW(decodeRecordingConfig(fractional), DecodingFailure);
  std::string noRegionKey = kConfig;
  // Cuts out the six characters of "x":0, so the region itself stays present; the message must
  // then give the nested path, not just the outer field.
  noRegionKey.replace(noRegionKey.find("\"x\":0,"), 6, "");
  try {
    decodeRecordingConfig(noRegionKey);
    FAIL();
  } catch (const DecodingFailure& f) {
    EXPECT_STREQ(f.what(), "数据缺少字段“region.x”。");
  }
}

}  // namespace
