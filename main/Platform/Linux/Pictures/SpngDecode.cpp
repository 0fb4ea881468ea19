#include "Platform/Linux/Pictures/SpngDecode.h"

#include <spng.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "Platform/Linux/Files/RegularFiles.h"
#include "Platform/Linux/Pictures/PngRows.h"

namespace clipvane::platform::linux_impl {

// A decoding context over the input, with the file it reads when there is one.
struct SpngDecoder::Context {
  explicit Context(const PngInput& input) : ctx(spng_ctx_new(0)) {
    if (!ctx) return;
    if (input.bytes) {
      bytes = input.bytes;
      size = input.size;
      ok = spng_set_png_buffer(ctx, input.bytes, input.size) == 0;
      return;
    }
    // Only a regular file, opened without waiting: a FIFO swapped in is refused.
    try {
      FileDescriptor fd = openRegularInput(input.path);
      file = ::fdopen(fd.get(), "rb");
      if (file) fd.release();
    } catch (const FileAccessError&) {
      file = nullptr;  // reads as an input that cannot be opened
    }
    ok = file && spng_set_png_file(ctx, file) == 0;
  }
  ~Context() {
    if (ctx) spng_ctx_free(ctx);
    // Read only: closing cannot lose anything.
    if (file) std::fclose(file);
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  spng_ctx* get() const { return ok ? ctx : nullptr; }

  // The whole input in memory: the file read again from its start, past what stdio
  // buffered.
  bool whole(const std::uint8_t*& data, std::size_t& length, std::vector<std::uint8_t>& owned) {
    if (bytes) {
      data = bytes;
      length = size;
      return true;
    }
    if (!file || std::fseek(file, 0, SEEK_SET) != 0) return false;
    try {
      owned = readUpTo(::fileno(file), std::numeric_limits<std::uint64_t>::max());
    } catch (const FileAccessError&) {
      return false;
    }
    data = owned.data();
    length = owned.size();
    return !owned.empty();
  }

  spng_ctx* ctx;
  std::FILE* file = nullptr;
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  bool ok = false;
};

namespace {

bool present(int status) { return status == 0; }

std::optional<SpngHeader> headerOf(spng_ctx* ctx, spng_ihdr& ihdr) {
  if (!ctx || spng_get_ihdr(ctx, &ihdr) != 0) return std::nullopt;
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

}  // namespace

std::optional<SpngHeader> readSpngHeader(const PngInput& input) {
  SpngDecoder::Context context(input);
  spng_ihdr ihdr{};
  return headerOf(context.get(), ihdr);
}

std::unique_ptr<SpngDecoder> SpngDecoder::open(const PngInput& input) {
  auto context = std::make_unique<Context>(input);
  spng_ctx* ctx = context->get();
  spng_ihdr ihdr{};
  auto header = headerOf(ctx, ihdr);
  if (!header) return nullptr;
  // Such a picture is libvips' to decode: its layout is left empty.
  if (header->hasProfileOrExif)
    return std::unique_ptr<SpngDecoder>(new SpngDecoder(std::move(context), *header, SpngLayout{}, 0, 0, false));
  spng_trns trns{};
  const int trnsStatus = spng_get_trns(ctx, &trns);
  if (trnsStatus != 0 && trnsStatus != SPNG_ECHUNKAVAIL) return nullptr;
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
      return nullptr;
  }
  SpngLayout layout;
  layout.width = int(ihdr.width);
  layout.height = int(ihdr.height);
  layout.bands = bands;
  layout.sixteenBit = deep && ihdr.color_type != SPNG_COLOR_TYPE_INDEXED;
  layout.rowBytes = std::size_t(ihdr.width) * std::size_t(bands) * (layout.sixteenBit ? 2 : 1);
  if (spng_decoded_image_size(ctx, format, &layout.size) != 0) return nullptr;
  if (layout.size != layout.rowBytes * ihdr.height) return nullptr;
  return std::unique_ptr<SpngDecoder>(new SpngDecoder(std::move(context), *header, layout, format,
                                                      transparency ? SPNG_DECODE_TRNS : 0,
                                                      ihdr.interlace_method != SPNG_INTERLACE_NONE));
}

SpngDecoder::SpngDecoder(std::unique_ptr<Context> context, SpngHeader header, SpngLayout layout, int format,
                         int flags, bool interlaced)
    : context_(std::move(context)),
      header_(header),
      layout_(layout),
      format_(format),
      flags_(flags),
      interlaced_(interlaced) {}

SpngDecoder::~SpngDecoder() = default;

bool SpngDecoder::decode(std::uint8_t* pixels, const std::function<void(int rows)>& rowsDone) {
  spng_ctx* ctx = context_->get();
  if (!ctx || !pixels || layout_.size == 0) return false;
  // An interlaced picture's rows are revisited by every pass: none is final before
  // the last.
  if (interlaced_) {
    if (spng_decode_image(ctx, pixels, layout_.size, format_, flags_) != 0) return false;
    if (rowsDone) rowsDone(layout_.height);
    return true;
  }
  // A screenshot's kind of PNG: its samples are the file's own, and inflating them
  // is most of the work, which ISA-L does in a fifth of zlib's time.
  if (format_ == SPNG_FMT_PNG && flags_ == 0 && !layout_.sixteenBit && layout_.bands >= 3) {
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
    std::vector<std::uint8_t> owned;
    return context_->whole(data, length, owned) &&
           inflatePngRows(data, length, layout_.width, layout_.height, layout_.bands, pixels, rowsDone);
  }
  if (spng_decode_image(ctx, nullptr, 0, format_, flags_ | SPNG_DECODE_PROGRESSIVE) != 0) return false;
  for (;;) {
    spng_row_info row{};
    if (spng_get_row_info(ctx, &row) != 0 || row.row_num >= std::uint32_t(layout_.height)) return false;
    const int status = spng_decode_row(ctx, pixels + layout_.rowBytes * row.row_num, layout_.rowBytes);
    // The last row comes with the end of the image (the stream's checksum read).
    if (status != 0 && status != SPNG_EOI) return false;
    if (rowsDone) rowsDone(int(row.row_num) + 1);
    if (status == SPNG_EOI) return int(row.row_num) + 1 == layout_.height;
  }
}

}  // namespace clipvane::platform::linux_impl
