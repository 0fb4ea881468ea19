#pragma once
// The little Unicode the text recogniser needs: UTF-8 both ways, Chinese characters,
// and which of them are traditional forms.
#include <string>

namespace clipvane::platform::linux_impl {

std::u32string decodeUtf8(const std::string& s);
std::string encodeUtf8(const std::u32string& s);

// Han ideographs, kana, hangul, CJK punctuation and full-width forms.
bool isCjk(char32_t c);

// The full-width form of ASCII punctuation (, ; : ! ?) that follows a Chinese
// character, as Chinese text writes it; any other character itself.
char32_t chinesePunctuation(char32_t c, char32_t previous);

// A traditional character whose simplified form differs (說 for 说): a line holding
// such characters is traditional Chinese.
bool isTraditionalForm(char32_t c);
// The simplified form of a traditional character (说 for 說); any other character
// itself.
char32_t simplifiedForm(char32_t c);
// The characters traditional text writes for a simplified one (發 髮 for 发; 面 麪 麵
// for 面, which traditional text uses too); empty for a character that is no
// simplified form.
std::u32string traditionalForms(char32_t simplified);
// A simplified character that traditional text never writes (发, 这, 们): a line
// holding it is simplified Chinese, at least in part.
bool isSimplifiedOnly(char32_t c);

}  // namespace clipvane::platform::linux_impl
