#pragma once
// Control lines of a recording: one JSON object per line whose "command" is a string.
#include <cstddef>
#include <optional>
#include <string>

namespace clipvane {

// Longer lines are no control lines; they are read past and ignored.
inline constexpr std::size_t kMaxControlLineBytes = 65536;

// The command word of a control line, or empty when the line is not a JSON object
// with a string "command" (such lines are ignored).
std::optional<std::string> controlCommand(const std::string& line);

}  // namespace clipvane
