#pragma once
// PNG decoding on libspng, in the form libvips' own PNG loader gives: palettes and
// grey below eight bits widened to eight, a tRNS chunk turned into an alpha band,
// sixteen-bit samples kept (host order). Pictures made from these pixels therefore
// come out exactly as libvips would make them from the file, only faster.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace clipvane::platform::linux_impl {

// Where a PNG's bytes are: in memory, or in a file read from the start.
struct PngInput {
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  std::string path;  // used when bytes is null
};

struct SpngHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Metadata whose effect on the picture this decoder leaves to libvips: an embedded
  // colour profile and an orientation tag.
  bool hasProfileOrExif = false;
};

// The header; empty when it is damaged (a bad checksum, invalid values) or the input
// cannot be read.
std::optional<SpngHeader> readSpngHeader(const PngInput& input);

struct SpngPixels {
  int width = 0;
  int height = 0;
  int bands = 0;            // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
  bool sixteenBit = false;  // samples are uint16_t in host order
  std::size_t size = 0;
  // malloc'ed, so that libvips can free it with the image that wraps it.
  std::unique_ptr<std::uint8_t, void (*)(void*)> data{nullptr, std::free};
};

// Every pixel; empty when the file is damaged or truncated anywhere (checksums of
// the critical chunks and of the compressed stream included) or memory runs out.
std::optional<SpngPixels> decodeSpng(const PngInput& input);

}  // namespace clipvane::platform::linux_impl
