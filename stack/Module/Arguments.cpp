/*
 * Narrows a script value to bounded text, then to a JSON object, giving nullopt at the first
 * failed check.
 */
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

}  // namespace clipvane::stack
