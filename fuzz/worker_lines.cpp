// The worker's standard input: lines as the reader cuts them, each handled as a
// request up to the point where a screenshot would be taken. The input starts with a
// header: one byte choosing how much of a line is kept (0: what the worker keeps), one
// byte n, then n bytes of read sizes.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "FrontEnd/WorkerLoop.h"
#include "FuzzInput.h"
#include "Protocol/Errors.h"
#include "Records/Records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace clipvane;
  if (size < 2 || size < 2u + data[1]) return 0;
  const std::size_t keep = data[0] == 0 ? kMaxRequestLineBytes + 1 : data[0];
  const std::string sizes = fuzz::text(data + 2, data[1]);
  const std::string input = fuzz::text(data + 2 + data[1], size - 2 - data[1]);
  LineReader reader(std::make_unique<fuzz::ChoppedInput>(input, sizes), keep);
  fuzz::LineCheck check(input, keep);
  while (auto line = reader.next()) {
    check.line(line->text, line->length);
    if (line->length > kMaxRequestLineBytes) continue;  // refused undecoded
    try {
      requireValid(decodeScreenshotRequest(line->text));
    } catch (const CaptureFailure&) {
    }
  }
  check.end();
  return 0;
}
