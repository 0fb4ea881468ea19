#include "stack/Module/Arguments.h"

namespace clipvane::stack {

std::optional<std::string> stringArg(const ScriptValue* value) {
  if (!value) return std::nullopt;
  const auto length = value->utf8Length();
  // Checked before the text is fetched.
  if (!length || *length > kMaxArgumentBytes) return std::nullopt;
  return value->utf8Text();
}

std::optional<nlohmann::json> objectArg(const ScriptValue* value) {
  auto text = stringArg(value);
  if (!text) return std::nullopt;
  nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // Malformed text parses to a discarded value, which also fails this test.
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

std::string json(const nlohmann::json& value) {
  // The default handler would throw on invalid UTF-8.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool validUtf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      extra = 1, code = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2, code = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3, code = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3f);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((extra == 2 && code < 0x800) || (extra == 3 && (code < 0x10000 || code > 0x10ffff)) ||
        (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace clipvane::stack
