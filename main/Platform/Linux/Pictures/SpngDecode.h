#pragma once
// PNG decoding on libspng, in the form libvips' own PNG loader gives: palettes and
// grey below eight bits widened to eight, a tRNS chunk turned into an alpha band,
// sixteen-bit samples kept (host order). Pictures made from these pixels therefore
// come out exactly as libvips would make them from the file, only faster. The pixel
// data of eight-bit RGB and RGBA files without tRNS, what screenshots are, is
// inflated and unfiltered by PngRows instead, with the same pixels and verdicts.
#include <cstddef>
#include <cstdint>
#include <functional>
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

// How the decoded pixels lie in memory: rows from the top, without padding.
struct SpngLayout {
  int width = 0;
  int height = 0;
  int bands = 0;            // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
  bool sixteenBit = false;  // samples are uint16_t in host order
  std::size_t rowBytes = 0;
  std::size_t size = 0;
};

// A PNG opened for decoding: its header read and checked, the layout of its pixels
// chosen, nothing decoded yet.
class SpngDecoder {
 public:
  // Null when the header is damaged or the input cannot be read. The layout is empty
  // (and nothing decodes) when the header has a profile or an orientation tag.
  static std::unique_ptr<SpngDecoder> open(const PngInput& input);
  ~SpngDecoder();
  SpngDecoder(const SpngDecoder&) = delete;
  SpngDecoder& operator=(const SpngDecoder&) = delete;

  const SpngHeader& header() const { return header_; }
  const SpngLayout& layout() const { return layout_; }

  // Every pixel into `pixels` (layout().size bytes), once. `rowsDone` hears how many
  // rows from the top are final as each one becomes so (an interlaced picture's all
  // at once at its end). False when the file is damaged or truncated anywhere
  // (checksums of the critical chunks and of the compressed stream included).
  bool decode(std::uint8_t* pixels, const std::function<void(int rows)>& rowsDone = {});

  struct Context;  // libspng over the input (the header's reader shares it)

 private:
  SpngDecoder(std::unique_ptr<Context> context, SpngHeader header, SpngLayout layout, int format, int flags,
              bool interlaced);
  std::unique_ptr<Context> context_;
  SpngHeader header_;
  SpngLayout layout_;
  int format_;
  int flags_;
  bool interlaced_;
};

}  // namespace clipvane::platform::linux_impl
