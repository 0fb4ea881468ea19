#pragma once
// The seam between the module and the host's script engine. The module sees an
// argument only through what it asks of it, and answers with a text or a thrown
// message, so its logic runs and is tested without a script engine.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace clipvane::stack {

class ScriptValue {
 public:
  virtual ~ScriptValue() = default;
  // Length in bytes of the value's UTF-8 form when it is a script string; empty for
  // every other kind of value.
  virtual std::optional<std::size_t> utf8Length() const = 0;
  // The UTF-8 form of a string value; only asked after utf8Length gave a length.
  virtual std::string utf8Text() const = 0;
  // The bytes of a Buffer value; empty for every other kind of value.
  virtual std::optional<std::vector<std::uint8_t>> bufferBytes() const = 0;
};

using ScriptArgs = std::vector<const ScriptValue*>;

// What a module function hands back: a script string, or an Error thrown with a
// fixed user-facing message.
struct ScriptResult {
  std::string text;
  bool thrown = false;

  static ScriptResult value(std::string text) { return {std::move(text), false}; }
  static ScriptResult error(std::string message) { return {std::move(message), true}; }
};

}  // namespace clipvane::stack
