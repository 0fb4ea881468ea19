/*
 * Looks up options in the raw argument list and converts their text to numbers. Integers pass
 * through decimal(), which checks the syntax in a wide type, and are then narrowed with a range
 * check; doubles go through strtod_l. The parsers return empty on bad text and leave the message
 * to the caller, whereas a missing option throws here.
 */
#include "FrontEnd/Options.h"

#include <clocale>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include "Protocol/Errors.h"

namespace clipvane {

// The first match decides, and the next word is taken as it stands, so "--x -5" yields "-5". A
// name in last place counts as missing.
std::string Arguments::value(const std::string& name) const {
  for (std::size_t i = 0; i < list_.size(); ++i) {
    if (list_[i] == name) {
      if (i + 1 < list_.size()) return list_[i + 1];
      break;
    }
  }
  throw CaptureFailure("缺少参数 " + name);
}

bool Arguments::has(const std::string& flag) const {
  for (const auto& a : list_)
    if (a == flag) return true;
  return false;
}

namespace {

// Reads [sign]digits into a wide magnitude; empty on any other character or overflow.
std::optional<std::pair<bool, unsigned __int128>> decimal(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Refuses an empty text and a lone sign.
  if (i == text.size()) return std::nullopt;
  unsigned __int128 magnitude = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the next multiplication by ten stays far below 128 bits. The
    // limit lies above every 64-bit value; the exact range is left to the callers.
    if (magnitude > (static_cast<unsigned __int128>(1) << 65)) return std::nullopt;
  }
  return std::make_pair(negative, magnitude);
}

template <class T>
std::optional<T> parseSigned(const std::string& text) {
  auto d = decimal(text);
  if (!d) return std::nullopt;
  auto [negative, magnitude] = *d;
  using Wide = __int128;
  // Negated while still wide: for "-2147483648" the magnitude does not fit a 32-bit signed
  // integer, but the negated value does.
  Wide v = negative ? -static_cast<Wide>(magnitude) : static_cast<Wide>(magnitude);
  if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(v);
}

}  // namespace

std::optional<std::uint32_t> parseUInt32(const std::string& text) {
  auto d = decimal(text);
  if (!d) return std::nullopt;
  auto [negative, magnitude] = *d;
  // The C conversion of an unsigned type accepts "-0" only as zero.
  if (negative && magnitude != 0) return std::nullopt;
  if (magnitude > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(magnitude);
}

std::optional<std::int32_t> parseInt32(const std::string& text) { return parseSigned<std::int32_t>(text); }
std::optional<std::int64_t> parseInt64(const std::string& text) { return parseSigned<std::int64_t>(text); }

std::optional<double> parseDouble(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // strtod_l would skip leading white space, so it is refused beforehand.
  unsigned char first = static_cast<unsigned char>(text[0]);
  if (first == '\0' || first == ' ' || (first >= '\t' && first <= '\r')) return std::nullopt;
  // c_str() would appear to end at an embedded zero, hiding the characters after it.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  // A fixed "C" locale keeps the point as decimal separator whatever the process locale is; it is
  // created once and reused.
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  char* end = nullptr;
  double v = strtod_l(text.c_str(), &end, cLocale);
  // The whole text must be consumed, so "12px" fails. A value too large, such as "1e999", comes
  // back as infinity and not as empty, so callers must test for finite values.
  if (end == text.c_str() || *end != '\0') return std::nullopt;
  return v;
}

}  // namespace clipvane
