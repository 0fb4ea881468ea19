// The reader of an ONNX file's declared inputs and outputs (straight from its protobuf
// encoding, before the model is handed to the inference library): any bytes as a
// model file. The reader lives inside the model runtime's source, so it is built here
// from that source.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Platform/Linux/OpenCvModelRuntime.cpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace clipvane::platform::linux_impl;
  auto signature = parseSignature(std::string_view(reinterpret_cast<const char*>(data), size));
  if (signature) {
    if (signature->inputs.empty() || signature->outputs.empty()) std::abort();
    for (const auto* list : {&signature->inputs, &signature->outputs})
      for (const auto& declaration : *list)
        if (declaration.name.empty()) std::abort();
  }
  return 0;
}
