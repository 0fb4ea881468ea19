// A recording's standard input: control lines as the reader cuts them, and the
// command word of each.
#include <cstdint>
#include <cstdlib>

#include "FuzzInput.h"
#include "Recorder/ControlInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace clipvane;
  const std::string input = fuzz::text(data, size);
  fuzz::InputDescriptor fd(input);
  auto lines = makeDescriptorLineSource(fd.fd());
  std::size_t total = 0;
  while (auto line = lines->readLine()) {
    if (line->find('\n') != std::string::npos) std::abort();
    total += line->size();
    if (total > input.size()) std::abort();
    if (auto word = controlCommand(*line); word && line->find("command") == std::string::npos &&
                                           line->find('\\') == std::string::npos)
      std::abort();  // a command word comes only from a "command" member
  }
  return 0;
}
