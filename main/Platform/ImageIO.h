#pragma once
// Reading pictures: an image source over a file or over bytes, the properties of its
// first image from the header alone, decoding, thumbnails, and drawing into bitmaps.
// Writing PNG lives in Platform/PngWriter.h.
//
// Every object here may be used from any thread; one source or image from several
// threads at once is fine too.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Bitmap.h"
#include "Platform/PixelRows.h"

namespace clipvane::platform {

// Type identifiers, decided from the bytes, never from a file name.
inline constexpr const char* kTypePNG = "public.png";
inline constexpr const char* kTypeJPEG = "public.jpeg";
inline constexpr const char* kTypeWebP = "org.webmproject.webp";
inline constexpr const char* kTypeHEIC = "public.heic";
inline constexpr const char* kTypeHEIF = "public.heif";
inline constexpr const char* kTypeTIFF = "public.tiff";
inline constexpr const char* kTypeGIF = "com.compuserve.gif";
inline constexpr const char* kTypeBMP = "com.microsoft.bmp";
inline constexpr const char* kTypeAVIF = "public.avif";

// What the header of an image says. A size the header does not give is empty.
struct ImageProperties {
  std::optional<std::int64_t> pixelWidth;
  std::optional<std::int64_t> pixelHeight;
  // 1 to 8 as the stored orientation tag numbers them; 1 (up) when there is none.
  int orientation = 1;
};

// A decoded picture (its pixels are in memory). Its size is the size of the pixel
// grid as stored, or as turned when the image came from a thumbnail call.
class Image {
 public:
  virtual ~Image() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
  // Draws the picture into the full rectangle of `into`, which must have the
  // picture's own size: colours converted to sRGB (embedded profiles honoured), grey
  // widened, a missing alpha made opaque, deep colour rounded to 8 bits, then laid out
  // as the bitmap asks (RGBA or BGRA, premultiplied or straight). False when the
  // pixels cannot be produced or the bitmap does not fit; `into` is then undefined.
  virtual bool draw(Bitmap& into) const = 0;
  // The picture's own pixels, where they already are what drawing into a straight
  // RGBA bitmap gives (less the alpha of a picture that has none): 8-bit sRGB, RGB or
  // RGBA, no colour profile. Valid while this image lives; empty when the pixels
  // need converting, which draw() does.
  virtual std::optional<PixelRows> plainRows() const { return std::nullopt; }
  // Convenience: a new bitmap of the picture's size drawn as above; empty on failure.
  std::optional<Bitmap> bitmap(PixelLayout layout = PixelLayout::RGBA,
                               bool premultiplied = true) const {
    Bitmap b = Bitmap::make(width(), height(), layout, premultiplied);
    if (!draw(b)) return std::nullopt;
    return b;
  }
};

// A picture being decoded from the top down on one thread while its thumbnail is
// made on another from the rows already there, so that neither waits for the whole
// of the other.
class ImageDecoding {
 public:
  virtual ~ImageDecoding() = default;
  // The size of the picture as decoded, its orientation applied.
  virtual int width() const = 0;
  virtual int height() const = 0;
  // What the source's thumbnail(maxPixelSize) gives, made from this decoding's rows as
  // they come: to be run on another thread beside decode(). It holds no claim on the
  // decoding: dropped undecoded, or failing, the decoding makes it fail, never wait.
  virtual std::function<std::shared_ptr<Image>()> thumbnailMaker(int maxPixelSize) const = 0;
  // Decodes the picture on the calling thread, once: what the source's orientedImage()
  // gives; null when it cannot be decoded.
  virtual std::shared_ptr<Image> decode() = 0;
};

class ImageSource {
 public:
  virtual ~ImageSource() = default;
  // The type identifier the bytes show, empty when they show no known picture format.
  virtual std::optional<std::string> type() const = 0;
  // Properties of image 0 read from the header, without decoding pixels; empty when
  // the bytes cannot be read as a picture.
  virtual std::optional<ImageProperties> properties() const = 0;
  // Decodes image 0 (the first frame of an animation) as stored: orientation NOT
  // applied. Null when it cannot be decoded, a damaged or truncated file included, and
  // when its header claims more than kMaxDecodedPixels.
  virtual std::shared_ptr<Image> image() const = 0;
  // Image 0 with its orientation applied, scaled down (never up) so that its longer
  // side is at most `maxPixelSize` (at least 1 pixel per side). Null on failure.
  virtual std::shared_ptr<Image> thumbnail(int maxPixelSize) const = 0;
  // Image 0 at full size with its orientation applied (sides swap for quarter turns).
  virtual std::shared_ptr<Image> orientedImage() const = 0;
  // The picture thumbnail(maxPixelSize) gives, made from `oriented` (this source's
  // orientedImage()) where its pixels give the very same result, so that the file is
  // decoded once; otherwise from the source, as thumbnail() does.
  virtual std::shared_ptr<Image> thumbnailFrom(const Image& oriented, int maxPixelSize) const {
    (void)oriented;
    return thumbnail(maxPixelSize);
  }
  // True when that thumbnail comes from the decoded pixels (it then waits for them);
  // false when it comes from the source (a reduced decode that may run beside the
  // full one).
  virtual bool thumbnailsFromDecodedPixels() const { return false; }
  // orientedImage()'s decoding, begun (the header read, nothing decoded), for a source
  // whose thumbnails come from the decoded pixels and can follow them row by row.
  // Null where it cannot: orientedImage() then decodes as a whole, and decides.
  virtual std::unique_ptr<ImageDecoding> beginOrientedDecoding() const { return nullptr; }
};

class ImageIO {
 public:
  virtual ~ImageIO() = default;
  // A source over the file at `path`; null when the file cannot be opened. A file that
  // is no picture still gives a source, with no type and no properties.
  virtual std::shared_ptr<ImageSource> sourceAtPath(const std::string& path) = 0;
  // A source over bytes in memory (kept alive by the source); null when empty.
  virtual std::shared_ptr<ImageSource> sourceFromBytes(
      std::shared_ptr<const std::vector<std::uint8_t>> bytes) = 0;
};

// No picture larger than this is ever decoded (the largest any tool or the addon takes):
// a few kilobytes of header may claim billions of pixels.
inline constexpr std::int64_t kMaxDecodedPixels = 64'000'000;

// Image 0 as image() decodes it, but only when the header gives a size of at most
// `maxPixels` (and the decoded picture keeps to it): a picture too big for its tool is
// refused before anything is decoded. Null otherwise, as for a picture that does not
// decode.
std::shared_ptr<Image> decodeWithin(const ImageSource& source, std::int64_t maxPixels);

// How many of a file's first bytes decide its type: a file read from a path and the
// same bytes handed over in memory are typed alike.
inline constexpr std::size_t kImageTypeBytes = 4096;

// The type identifier a file's first bytes show (at least 32 bytes are needed to tell
// the ISO media formats apart), or empty; bytes past kImageTypeBytes are not looked at.
// Shared by every implementation.
std::optional<std::string> imageTypeFromBytes(const std::uint8_t* bytes, std::size_t size);

}  // namespace clipvane::platform
