/*
 * Compares a buffer's first bytes with fixed signatures in turn and returns the first type that
 * fits. Signatures go through startsWith, which checks the length first, so short input simply
 * fails to match. ISO media files share one signature, so isoMediaType goes on to read their
 * brands.
 */
#include <algorithm>
#include <cstring>

#include "Platform/ImageIO.h"

namespace clipvane::platform {
namespace {

bool startsWith(const std::uint8_t* bytes, std::size_t size, const char* magic, std::size_t n,
                std::size_t at = 0) {
  return size >= at + n && std::memcmp(bytes + at, magic, n) == 0;
}

// Reads four bytes unchecked: the caller must have them, as isoMediaType does after its 12-byte
// test.
bool isHevcBrand(const std::uint8_t* b) {
  static const char* const brands[] = {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs"};
  for (const char* brand : brands)
    if (std::memcmp(b, brand, 4) == 0) return true;
  return false;
}

// ISO media files ("ftyp" box first): the major brand names the format; a generic
// image-file brand is narrowed by the compatible brands that follow it.
std::optional<std::string> isoMediaType(const std::uint8_t* bytes, std::size_t size) {
  if (!startsWith(bytes, size, "ftyp", 4, 4) || size < 12) return std::nullopt;
  std::size_t boxSize = (std::size_t{bytes[0]} << 24) | (std::size_t{bytes[1]} << 16) |
                        (std::size_t{bytes[2]} << 8) | std::size_t{bytes[3]};
  // A smaller claim, such as 0 or 1, becomes 16, which leaves the brand loop nothing to read.
  if (boxSize < 16) boxSize = 16;
  const std::size_t end = std::min(boxSize, size);
  const std::uint8_t* major = bytes + 8;
  if (isHevcBrand(major)) return kTypeHEIC;
  if (std::memcmp(major, "avif", 4) == 0 || std::memcmp(major, "avis", 4) == 0) return kTypeAVIF;
  if (std::memcmp(major, "mif1", 4) == 0 || std::memcmp(major, "msf1", 4) == 0) {
    // Compatible brands follow the four bytes after the major brand: a 24-byte box holds two, at
    // 16 and 20.
    for (std::size_t at = 16; at + 4 <= end; at += 4) {
      if (std::memcmp(bytes + at, "avif", 4) == 0) return kTypeAVIF;
    }
    return kTypeHEIF;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> imageTypeFromBytes(const std::uint8_t* bytes, std::size_t size) {
  if (!bytes) return std::nullopt;
  size = std::min(size, kImageTypeBytes);
  if (startsWith(bytes, size, "\x89PNG\r\n\x1a\n", 8)) return kTypePNG;
  if (startsWith(bytes, size, "\xff\xd8\xff", 3)) return kTypeJPEG;
  if (startsWith(bytes, size, "GIF87a", 6) || startsWith(bytes, size, "GIF89a", 6)) return kTypeGIF;
  if (startsWith(bytes, size, "RIFF", 4) && startsWith(bytes, size, "WEBP", 4, 8)) return kTypeWebP;
  // Explicit lengths matter here, since both signatures contain a zero byte.
  if (startsWith(bytes, size, "II*\0", 4) || startsWith(bytes, size, "MM\0*", 4)) return kTypeTIFF;
  if (auto iso = isoMediaType(bytes, size)) return iso;
  // Two letters match easily by chance, so this test comes last and also wants 26 bytes.
  if (startsWith(bytes, size, "BM", 2) && size >= 26) return kTypeBMP;
  return std::nullopt;
}

}  // namespace clipvane::platform
