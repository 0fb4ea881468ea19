/*
 * Checks the lookup of command-line arguments and the conversion of their text to numbers.
 * Arguments finds a name by exact match and hands back the argument after it, or throws
 * CaptureFailure when there is none. The parse functions return an empty optional for text they do
 * not accept as a whole, and are tested apart from the lookup.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "FrontEnd/Options.h"
#include "Protocol/Errors.h"

using namespace clipvane;

TEST(Options, ValueLookup) {
  Arguments args({"screenshot", "--display", "1", "--display", "2", "--a", "--b", "--last"});
  EXPECT_EQ(args.value("--display"), "1");  // first occurrence wins
  EXPECT_EQ(args.value("--a"), "--b");      // whatever follows
  EXPECT_EQ(args.value("screenshot"), "--display");
  // A name at the very end has no value after it and fails with the same message as a name that is
  // absent.
  for (const char* name : {"--last", "--missing"}) {
    try {
      args.value(name);
      FAIL() << name;
    } catch (const CaptureFailure& f) {
      EXPECT_EQ(f.message(), std::string("缺少参数 ") + name);
    }
  }
  EXPECT_TRUE(args.has("--b"));
  EXPECT_FALSE(args.has("--displa"));
}

TEST(Options, IntegerConversions) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> u32;
    std::optional<std::int32_t> i32;
    std::optional<std::int64_t> i64;
  };
  // A sign is allowed, and "-0" is even a valid unsigned 0, but "-1" is refused instead of
  // wrapping round. The lowest 32-bit value is written as -2147483647 - 1 because 2147483648 does
  // not fit an int.
  const Case cases[] = {
      {"0", 0u, 0, 0},
      {"+7", 7u, 7, 7},
      {"-1", std::nullopt, -1, -1},
      {"-0", 0u, 0, 0},
      {"4294967295", 4294967295u, std::nullopt, 4294967295LL},
      {"4294967296", std::nullopt, std::nullopt, 4294967296LL},
      {"2147483647", 2147483647u, 2147483647, 2147483647},
      {"-2147483648", std::nullopt, -2147483647 - 1, -2147483648LL},
      {"-2147483649", std::nullopt, std::nullopt, -2147483649LL},
      {"9223372036854775807", std::nullopt, std::nullopt, INT64_MAX},
      {"9223372036854775808", std::nullopt, std::nullopt, std::nullopt},
      {"-9223372036854775808", std::nullopt, std::nullopt, INT64_MIN},
      {"99999999999999999999999999", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt, std::nullopt},
      {"１", std::nullopt, std::nullopt, std::nullopt},  // full-width digit
      {"--exclude-pid", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseUInt32(c.text), c.u32) << c.text;
    EXPECT_EQ(parseInt32(c.text), c.i32) << c.text;
    EXPECT_EQ(parseInt64(c.text), c.i64) << c.text;
  }
}

// Accepts more than the integer parsers do: "0x10" is 16 here but refused there. Infinities and
// NaN are valid results too, so a caller that needs a finite number has to test for it.
TEST(Options, FloatingPointConversion) {
  EXPECT_EQ(parseDouble("79.9"), 79.9);
  EXPECT_EQ(parseDouble("-1e3"), -1000.0);
  EXPECT_EQ(parseDouble("0x10"), 16.0);
  EXPECT_TRUE(std::isinf(*parseDouble("inf")));
  EXPECT_TRUE(std::isinf(*parseDouble("-Infinity")));
  EXPECT_TRUE(std::isnan(*parseDouble("nan")));
  // The whole text must be the number. Leading blanks are refused as well, although strtod would
  // skip them.
  for (const char* bad : {"", " 1", "\t1", "1 ", "1x", "x", "1,5", "--x"}) EXPECT_FALSE(parseDouble(bad)) << bad;
  // The explicit length keeps the NUL in the string; read as a C string it would look like a plain
  // "1".
  EXPECT_FALSE(parseDouble(std::string("1\0", 2)));
}
