// The command line's text-to-number conversions against a plain reference, and the
// option lookup over arguments cut from the input at NUL bytes.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>

#include "FrontEnd/Options.h"
#include "FuzzInput.h"
#include "Protocol/Errors.h"

namespace {

// An optional sign and ASCII digits only, read by the standard library.
template <class T>
std::optional<T> reference(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  // At most one sign is taken off. For "--5" the rest is "-5", which the digit check below
  // refuses.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  for (std::size_t j = i; j < text.size(); ++j)
    if (text[j] < '0' || text[j] > '9') return std::nullopt;
  const std::string digits = text.substr(i);
  // std::from_chars reads no minus sign into an unsigned type, so the sign is judged separately:
  // "-0" is 0, while "-1" has no value.
  if constexpr (std::is_unsigned_v<T>) {
    T value{};
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (negative && value != 0) return std::nullopt;
    return value;
  } else {
    // The minus goes back on before parsing, so that the lowest value fits: "-2147483648" is a
    // valid 32-bit number although 2147483648 is not. A plus stays off, as std::from_chars does
    // not accept it.
    const std::string signedDigits = (negative ? "-" : "") + digits;
    T value{};
    auto [end, error] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
    if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) return std::nullopt;
    return value;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace clipvane;
  const std::string all = fuzz::text(data, size);
  // Comparing the optionals checks both that the two sides accept the same texts and that they
  // read the same number.
  if (parseUInt32(all) != reference<std::uint32_t>(all)) std::abort();
  if (parseInt32(all) != reference<std::int32_t>(all)) std::abort();
  if (parseInt64(all) != reference<std::int64_t>(all)) std::abort();
  // There is no reference for doubles; only the acceptance of an empty text or one with a NUL byte
  // is checked.
  if (auto d = parseDouble(all)) {
    if (all.empty() || all.find('\0') != std::string::npos) std::abort();
  }
  // Empty pieces count as arguments, so two NUL bytes in a row put an empty argument between their
  // neighbours.
  Arguments arguments(fuzz::pieces(all, '\0'));
  for (const char* name : {"--display", "--exclude-pid", "--output", "--include-windows", "--x"}) {
    try {
      std::string value = arguments.value(name);
      (void)parseDouble(value);
    } catch (const CaptureFailure&) {
    }
    (void)arguments.has(name);
  }
  return 0;
}
