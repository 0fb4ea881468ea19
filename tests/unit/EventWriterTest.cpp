#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "Protocol/Errors.h"
#include "Protocol/Events.h"
#include "fakes/DescriptorOutput.h"

using clipvane::Json;
using clipvane::serializeJson;

namespace {

struct WriterCase {
  const char* name;
  Json value;
  const char* expected;  // nullptr: the event is dropped
};

TEST(EventWriter, WritesTheLineFormat) {
  // 0xC3 opens a two-byte UTF-8 sequence, and here nothing follows it.
  const std::string invalidUtf8 = std::string("a\xC3", 2);
  // Keys come out sorted at each depth, and slashes are escaped in keys as well as values. A whole
  // double loses its fraction, so 6.0 is written as 6. One bad value, even deep in an array, drops
  // the whole event. The bytes ED A0 80 would encode U+D800, a surrogate, which UTF-8 does not
  // allow.
  std::vector<WriterCase> cases = {
      {"sorted keys", Json{{"type", "x"}, {"b", 1}, {"a", true}}, R"({"a":true,"b":1,"type":"x"})"},
      {"nested sorted", Json{{"z", Json{{"b", 2}, {"a", Json::array({Json{{"y", 1}, {"x", 0}}})}}}},
       R"({"z":{"a":[{"x":0,"y":1}],"b":2}})"},
      {"slashes escaped", Json{{"path", "/tmp/a b/c.png"}, {"a/b", false}},
       R"({"a\/b":false,"path":"\/tmp\/a b\/c.png"})"},
      {"raw utf-8", Json{{"message", "截图保存失败。"}}, "{\"message\":\"截图保存失败。\"}"},
      {"control characters", Json{{"s", std::string("\"\\\b\f\n\r\t\x01\x1f", 9)}},
       R"({"s":"\"\\\b\f\n\r\t\u0001\u001f"})"},
      {"int64 limits", Json{{"max", std::numeric_limits<std::int64_t>::max()}, {"min", std::numeric_limits<std::int64_t>::min()}},
       R"({"max":9223372036854775807,"min":-9223372036854775808})"},
      {"uint64 max", Json{{"u", std::numeric_limits<std::uint64_t>::max()}}, R"({"u":18446744073709551615})"},
      {"doubles round-trip", Json::array({0.1, 6.0, 1.5e-7, 123456.789, 1e21}), "[0.1,6,1.5e-07,123456.789,1e+21]"},
      {"negative zero", Json::array({-0.0}), "[-0]"},
      {"empty containers", Json{{"a", Json::array()}, {"o", Json::object()}}, R"({"a":[],"o":{}})"},
      {"not a number dropped", Json{{"v", std::nan("")}}, nullptr},
      {"infinity dropped", Json{{"v", Json::array({1, INFINITY})}}, nullptr},
      {"invalid utf-8 dropped", Json{{"v", invalidUtf8}}, nullptr},
      {"invalid utf-8 key dropped", Json{{invalidUtf8, 1}}, nullptr},
      {"surrogate dropped", Json{{"v", std::string("\xED\xA0\x80")}}, nullptr},
  };
  for (const auto& c : cases) {
    auto out = serializeJson(c.value);
    if (c.expected == nullptr) {
      EXPECT_FALSE(out.has_value()) << c.name;
    } else {
      // An assertion that ends the test, because the next line dereferences the optional.
      ASSERT_TRUE(out.has_value()) << c.name;
      EXPECT_EQ(*out, c.expected) << c.name;
    }
  }
}

// Compares with ==, not a tolerance: the text must carry enough digits to give back the same
// double, from the smallest subnormal, 5e-324, to the largest finite value.
TEST(EventWriter, DoublesReadBackExactly) {
  for (double d : {0.1, 1.0 / 3.0, 2.0 / 30.0, 1e-300, 5e-324, 1.7976931348623157e308, 1000.0 * 0.0333}) {
    auto text = clipvane::formatDouble(d);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
  }
}

// Captures what emit writes through a pipe.
struct Captured {
  int fds[2];
  Captured() {
    EXPECT_EQ(pipe(fds), 0);
    clipvane::setEventOutput(clipvane::fakes::descriptorOutput(fds[1]));
  }
  // The write end is closed before the loop because read returns 0 only when no writer is left.
  // Nothing drains the pipe until this call, so a test using Captured may emit only what fits in
  // the pipe's buffer.
  std::string finish() {
    clipvane::setEventOutput(nullptr);
    close(fds[1]);
    std::string all;
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) all.append(buf, n);
    close(fds[0]);
    return all;
  }
};

// The second event holds a NaN and leaves no trace, not even an empty line.
TEST(EventWriter, EmitWritesOneLineAndDropsTheUnwritable) {
  Captured cap;
  clipvane::emit(Json{{"type", "x"}, {"b", 1}, {"a", true}});
  clipvane::emit(Json{{"type", "bad"}, {"v", NAN}});
  EXPECT_EQ(cap.finish(), "{\"a\":true,\"b\":1,\"type\":\"x\"}\n");
}

TEST(EventWriter, ConcurrentEmittersNeverInterleave) {
  // Large events make partial writes and interleaving visible if the lock is missing.
  std::string big(20000, 'x');
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  clipvane::setEventOutput(clipvane::fakes::descriptorOutput(fds[1]));
  std::string all;
  // Has to run alongside the emitters: 1600 events of over 20,000 bytes come to more than 32 MB,
  // far beyond what a pipe holds, and a write to a full pipe blocks.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) all.append(buf, n);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) clipvane::emit(Json{{"type", "t"}, {"thread", t}, {"i", i}, {"pad", big}});
    });
  // The order matters: emitters finish, the write end closes, and only then can the reader see the
  // end of input and be joined. Joining it before the close would hang. The main thread may look
  // at the text only after that join.
  for (auto& th : threads) th.join();
  clipvane::setEventOutput(nullptr);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  std::set<std::pair<int, int>> seen;
  std::size_t start = 0, lines = 0;
  while (start < all.size()) {
    auto end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    // Two events mixed into one line would not parse, and the exception fails the test.
    auto line = Json::parse(all.substr(start, end - start));
    seen.insert({line["thread"].get<int>(), line["i"].get<int>()});
    ++lines;
    start = end + 1;
  }
  // 8 threads × 200 events make 1600 lines. With as many distinct (thread, i) pairs, no event was
  // lost or written twice.
  EXPECT_EQ(lines, 1600u);
  EXPECT_EQ(seen.size(), 1600u);
}

TEST(ErrorEvent, PermissionRuleAndMessages) {
  using clipvane::errorEvent;
  auto ev = [](auto error) { return *serializeJson(errorEvent(std::make_exception_ptr(error))); };
  const std::string permission =
      R"({"code":"SCREEN_PERMISSION_REQUIRED","message":"请允许「Clipvane」捕捉屏幕，并在授权后重新打开应用。","type":"error"})";
  EXPECT_EQ(ev(clipvane::CaptureFailure("截图保存失败。")), R"({"message":"截图保存失败。","type":"error"})");
  EXPECT_EQ(ev(clipvane::screenPermissionRequired()), permission);
  EXPECT_EQ(ev(clipvane::platform::PlatformError("SCStreamErrorDomain", -3801, "用户拒绝")), permission);
  EXPECT_EQ(ev(clipvane::platform::PlatformError("SCStreamErrorDomain", -3802, "流失败")),
            R"({"message":"流失败","type":"error"})");
}

}  // namespace
