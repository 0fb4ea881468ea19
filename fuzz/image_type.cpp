// Picture type sniffing from a file's first bytes: any prefix of any length.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Platform/ImageIO.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace clipvane::platform;
  auto type = imageTypeFromBytes(data, size);
  if (type) {
    static const std::string known[] = {kTypePNG,  kTypeJPEG, kTypeWebP, kTypeHEIC, kTypeHEIF,
                                        kTypeTIFF, kTypeGIF,  kTypeBMP,  kTypeAVIF};
    bool listed = false;
    for (const auto& k : known) listed = listed || *type == k;
    if (!listed) std::abort();
    // The type is decided by the first bytes: more bytes after them never change it.
    if (size >= kImageTypeBytes && imageTypeFromBytes(data, kImageTypeBytes) != type) std::abort();
  }
  return 0;
}
