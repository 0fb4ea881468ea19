#pragma once
// How arguments arrive and results leave: option records cross as JSON text inside a
// script string, results leave as compact JSON text.
#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "stack/Platform/StackScript.h"

namespace clipvane::stack {

// Longest argument string the module accepts, in UTF-8 bytes.
inline constexpr std::size_t kMaxArgumentBytes = 1'000'000;

// The text of a script string of at most kMaxArgumentBytes UTF-8 bytes; nothing for
// any other value or a longer string.
std::optional<std::string> stringArg(const ScriptValue* value);

// stringArg, then a strict JSON parse; nothing unless the text is a JSON object.
std::optional<nlohmann::json> objectArg(const ScriptValue* value);

// True when the bytes are well-formed UTF-8. A path that is not cannot reach the host
// unchanged (its strings hold Unicode text), so it would name another file there.
bool validUtf8(const std::string& text);

// Compact JSON text (UTF-8, no added whitespace) of an event list or a result record.
// Text that is not UTF-8 is carried with replacement characters rather than lost.
std::string json(const nlohmann::json& value);

}  // namespace clipvane::stack
