/*
 * Parses a line without exceptions and returns its command word; broken JSON yields a discarded
 * value, which fails the object test.
 */
#include "Recorder/ControlInput.h"

#include "Protocol/Json.h"

namespace clipvane {

std::optional<std::string> controlCommand(const std::string& line) {
  Json value = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("command");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace clipvane
