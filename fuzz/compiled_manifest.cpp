// The manifest of a compiled model folder, text that anybody may have put on disk: the
// reader never throws, a manifest it takes is of the current kind, and what it reads
// comes back the same after writing it out again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Platform/Linux/Models/CompiledManifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace clipvane::platform::linux_impl;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ManifestKind kind = manifestKind(text);
  auto manifest = parseManifest(text);
  if (!manifest) return 0;
  if (kind != ManifestKind::Current) std::abort();
  for (const auto* list : {&manifest->inputs, &manifest->outputs})
    for (const auto& tensor : *list)
      for (auto dimension : tensor.shape)
        if (dimension < 1) std::abort();
  const std::string again = manifestText(*manifest);
  auto reread = parseManifest(again);
  if (!reread || manifestText(*reread) != again) std::abort();
  return 0;
}
