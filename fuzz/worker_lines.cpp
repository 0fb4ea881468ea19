// The worker's standard input: lines as the reader cuts them (the first byte chooses
// how much of a line it keeps, so that short inputs reach the limit too), each handled
// as a request up to the point where a screenshot would be taken.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FrontEnd/WorkerLoop.h"
#include "FuzzInput.h"
#include "Protocol/Errors.h"
#include "Records/Records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace clipvane;
  if (size == 0) return 0;
  const std::size_t keep = data[0] == 0 ? kMaxRequestLineBytes + 1 : data[0];
  const std::string input = fuzz::text(data + 1, size - 1);
  fuzz::InputDescriptor fd(input);
  LineReader reader(fd.fd(), keep);
  std::size_t consumed = 0;
  while (auto line = reader.next()) {
    if (line->text.size() != std::min(line->length, keep)) std::abort();
    if (std::memchr(line->text.data(), '\n', line->text.size())) std::abort();
    // The line's bytes as they came: its text is where the input continues.
    if (input.compare(consumed, line->text.size(), line->text) != 0) std::abort();
    consumed += line->length;
    if (consumed < input.size() && input[consumed] == '\r') ++consumed;
    if (consumed < input.size() && input[consumed] == '\n') ++consumed;
    if (consumed > input.size()) std::abort();
    if (line->length > kMaxRequestLineBytes) continue;  // refused undecoded
    try {
      requireValid(decodeScreenshotRequest(line->text));
    } catch (const DecodingFailure&) {
    } catch (const CaptureFailure&) {
    }
  }
  if (consumed != input.size()) std::abort();
  return 0;
}
