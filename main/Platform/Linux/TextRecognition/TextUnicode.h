#pragma once
// The little Unicode the text recogniser needs: UTF-8 both ways, Chinese characters,
// and which of them are traditional forms.
#include <string>

namespace clipvane::platform::linux_impl {

std::u32string decodeUtf8(const std::string& s);
std::string encodeUtf8(const std::u32string& s);

// Han ideographs, kana, hangul, CJK punctuation and full-width forms.
bool isCjk(char32_t c);

// A traditional character whose simplified form differs (說 for 说): a line holding
// such characters is traditional Chinese.
bool isTraditionalForm(char32_t c);
// The simplified form of a traditional character (说 for 說); any other character
// itself.
char32_t simplifiedForm(char32_t c);

}  // namespace clipvane::platform::linux_impl
