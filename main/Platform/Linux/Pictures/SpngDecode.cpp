#include "Platform/Linux/Pictures/SpngDecode.h"

#include <spng.h>

#include <cstdio>
#include <cstdlib>

#include "Platform/Linux/Files/RegularFiles.h"

namespace clipvane::platform::linux_impl {
namespace {

// A decoding context over the input, with the file it reads when there is one.
class Context {
 public:
  explicit Context(const PngInput& input) : ctx_(spng_ctx_new(0)) {
    if (!ctx_) return;
    if (input.bytes) {
      ok_ = spng_set_png_buffer(ctx_, input.bytes, input.size) == 0;
      return;
    }
    // Only a regular file, opened without waiting: a FIFO swapped in is refused.
    try {
      FileDescriptor fd = openRegularInput(input.path);
      file_ = ::fdopen(fd.get(), "rb");
      if (file_) fd.release();
    } catch (const FileAccessError&) {
      file_ = nullptr;  // reads as an input that cannot be opened
    }
    ok_ = file_ && spng_set_png_file(ctx_, file_) == 0;
  }
  ~Context() {
    if (ctx_) spng_ctx_free(ctx_);
    // Read only: closing cannot lose anything.
    if (file_) std::fclose(file_);
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  spng_ctx* get() const { return ok_ ? ctx_ : nullptr; }

 private:
  spng_ctx* ctx_;
  std::FILE* file_ = nullptr;
  bool ok_ = false;
};

bool present(int status) { return status == 0; }

}  // namespace

std::optional<SpngHeader> readSpngHeader(const PngInput& input) {
  Context context(input);
  spng_ctx* ctx = context.get();
  if (!ctx) return std::nullopt;
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx, &ihdr) != 0) return std::nullopt;
  SpngHeader header;
  header.width = ihdr.width;
  header.height = ihdr.height;
  // Either call reads every chunk ahead of the pixel data, checking the header's own
  // checksum on the way: a header that fails it is damage, whatever size it claims.
  // Other trouble there (pixel data missing, say) fails decoding; the size stands.
  spng_iccp iccp{};
  const int profile = spng_get_iccp(ctx, &iccp);
  if (profile == SPNG_ECHUNK_CRC) return std::nullopt;
  spng_exif exif{};
  header.hasProfileOrExif = present(profile) || present(spng_get_exif(ctx, &exif));
  return header;
}

std::optional<SpngPixels> decodeSpng(const PngInput& input) {
  Context context(input);
  spng_ctx* ctx = context.get();
  if (!ctx) return std::nullopt;
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx, &ihdr) != 0) return std::nullopt;
  spng_trns trns{};
  const int trnsStatus = spng_get_trns(ctx, &trns);
  if (trnsStatus != 0 && trnsStatus != SPNG_ECHUNKAVAIL) return std::nullopt;
  const bool transparency = present(trnsStatus);
  const bool deep = ihdr.bit_depth == 16;

  // The bands and sample size libvips' loader would give, and the libspng format
  // that produces them.
  int format = SPNG_FMT_PNG;
  int bands = 0;
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
      bands = transparency ? 2 : 1;
      format = transparency ? (deep ? SPNG_FMT_GA16 : SPNG_FMT_GA8) : (deep ? SPNG_FMT_PNG : SPNG_FMT_G8);
      break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      bands = 2;
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR:
      bands = transparency ? 4 : 3;
      if (transparency) format = deep ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
      break;
    case SPNG_COLOR_TYPE_INDEXED:
      bands = transparency ? 4 : 3;
      format = transparency ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
      bands = 4;
      break;
    default:
      return std::nullopt;
  }
  const bool sixteenBit = deep && ihdr.color_type != SPNG_COLOR_TYPE_INDEXED;

  std::size_t size = 0;
  if (spng_decoded_image_size(ctx, format, &size) != 0) return std::nullopt;
  const std::size_t expected =
      std::size_t(ihdr.width) * ihdr.height * std::size_t(bands) * (sixteenBit ? 2 : 1);
  if (size != expected) return std::nullopt;

  SpngPixels pixels;
  pixels.width = int(ihdr.width);
  pixels.height = int(ihdr.height);
  pixels.bands = bands;
  pixels.sixteenBit = sixteenBit;
  pixels.size = size;
  pixels.data.reset(static_cast<std::uint8_t*>(std::malloc(size)));
  if (!pixels.data) return std::nullopt;
  if (spng_decode_image(ctx, pixels.data.get(), size, format, transparency ? SPNG_DECODE_TRNS : 0) != 0)
    return std::nullopt;
  return pixels;
}

}  // namespace clipvane::platform::linux_impl
