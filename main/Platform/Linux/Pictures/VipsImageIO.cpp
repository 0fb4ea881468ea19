// Pictures on libvips. Every operation opens its own libvips source (files are
// reopened, so concurrent operations never share a file offset) and materialises
// decoded pixels in memory, so a damaged file fails at decoding, not later when the
// pixels are first drawn.
//
// PNG is decoded by libspng, several times faster than the libpng loader of libvips,
// into a libvips image of exactly the bands, depth and values that loader gives, so
// everything made from it (colours, thumbnails) is the same to the bit. A PNG with an
// embedded colour profile or orientation tag goes through libvips, which honours them.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <vips/vips.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "Platform/ImageIO.h"
#include "Platform/Linux/Files/RegularFiles.h"
#include "Platform/Linux/LinuxPlatform.h"
#include "Platform/Linux/Pictures/SpngDecode.h"

namespace clipvane::platform::linux_impl {
namespace {

// libvips reads HEIF through a loadable module of its own, from its installation's
// folder unless VIPSHOME names another. The bundle and the npm package carry the
// module under vips/ beside the binary holding this code; without that folder (the
// build tree) the system's libvips and its modules serve.
void pointVipsAtShippedModules() {
  if (std::getenv("VIPSHOME")) return;
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<void*>(&pointVipsAtShippedModules), &info) || !info.dli_fname) return;
  std::error_code ec;
  const std::filesystem::path shipped = std::filesystem::path(info.dli_fname).parent_path() / "vips";
  if (std::filesystem::is_directory(shipped, ec)) ::setenv("VIPSHOME", shipped.c_str(), 0);
}

// When the binary is loaded, on the thread that loads it: setting the environment
// later, beside a host's threads that read it, would race them.
[[maybe_unused]] const bool kShippedModulesNamed = (pointVipsAtShippedModules(), true);

void ensureVips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("clipvane") != 0) vips_error_clear();
    // Our operations never repeat; a cache would only pin file contents.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    // Damage is reported through our own results; libvips' warnings would only
    // clutter the tool's error output.
    g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING,
                      [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
  });
}

struct ObjectUnref {
  void operator()(void* object) const {
    if (object) g_object_unref(object);
  }
};
using ImagePtr = std::unique_ptr<VipsImage, ObjectUnref>;
using SourcePtr = std::unique_ptr<VipsSource, ObjectUnref>;

// Runs one libvips step on `image`; on failure the error text is dropped (callers
// report their own failure) and the result is null.
template <typename Step>
ImagePtr step(const ImagePtr& image, Step&& run) {
  if (!image) return nullptr;
  VipsImage* out = nullptr;
  if (run(image.get(), &out) != 0) {
    vips_error_clear();
    if (out) g_object_unref(out);
    return nullptr;
  }
  return ImagePtr(out);
}

ImagePtr inMemory(const ImagePtr& image) {
  if (!image) return nullptr;
  VipsImage* copy = vips_image_copy_memory(image.get());
  if (!copy) vips_error_clear();
  return ImagePtr(copy);
}

// 8-bit sRGB with four bands, straight alpha.
ImagePtr toSrgba8(ImagePtr image) {
  if (!image) return nullptr;
  if (vips_image_get_typeof(image.get(), VIPS_META_ICC_NAME)) {
    ImagePtr converted = step(image, [](VipsImage* in, VipsImage** out) {
      return vips_icc_transform(in, out, "srgb", "embedded", TRUE, "depth", 8, nullptr);
    });
    if (converted) image = std::move(converted);
  }
  if (vips_image_get_interpretation(image.get()) != VIPS_INTERPRETATION_sRGB) {
    ImagePtr converted = step(image, [](VipsImage* in, VipsImage** out) {
      return vips_colourspace(in, out, VIPS_INTERPRETATION_sRGB, nullptr);
    });
    if (converted) image = std::move(converted);
  }
  const VipsBandFormat format = vips_image_get_format(image.get());
  if (format == VIPS_FORMAT_USHORT || format == VIPS_FORMAT_SHORT) {
    image = step(image, [](VipsImage* in, VipsImage** out) {
      return vips_linear1(in, out, 1.0 / 257.0, 0.0, nullptr);
    });
  }
  if (image && vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
    image = step(image, [](VipsImage* in, VipsImage** out) {
      VipsImage* rounded = nullptr;
      if (vips_round(in, &rounded, VIPS_OPERATION_ROUND_RINT, nullptr) != 0) return -1;
      int status = vips_cast(rounded, out, VIPS_FORMAT_UCHAR, nullptr);
      g_object_unref(rounded);
      return status;
    });
  }
  if (!image) return nullptr;
  int bands = vips_image_get_bands(image.get());
  if (bands == 1 || bands == 2) {
    // Grey that colourspace could not widen (no interpretation): copy the grey band.
    image = step(image, [bands](VipsImage* in, VipsImage** out) {
      VipsImage* grey = nullptr;
      if (vips_extract_band(in, &grey, 0, nullptr) != 0) return -1;
      VipsImage* parts[4] = {grey, grey, grey, nullptr};
      int n = 3;
      VipsImage* alpha = nullptr;
      if (bands == 2) {
        if (vips_extract_band(in, &alpha, 1, nullptr) != 0) {
          g_object_unref(grey);
          return -1;
        }
        parts[3] = alpha;
        n = 4;
      }
      int status = vips_bandjoin(parts, out, n, nullptr);
      g_object_unref(grey);
      if (alpha) g_object_unref(alpha);
      return status;
    });
    if (!image) return nullptr;
    bands = vips_image_get_bands(image.get());
  }
  if (bands == 3) {
    image = step(image, [](VipsImage* in, VipsImage** out) {
      return vips_bandjoin_const1(in, out, 255.0, nullptr);
    });
  } else if (bands > 4) {
    image = step(image, [](VipsImage* in, VipsImage** out) {
      return vips_extract_band(in, out, 0, "n", 4, nullptr);
    });
  } else if (bands != 4) {
    return nullptr;
  }
  return image;
}

class VipsPicture final : public Image {
 private:
  // 8-bit sRGB already in memory, without a profile, is what toSrgba8 leaves as it is
  // but for an opaque alpha added to three bands.
  std::optional<PixelRows> plainPixels() const {
    VipsImage* image = image_.get();
    const int bands = vips_image_get_bands(image);
    if (vips_image_get_format(image) != VIPS_FORMAT_UCHAR ||
        vips_image_get_interpretation(image) != VIPS_INTERPRETATION_sRGB || (bands != 3 && bands != 4) ||
        vips_image_get_typeof(image, VIPS_META_ICC_NAME) ||
        (image->dtype != VIPS_IMAGE_SETBUF_FOREIGN && image->dtype != VIPS_IMAGE_SETBUF) || !image->data)
      return std::nullopt;
    PixelRows rows;
    rows.data = reinterpret_cast<const std::uint8_t*>(image->data);
    rows.bytesPerRow = VIPS_IMAGE_SIZEOF_LINE(image);
    rows.width = width();
    rows.height = height();
    rows.channels = bands;
    return rows;
  }

  // Such pixels copied here row by row, which costs a third of libvips' pipeline for
  // the same bytes. False when the picture is not of that kind.
  bool drawPlainSrgb(Bitmap& into) const {
    const auto rows = plainPixels();
    if (!rows) return false;
    const int w = width(), h = height();
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* s = rows->row(y);
      std::uint8_t* d = into.row(y);
      if (rows->channels == 4) {
        std::memcpy(d, s, std::size_t(w) * 4);
        continue;
      }
      for (int x = 0; x < w; ++x, s += 3, d += 4) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = 255;
      }
    }
    return true;
  }

 public:
  explicit VipsPicture(ImagePtr image) : image_(std::move(image)) {}
  VipsImage* vipsImage() const { return image_.get(); }
  int width() const override { return vips_image_get_width(image_.get()); }
  int height() const override { return vips_image_get_height(image_.get()); }
  std::optional<PixelRows> plainRows() const override { return plainPixels(); }

  bool draw(Bitmap& into) const override {
    const int w = width(), h = height();
    if (into.width != w || into.height != h || w <= 0 || h <= 0) return false;
    const std::size_t rowBytes = static_cast<std::size_t>(w) * 4;
    if (into.bytesPerRow < rowBytes || into.pixels.size() < into.bytesPerRow * (h - 1) + rowBytes)
      return false;
    if (into.layout == PixelLayout::RGBA && !into.premultiplied && drawPlainSrgb(into)) return true;
    ImagePtr ref(image_.get());
    g_object_ref(image_.get());
    ImagePtr rgba = toSrgba8(std::move(ref));
    if (!rgba) return false;
    if (into.layout == PixelLayout::RGBA && !into.premultiplied && into.bytesPerRow == rowBytes) {
      // Straight RGBA is what libvips makes: written into the bitmap itself, with
      // no copy of the whole picture in between.
      ImagePtr target(vips_image_new_from_memory(into.pixels.data(), rowBytes * static_cast<std::size_t>(h), w,
                                                 h, 4, VIPS_FORMAT_UCHAR));
      if (!target || vips_image_write(rgba.get(), target.get()) != 0) {
        vips_error_clear();
        return false;
      }
      return true;
    }
    std::size_t size = 0;
    void* memory = vips_image_write_to_memory(rgba.get(), &size);
    if (!memory) {
      vips_error_clear();
      return false;
    }
    std::unique_ptr<void, void (*)(void*)> hold(memory, g_free);
    if (size < rowBytes * static_cast<std::size_t>(h)) return false;
    const auto* source = static_cast<const std::uint8_t*>(memory);
    const bool bgra = into.layout == PixelLayout::BGRA;
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* s = source + rowBytes * static_cast<std::size_t>(y);
      std::uint8_t* d = into.row(y);
      for (int x = 0; x < w; ++x, s += 4, d += 4) {
        const unsigned a = s[3];
        unsigned r = s[0], g = s[1], b = s[2];
        if (into.premultiplied && a != 255) {
          // Nearest integer of c·a/255; c·a/255 never falls on a half.
          r = (r * a + 127) / 255;
          g = (g * a + 127) / 255;
          b = (b * a + 127) / 255;
        }
        d[0] = static_cast<std::uint8_t>(bgra ? b : r);
        d[1] = static_cast<std::uint8_t>(g);
        d[2] = static_cast<std::uint8_t>(bgra ? r : b);
        d[3] = static_cast<std::uint8_t>(a);
      }
    }
    return true;
  }

 private:
  ImagePtr image_;
};

// Loading never stops at the first warning, but a file that ends early or whose
// compressed data is broken is a decoding failure.
constexpr VipsFailOn kFailOn = VIPS_FAIL_ON_TRUNCATED;

std::shared_ptr<Image> picture(ImagePtr image) {
  if (!image) return nullptr;
  return std::make_shared<VipsPicture>(std::move(image));
}

// The thumbnail of decoded pixels, `in` marked as read from top to bottom the way a
// loader's image is: the shrinking then caches lines instead of computing every
// overlap again (five times faster, the same pixels).
std::shared_ptr<Image> thumbnailOfRows(ImagePtr in, int maxPixelSize) {
  if (!in || maxPixelSize < 1) return nullptr;
  vips_image_set_int(in.get(), VIPS_META_SEQUENTIAL, 1);
  ImagePtr thumbnail = step(in, [maxPixelSize](VipsImage* image, VipsImage** out) {
    return vips_thumbnail_image(image, out, maxPixelSize, "height", maxPixelSize, "size", VIPS_SIZE_DOWN,
                                nullptr);
  });
  // Computed by one thread: the lines are read in order through one cache, so more
  // threads only wait on each other (2880 x 1800: 32 instead of 45 ms, and less CPU).
  if (thumbnail) vips_image_set_int(thumbnail.get(), VIPS_META_CONCURRENCY, 1);
  return picture(inMemory(thumbnail));
}

// The pixels of a PNG decoded by libspng, in memory of their own, and how many rows
// from the top are final: shared by the decoding and what reads the rows as they come.
struct DecodedRows {
  SpngLayout layout;
  std::unique_ptr<std::uint8_t, void (*)(void*)> pixels{nullptr, std::free};
  std::atomic<int> done{0};  // -1 once the decoding failed or was dropped

  // Only the decoding thread writes `done`. Readers wait for rows in strips, so they
  // are woken every few rows rather than for each one.
  void publish(int rows) {
    done.store(rows, std::memory_order_release);
    if (rows % 16 == 0 || rows == layout.height) done.notify_all();
  }
  void fail() {
    if (done.load(std::memory_order_relaxed) >= layout.height) return;  // complete: readers may go on
    done.store(-1, std::memory_order_release);
    done.notify_all();
  }
  // True once the first `rows` rows are final; false when they never will be.
  bool waitFor(int rows) const {
    int seen = done.load(std::memory_order_acquire);
    while (seen >= 0 && seen < rows) {
      done.wait(seen, std::memory_order_acquire);
      seen = done.load(std::memory_order_acquire);
    }
    return seen >= rows;
  }
};

VipsBandFormat formatOf(const SpngLayout& layout) {
  return layout.sixteenBit ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR;
}

VipsInterpretation interpretationOf(const SpngLayout& layout) {
  const bool grey = layout.bands < 3;
  return layout.sixteenBit ? (grey ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_RGB16)
                           : (grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
}

// A libvips image over the rows, which keeps them alive as long as it lives.
ImagePtr wrapRows(const std::shared_ptr<DecodedRows>& rows) {
  const SpngLayout& l = rows->layout;
  ImagePtr image(vips_image_new_from_memory(rows->pixels.get(), l.size, l.width, l.height, l.bands, formatOf(l)));
  if (!image) {
    vips_error_clear();
    return nullptr;
  }
  g_signal_connect(image.get(), "postclose",
                   G_CALLBACK(+[](VipsImage*, void* hold) { delete static_cast<std::shared_ptr<DecodedRows>*>(hold); }),
                   new std::shared_ptr<DecodedRows>(rows));
  image->Type = interpretationOf(l);
  return image;
}

// Serves each region once its rows are decoded, straight from the rows' memory.
int generateDecodedRows(VipsRegion* out, void* sequence, void* /*memory*/, void* rows, gboolean* /*stop*/) {
  const VipsRect& r = out->valid;
  if (!static_cast<const DecodedRows*>(rows)->waitFor(r.top + r.height)) {
    vips_error("clipvane", "%s", "the picture could not be decoded");
    return -1;
  }
  auto* in = static_cast<VipsRegion*>(sequence);
  if (vips_region_prepare(in, &r) != 0) return -1;
  return vips_region_region(out, in, &r, r.left, r.top);
}

// The rows as a libvips image whose pixels are asked for before they are all decoded:
// a region waits for its rows.
ImagePtr rowsAsTheyCome(const std::shared_ptr<DecodedRows>& rows) {
  ImagePtr memory = wrapRows(rows);
  if (!memory) return nullptr;
  const SpngLayout& l = rows->layout;
  ImagePtr image(vips_image_new());
  vips_image_init_fields(image.get(), l.width, l.height, l.bands, formatOf(l), VIPS_CODING_NONE, interpretationOf(l),
                         1.0, 1.0);
  if (vips_image_pipelinev(image.get(), VIPS_DEMAND_STYLE_THINSTRIP, memory.get(), nullptr) != 0 ||
      vips_image_generate(image.get(), vips_start_one, generateDecodedRows, vips_stop_one, memory.get(),
                          rows.get()) != 0) {
    vips_error_clear();
    return nullptr;
  }
  // The memory image (and through it the rows) goes with this one.
  vips_object_local(image.get(), memory.release());
  return image;
}

// A PNG decoded by libspng while its thumbnail follows the rows.
class SpngImageDecoding final : public ImageDecoding {
 public:
  SpngImageDecoding(std::unique_ptr<SpngDecoder> decoder, std::shared_ptr<DecodedRows> rows)
      : decoder_(std::move(decoder)), rows_(std::move(rows)) {}
  ~SpngImageDecoding() override { rows_->fail(); }

  int width() const override { return rows_->layout.width; }
  int height() const override { return rows_->layout.height; }

  std::function<std::shared_ptr<Image>()> thumbnailMaker(int maxPixelSize) const override {
    return [rows = rows_, maxPixelSize]() -> std::shared_ptr<Image> {
      // libvips starts here, on the thumbnail's thread, while the first import's rows
      // are being decoded.
      ensureVips();
      return thumbnailOfRows(rowsAsTheyCome(rows), maxPixelSize);
    };
  }

  std::shared_ptr<Image> decode() override {
    if (!decoder_) return nullptr;
    const bool decoded = decoder_->decode(rows_->pixels.get(), [this](int rows) { rows_->publish(rows); });
    decoder_.reset();
    if (!decoded) {
      rows_->fail();
      return nullptr;
    }
    ensureVips();
    return picture(wrapRows(rows_));
  }

 private:
  std::unique_ptr<SpngDecoder> decoder_;
  std::shared_ptr<DecodedRows> rows_;
};

class VipsImageSource final : public ImageSource {
 public:
  VipsImageSource(std::string path, std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                  std::optional<std::string> type)
      : path_(std::move(path)), bytes_(std::move(bytes)), type_(std::move(type)) {}

  std::optional<std::string> type() const override { return type_; }

  std::optional<ImageProperties> properties() const override {
    if (type_ == kTypePNG) {
      auto header = readSpngHeader(pngInput());
      if (!header) return std::nullopt;
      if (!header->hasProfileOrExif) {
        ImageProperties p;
        p.pixelWidth = header->width;
        p.pixelHeight = header->height;
        return p;
      }
    }
    ImagePtr header = load(false);
    if (!header) return std::nullopt;
    ImageProperties p;
    p.pixelWidth = vips_image_get_width(header.get());
    p.pixelHeight = vips_image_get_height(header.get());
    p.orientation = vips_image_get_orientation(header.get());
    if (p.orientation < 1 || p.orientation > 8) p.orientation = 1;
    return p;
  }

  // Read from top to bottom straight into memory.
  std::shared_ptr<Image> image() const override { return picture(inMemory(load(true, kStraight))); }

  std::shared_ptr<Image> orientedImage() const override {
    ImagePtr image = load(true, kStraight);
    // Nothing to turn (libspng's pictures never are): no copy either, for pixels
    // already in memory.
    if (image && vips_image_get_orientation(image.get()) == 1) return picture(inMemory(image));
    // Turning reads the picture out of order, which a loader reading it from top to
    // bottom cannot serve.
    ImagePtr rotated = step(load(true), [](VipsImage* in, VipsImage** out) {
      return vips_autorot(in, out, nullptr);
    });
    return picture(inMemory(rotated));
  }

  // PNG has no reduced decode: a thumbnail from the file is the one from its pixels,
  // as long as there is nothing to turn (libvips scales before it turns).
  bool thumbnailsFromDecodedPixels() const override {
    if (type_ != kTypePNG) return false;
    auto header = readSpngHeader(pngInput());
    return header && !header->hasProfileOrExif;
  }

  std::shared_ptr<Image> thumbnailFrom(const Image& oriented, int maxPixelSize) const override {
    const auto* decoded = dynamic_cast<const VipsPicture*>(&oriented);
    if (!thumbnailsFromDecodedPixels() || !decoded) return thumbnail(maxPixelSize);
    if (maxPixelSize < 1) return nullptr;
    // A copy of the image's header over the same pixels.
    ImagePtr in = step(ImagePtr(g_object_ref(decoded->vipsImage())), [](VipsImage* image, VipsImage** out) {
      return vips_copy(image, out, nullptr);
    });
    return thumbnailOfRows(std::move(in), maxPixelSize);
  }

  std::unique_ptr<ImageDecoding> beginOrientedDecoding() const override;

  std::shared_ptr<Image> thumbnail(int maxPixelSize) const override {
    if (maxPixelSize < 1 || !type_) return nullptr;
    if (thumbnailsFromDecodedPixels()) {
      if (auto image = orientedImage()) return thumbnailFrom(*image, maxPixelSize);
      return nullptr;
    }
    // Straight from the source, so that the loader can shrink while it decodes (a
    // JPEG at an eighth of its size costs a fraction of a full decode); failing on
    // truncation as decoding does, so a damaged file fails here too.
    SourcePtr source = openSource();
    if (!source) return nullptr;
    VipsImage* out = nullptr;
    if (vips_thumbnail_source(source.get(), &out, maxPixelSize, "height", maxPixelSize, "size",
                              VIPS_SIZE_DOWN, "option_string", "fail_on=truncated", nullptr) != 0) {
      vips_error_clear();
      if (out) g_object_unref(out);
      return nullptr;
    }
    return picture(inMemory(ImagePtr(out)));
  }

 private:
  SourcePtr openSource() const {
    ensureVips();
    VipsSource* source = nullptr;
    if (bytes_) {
      source = vips_source_new_from_memory(bytes_->data(), bytes_->size());
    } else {
      // A descriptor of our own, not the file name: libvips would read options
      // out of a name ending in "[...]". The path is checked again at every open.
      try {
        FileDescriptor fd = openRegularInput(path_);
        source = vips_source_new_from_descriptor(fd.get());
      } catch (const FileAccessError&) {
        return nullptr;  // a source over no regular file reads as nothing
      }
    }
    if (!source) vips_error_clear();
    return SourcePtr(source);
  }

  PngInput pngInput() const {
    PngInput input;
    if (bytes_) {
      input.bytes = bytes_->data();
      input.size = bytes_->size();
    } else {
      input.path = path_;
    }
    return input;
  }

  enum class SpngStart { Opened, Damaged, ForLibvips };

  // libspng over the PNG, with memory for its pixels, nothing decoded yet.
  SpngStart openSpng(std::unique_ptr<SpngDecoder>& decoder, std::shared_ptr<DecodedRows>& rows) const {
    auto opened = SpngDecoder::open(pngInput());
    if (!opened) return SpngStart::Damaged;
    if (opened->header().hasProfileOrExif) return SpngStart::ForLibvips;
    const SpngLayout& layout = opened->layout();
    // As for every decoder: a header claiming more than any tool takes is refused
    // before a byte of its pixels is decoded.
    if (std::int64_t{layout.width} * layout.height > kMaxDecodedPixels) return SpngStart::Damaged;
    auto memory = std::make_shared<DecodedRows>();
    memory->layout = layout;
    memory->pixels.reset(static_cast<std::uint8_t*>(std::malloc(layout.size)));
    if (!memory->pixels) return SpngStart::Damaged;
    decoder = std::move(opened);
    rows = std::move(memory);
    return SpngStart::Opened;
  }

  // The whole PNG through libspng, wrapped as the libvips image that owns the pixels;
  // null when damaged. Empty when libvips must decode it (profile or orientation).
  std::optional<ImagePtr> loadWithSpng() const {
    std::unique_ptr<SpngDecoder> decoder;
    std::shared_ptr<DecodedRows> rows;
    switch (openSpng(decoder, rows)) {
      case SpngStart::ForLibvips:
        return std::nullopt;
      case SpngStart::Damaged:
        return ImagePtr();
      case SpngStart::Opened:
        break;
    }
    if (!decoder->decode(rows->pixels.get())) return ImagePtr();
    ensureVips();
    return wrapRows(rows);
  }

  // How the pixels of a loaded picture will be read. In any order, libvips first
  // decodes the whole picture into a buffer of its own; a picture copied into memory
  // at once, from top to bottom, is decoded straight into that copy instead: half
  // the memory written, and the same pixels.
  static constexpr bool kStraight = true;

  // Image 0 (page 0, first frame), header only until pixels are asked for.
  ImagePtr load(bool failOnDamage, bool straight = false) const {
    if (!type_) return nullptr;
    if (failOnDamage && type_ == kTypePNG) {
      if (auto image = loadWithSpng()) return std::move(*image);
    }
    SourcePtr source = openSource();
    if (!source) return nullptr;
    const VipsAccess access = straight ? VIPS_ACCESS_SEQUENTIAL : VIPS_ACCESS_RANDOM;
    VipsImage* image =
        failOnDamage ? vips_image_new_from_source(source.get(), "", "fail_on", kFailOn, "access", access, nullptr)
                     : vips_image_new_from_source(source.get(), "", nullptr);
    if (!image) vips_error_clear();
    ImagePtr loaded(image);
    // Pixels are read only after this: a header claiming more than any tool takes is
    // refused before a byte of it is decoded.
    if (loaded && failOnDamage &&
        static_cast<std::int64_t>(vips_image_get_width(image)) * vips_image_get_height(image) > kMaxDecodedPixels)
      return nullptr;
    return loaded;
  }

  std::string path_;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
  std::optional<std::string> type_;
};

std::unique_ptr<ImageDecoding> VipsImageSource::beginOrientedDecoding() const {
  if (type_ != kTypePNG) return nullptr;
  std::unique_ptr<SpngDecoder> decoder;
  std::shared_ptr<DecodedRows> rows;
  if (openSpng(decoder, rows) != SpngStart::Opened) return nullptr;
  return std::make_unique<SpngImageDecoding>(std::move(decoder), std::move(rows));
}

class VipsImageIO final : public ImageIO {
 public:
  // libvips starts with the first picture, not with the tool: loading its modules
  // (and the libraries they pull in) costs every command a quarter of a second.
  VipsImageIO() = default;

  std::shared_ptr<ImageSource> sourceAtPath(const std::string& path) override {
    // A FIFO, a device or a folder is no picture file: refused at once, never waited on.
    std::uint8_t head[kImageTypeBytes];
    ssize_t n = -1;
    try {
      FileDescriptor fd = openRegularInput(path);
      n = ::pread(fd.get(), head, sizeof head, 0);
    } catch (const FileAccessError&) {
      return nullptr;
    }
    if (n < 0) return nullptr;
    return std::make_shared<VipsImageSource>(
        path, nullptr, imageTypeFromBytes(head, static_cast<std::size_t>(n)));
  }

  std::shared_ptr<ImageSource> sourceFromBytes(
      std::shared_ptr<const std::vector<std::uint8_t>> bytes) override {
    if (!bytes || bytes->empty()) return nullptr;
    auto type = imageTypeFromBytes(bytes->data(), bytes->size());
    return std::make_shared<VipsImageSource>(std::string(), std::move(bytes), std::move(type));
  }
};

}  // namespace

std::shared_ptr<ImageIO> makeVipsImageIO() { return std::make_shared<VipsImageIO>(); }

}  // namespace clipvane::platform::linux_impl
