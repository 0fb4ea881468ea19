#pragma once
// The event line format: compact JSON, keys sorted at every level, "/" escaped as
// "\/", raw UTF-8. A value JSON cannot carry (not-a-number, infinity, text that is
// not UTF-8) makes the whole value unserialisable.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace clipvane {

using Json = nlohmann::json;  // objects keep their keys sorted

// The serialised body without terminator, or empty when `value` cannot be written.
std::optional<std::string> serializeJson(const Json& value);

// Shortest text that reads back as the same double ("0.1", "6", "-0", "1e+20").
std::string formatDouble(double value);

}  // namespace clipvane
