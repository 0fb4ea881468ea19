#include "Platform/Linux/TextRecognition/TextUnicode.h"

#include <algorithm>
#include <vector>

namespace clipvane::platform::linux_impl {

std::u32string decodeUtf8(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start one. A
    // sequence cut off by the end of the string is skipped byte by byte.
    const int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + static_cast<std::size_t>(n) > s.size()) {
      ++i;  // a stray byte: skipped
      continue;
    }
    // Keeps the lead byte's payload bits. For E4 B8 AD that is 4, and the loop adds 0x38 and 0x2D,
    // six bits each, to reach 0x4E2D.
    char32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(n);
  }
  return out;
}

std::string encodeUtf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

bool isCjk(char32_t c) {
  // Wider than ideographs: kana, Hangul syllables, CJK punctuation and full-width forms count too,
  // so tidyText also drops a space between a character and a full-width comma.
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x3FFFF);
}

char32_t chinesePunctuation(char32_t c, char32_t previous) {
  if (!isCjk(previous)) return c;
  switch (c) {
    case U',': return U'，';
    case U';': return U'；';
    case U':': return U'：';
    case U'!': return U'！';
    case U'?': return U'？';
    default: return c;
  }
}

namespace {

// (traditional, simplified) pairs, sorted by the traditional character.
const std::vector<std::pair<char32_t, char32_t>>& traditionalPairs() {
  static const std::vector<std::pair<char32_t, char32_t>> forms = [] {
    const char8_t* text =
#include "Platform/Linux/TextRecognition/TraditionalForms.inc"
        ;
    const std::u8string utf8(text);
    const std::u32string decoded = decodeUtf8(std::string(utf8.begin(), utf8.end()));
    std::vector<std::pair<char32_t, char32_t>> pairs;
    for (std::size_t i = 0; i + 1 < decoded.size(); i += 2) pairs.emplace_back(decoded[i], decoded[i + 1]);
    std::sort(pairs.begin(), pairs.end());
    return pairs;
  }();
  return forms;
}

}  // namespace

char32_t simplifiedForm(char32_t c) {
  const auto& forms = traditionalPairs();
  const auto it = std::lower_bound(forms.begin(), forms.end(), std::pair<char32_t, char32_t>{c, 0});
  return it != forms.end() && it->first == c ? it->second : c;
}

bool isTraditionalForm(char32_t c) { return simplifiedForm(c) != c; }

namespace {

// Each simplified character's traditional forms, sorted by the simplified character.
const std::vector<std::u32string>& simplifiedForms() {
  static const std::vector<std::u32string> entries = [] {
    const char8_t* text =
#include "Platform/Linux/TextRecognition/SimplifiedForms.inc"
        ;
    const std::u8string utf8(text);
    const std::u32string decoded = decodeUtf8(std::string(utf8.begin(), utf8.end()));
    std::vector<std::u32string> list;
    for (std::size_t start = 0; start < decoded.size();) {
      std::size_t end = decoded.find(U' ', start);
      if (end == std::u32string::npos) end = decoded.size();
      if (end - start >= 2) list.push_back(decoded.substr(start, end - start));
      start = end + 1;
    }
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a[0] < b[0]; });
    return list;
  }();
  return entries;
}

}  // namespace

std::u32string traditionalForms(char32_t simplified) {
  const auto& entries = simplifiedForms();
  const auto it = std::lower_bound(entries.begin(), entries.end(), simplified,
                                   [](const std::u32string& e, char32_t c) { return e[0] < c; });
  return it != entries.end() && (*it)[0] == simplified ? it->substr(1) : std::u32string();
}

bool isSimplifiedOnly(char32_t c) {
  const std::u32string forms = traditionalForms(c);
  return !forms.empty() && forms.find(c) == std::u32string::npos;
}

}  // namespace clipvane::platform::linux_impl
