#pragma once
// The command line: option lookup and the text-to-number conversions.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace clipvane {

class Arguments {
 public:
  explicit Arguments(std::vector<std::string> list) : list_(std::move(list)) {}
  const std::vector<std::string>& list() const { return list_; }
  // The element after the first occurrence of `name`, whatever it is. Throws
  // CaptureFailure "缺少参数 <name>" when `name` is absent or last.
  std::string value(const std::string& name) const;
  // True when any element equals `flag` exactly.
  bool has(const std::string& flag) const;

 private:
  std::vector<std::string> list_;
};

// Decimal integers: optional sign, ASCII digits only, within the type's range.
std::optional<std::uint32_t> parseUInt32(const std::string& text);
std::optional<std::int32_t> parseInt32(const std::string& text);
std::optional<std::int64_t> parseInt64(const std::string& text);
// strtod in the C locale over the whole text; no leading white space or NUL.
// Infinity and not-a-number forms convert.
std::optional<double> parseDouble(const std::string& text);

}  // namespace clipvane
