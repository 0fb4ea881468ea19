// File URIs of drag-and-drop: what a dragged file is offered as, and which places a
// target may name for a promised file (local ones only).
#include <gtest/gtest.h>
#include <unistd.h>

#include "stack/Platform/Linux/Drag/FileUri.h"

namespace clipvane::stack::linux_impl {
namespace {

// Letters, digits, "-", ".", "_", "~" and the slash stay as they are; other bytes become % and two
// upper-case hex digits. Encoding goes byte by byte, so ü, two bytes in UTF-8, gives %C3%BC.
TEST(FileUriTest, AFileIsOfferedPercentEncoded) {
  EXPECT_EQ(fileUri("/home/u/stack picture #1 (ü).png"), "file:///home/u/stack%20picture%20%231%20%28%C3%BC%29.png");
  EXPECT_EQ(fileUri("/a-b_c.~d/e.png"), "file:///a-b_c.~d/e.png");
}

TEST(FileUriTest, OnlyLocalPlacesAreWritten) {
  // Zeroed and passed one byte short, so the name ends in a NUL even if gethostname cuts it off
  // without one.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::string here = host;
  struct Case {
    std::string uri;
    std::optional<std::string> path;
  };
  // A host may be empty, localhost or this machine's own name. The explicit length 14 keeps the
  // trailing NUL, which a plain literal would lose. An encoded %00 is refused, since the decoded
  // path would end there for C functions.
  const Case cases[] = {
      {"file:///home/u/Desktop/a%20b.png", "/home/u/Desktop/a b.png"},
      {"file:///home/u/x.png\r\n", "/home/u/x.png"},
      {std::string("file:///x.png\0", 14), "/x.png"},
      {"file://localhost/tmp/x.png", "/tmp/x.png"},
      {"file://" + here + "/tmp/%C3%BC.png", "/tmp/ü.png"},
      {"file:/tmp/x.png", "/tmp/x.png"},
      {"file://elsewhere.example/tmp/x.png", std::nullopt},
      {"http://localhost/tmp/x.png", std::nullopt},
      {"/tmp/x.png", std::nullopt},
      {"file:relative/x.png", std::nullopt},
      {"file://localhost", std::nullopt},
      {"file:///tmp/x%2", std::nullopt},
      {"file:///tmp/x%zz.png", std::nullopt},
      {"file:///tmp/x%00.png", std::nullopt},
      {"file:///tmp/x.png?y", std::nullopt},
      {"file:///tmp/x.png#y", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(localPathOfFileUri(c.uri), c.path) << c.uri;
}

}  // namespace
}  // namespace clipvane::stack::linux_impl
