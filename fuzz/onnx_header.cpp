// A model file as the tools read it: any bytes opened as an ONNX model, and the inputs
// and outputs it declares as we take them over. Opening refuses with a platform error
// or gives declarations that every later step can rely on.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Platform/Error.h"
#include "Platform/Linux/Models/OnnxSession.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace clipvane::platform;
  using namespace clipvane::platform::linux_impl::onnx;
  std::unique_ptr<Session> session;
  try {
    SessionSettings settings;
    settings.threads = 1;
    settings.optimization = Optimization::Basic;
    session = Session::openBytes(std::string_view(reinterpret_cast<const char*>(data), size), settings);
  } catch (const PlatformError&) {
    return 0;
  }
  if (!session) std::abort();
  for (const auto* list : {&session->inputs(), &session->outputs()})
    for (const auto& declaration : *list)
      for (auto dimension : declaration.shape)
        if (dimension < -1) std::abort();
  return 0;
}
