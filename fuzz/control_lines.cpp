// A recording's standard input: control lines as the reader cuts them, and the
// command word of each. The input starts with one byte n, then n bytes of read sizes.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "FuzzInput.h"
#include "Protocol/LineReader.h"
#include "Recorder/ControlInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace clipvane;
  if (size < 1 || size < 1u + data[0]) return 0;
  const std::string sizes = fuzz::text(data + 1, data[0]);
  const std::string input = fuzz::text(data + 1 + data[0], size - 1 - data[0]);
  // As the recorder reads them: a line past the limit is read over and ignored.
  const std::size_t keep = kMaxControlLineBytes + 1;
  LineReader reader(std::make_unique<fuzz::ChoppedInput>(input, sizes), keep);
  fuzz::LineCheck check(input, keep);
  while (auto line = reader.next()) {
    check.line(line->text, line->length);
    if (line->length > kMaxControlLineBytes) continue;
    if (auto word = controlCommand(line->text); word && line->text.find("command") == std::string::npos &&
                                               line->text.find('\\') == std::string::npos)
      std::abort();  // a command word comes only from a "command" member
  }
  check.end();
  return 0;
}
