#include "stack/Import/Prepare.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include <nlohmann/json.hpp>

#include "stack/Surface/Arguments.h"
#include "Platform/Dispatch.h"
#include "Platform/ImageIO.h"
#include "Platform/PngWriter.h"
#include "stack/Platform/StackFiles.h"

namespace clipvane::stack {

const std::array<const char*, 7> kSupportedImageTypes = {
    platform::kTypePNG,  platform::kTypeJPEG, platform::kTypeWebP, platform::kTypeHEIC,
    platform::kTypeHEIF, platform::kTypeTIFF, platform::kTypeGIF,
};

namespace {

// Absolute, and naming what it seems to name: a NUL byte would cut the path short
// where the file system reads it.
bool isAbsolutePath(const std::string& path) {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string::npos;
}

bool isSupported(const std::optional<std::string>& type) {
  if (!type) return false;
  return std::any_of(kSupportedImageTypes.begin(), kSupportedImageTypes.end(),
                     [&](const char* supported) { return *type == supported; });
}

// The thumbnail of a picture, decoded and encoded as PNG.
struct ThumbnailPart {
  int side = 0;
  bool made = false;
  std::vector<std::uint8_t> png;  // empty when encoding failed
};

// `make` gives the thumbnail picture of longer side `side`.
template <typename Make>
ThumbnailPart makeThumbnail(Make&& make, int side, platform::PngWriter& png) {
  ThumbnailPart part;
  part.side = side;
  std::optional<platform::Bitmap> bitmap;
  try {
    std::shared_ptr<platform::Image> image = make();
    if (image) bitmap = image->bitmap(platform::PixelLayout::RGBA, false);
  } catch (const std::exception&) {
    // Out of memory, say: the thumbnail was not made.
    bitmap.reset();
  }
  if (!bitmap) return part;
  part.made = true;
  try {
    part.png = png.encode(*bitmap);
  } catch (const std::exception&) {
    part.png.clear();
  }
  return part;
}

}  // namespace

std::optional<PrepareJob> prepareJobFromArguments(const ScriptArgs& args) {
  if (args.size() != 2) return std::nullopt;
  auto input = stringArg(args[0]);
  auto output = stringArg(args[1]);
  if (!input || !output || !isAbsolutePath(*input) || !isAbsolutePath(*output)) return std::nullopt;
  PrepareJob job;
  job.inputPath = std::move(*input);
  job.outputPath = std::move(*output);
  return job;
}

int thumbnailMaxPixelSize(double width, double height) {
  const double scale = std::min(1.0, std::min(kThumbnailWidth / width, kThumbnailHeight / height));
  // Rounded down, so the short side never exceeds its box, but not by a hair of
  // floating-point error: 260 / 4000 × 4000 must stay 260.
  const double side = std::floor(scale * std::max(width, height) + 1e-6);
  return static_cast<int>(std::max(1.0, side));
}

std::string base64(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t n = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (const std::size_t rest = size - i; rest > 0) {
    std::uint32_t n = std::uint32_t(bytes[i]) << 16;
    if (rest == 2) n |= std::uint32_t(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

// The full picture to write: the decoder's own pixels where they need no converting
// (no copy of the whole picture is made), else drawn into a straight RGBA bitmap.
struct FullPicture {
  std::optional<platform::PixelRows> rows;  // valid while the decoded image lives
  std::optional<platform::Bitmap> bitmap;

  bool made() const { return rows || bitmap; }
  int width() const { return rows ? rows->width : bitmap->width; }
  int height() const { return rows ? rows->height : bitmap->height; }
};

// The full-size PNG at the output path. The input itself is never replaced, whatever
// path leads to it: its pixels are the user's, the copy is the cache's.
platform::PngWriteStatus writeFull(const PrepareJob& job, const FullPicture& full, const ImportServices& services) {
  if (services.files->sameFile(job.inputPath, job.outputPath)) return platform::PngWriteStatus::CannotCreate;
  try {
    return full.rows ? services.png->write(job.outputPath, *full.rows)
                     : services.png->write(job.outputPath, *full.bitmap);
  } catch (const std::exception&) {
    return platform::PngWriteStatus::CannotFinalize;
  }
}

void runPrepareSteps(PrepareJob& job, const ImportServices& services) {
  auto fail = [&job](const char* message) { job.errorMessage = message; };

  // The path's own attributes: a symbolic link is refused, not followed.
  auto attributes = services.files->attributesOfItem(job.inputPath);
  if (!attributes || attributes->kind != FileKind::Regular || attributes->size > kMaxImportBytes)
    return fail(kPrepareFileInvalid);

  auto bytes = services.files->readFile(job.inputPath, kMaxImportBytes);
  if (!bytes || bytes->size() > kMaxImportBytes) return fail(kPrepareUnreadable);

  // The type comes from the bytes, never from the file name.
  std::shared_ptr<platform::ImageSource> source = services.images->sourceFromBytes(bytes);
  if (!source || !isSupported(source->type())) return fail(kPrepareUnsupportedType);

  // The header decides before anything is decoded, so a huge picture costs nothing.
  // A header that cannot be read at all (a bad checksum, say) is damage.
  const auto properties = source->properties();
  if (!properties) return fail(kPrepareDamaged);
  double width = static_cast<double>(properties->pixelWidth.value_or(0));
  double height = static_cast<double>(properties->pixelHeight.value_or(0));
  if (width > kMaxImportSide || width < 1 || height < 1 || height > kMaxImportSide ||
      width * height > kMaxImportPixels)
    return fail(kPrepareTooLarge);

  // Both images come with the orientation applied; the thumbnail's size follows the
  // turned picture. A source that makes thumbnails from the decoded pixels has them
  // made beside the decoding, from each row as it is decoded, where it can; else once
  // the full image is there, beside the full image's encoding. Otherwise the
  // thumbnail comes from the file, beside the full decode, sized from the header's
  // orientation; should the decoded picture turn out otherwise, it is made again for
  // the size the picture really has.
  const bool fromPixels = source->thumbnailsFromDecodedPixels();
  auto thumbnailTask = std::make_shared<platform::Continuation<ThumbnailPart>>();
  bool thumbnailStarted = false;
  auto startThumbnail = [&](auto make, int side) {
    services.dispatcher->global([make = std::move(make), side, png = services.png, thumbnailTask] {
      thumbnailTask->resume(makeThumbnail(make, side, *png));
    });
    thumbnailStarted = true;
  };
  if (properties->orientation >= 5) std::swap(width, height);
  if (!fromPixels && services.dispatcher) {
    const int side = thumbnailMaxPixelSize(width, height);
    startThumbnail([source, side] { return source->thumbnail(side); }, side);
  }

  std::shared_ptr<platform::Image> image;
  std::unique_ptr<platform::ImageDecoding> decoding;
  if (fromPixels && services.dispatcher) decoding = source->beginOrientedDecoding();
  if (decoding) {
    const int side = thumbnailMaxPixelSize(decoding->width(), decoding->height());
    startThumbnail(decoding->thumbnailMaker(side), side);
    image = decoding->decode();
    // Undecoded, it has told the thumbnail so.
    decoding.reset();
  } else {
    image = source->orientedImage();
  }
  if (image) {
    width = image->width();
    height = image->height();
  }
  const int side = thumbnailMaxPixelSize(width, height);
  // Made from pixels already decoded, the thumbnail starts before the full image is
  // drawn and encoded. It can then fail only for want of memory, which is when the
  // copy written meanwhile stays behind a rejection.
  if (fromPixels && image && services.dispatcher && !thumbnailStarted)
    startThumbnail([source, image, side] { return source->thumbnailFrom(*image, side); }, side);
  const bool besideTheCopy = fromPixels && thumbnailStarted;
  FullPicture full;
  if (image) full.rows = image->plainRows();
  // Straight alpha, as PNG stores it: no rounding through premultiplication.
  if (image && !full.rows) full.bitmap = image->bitmap(platform::PixelLayout::RGBA, /*premultiplied=*/false);
  ThumbnailPart thumbnail;
  std::optional<platform::PngWriteStatus> written;
  auto fromFile = [&source, side] { return source->thumbnail(side); };
  if (!fromPixels) {
    thumbnail = services.dispatcher ? thumbnailTask->await(*services.dispatcher)
                                    : makeThumbnail(fromFile, side, *services.png);
    if (thumbnail.side != side) thumbnail = makeThumbnail(fromFile, side, *services.png);
  } else if (besideTheCopy) {
    if (full.made()) written = writeFull(job, full, services);
    thumbnail = thumbnailTask->await(*services.dispatcher);
  } else if (full.made()) {
    thumbnail = makeThumbnail([&] { return source->thumbnailFrom(*image, side); }, side, *services.png);
  }
  // The decoded pixels go as soon as nothing reads them any more.
  if (!full.rows) image.reset();
  source.reset();
  bytes.reset();
  if (!full.made() || !thumbnail.made) return fail(kPrepareDamaged);

  // Both encodings are attempted (the thumbnail's above), so the output file is
  // always fresh or reported.
  if (!written) written = writeFull(job, full, services);
  const std::vector<std::uint8_t>& thumbnailPng = thumbnail.png;

  nlohmann::json result = {
      {"width", full.width()},
      {"height", full.height()},
      {"thumbnail", "data:image/png;base64," + base64(thumbnailPng.data(), thumbnailPng.size())},
  };
  job.resultJson = json(result);
  if (thumbnailPng.empty() || *written != platform::PngWriteStatus::Written) fail(kPrepareCacheWrite);
}

}  // namespace

void prepareWork(PrepareJob& job, const ImportServices& services) {
  try {
    runPrepareSteps(job, services);
  } catch (const std::exception&) {
    // A picture too big for the memory there is (the header passed, the pixels did
    // not fit) must reject the promise, not end the host.
    job.resultJson.clear();
    job.errorMessage = kPrepareDamaged;
  }
}

PrepareOutcome prepareOutcome(const PrepareJob& job, bool workRan) {
  if (!workRan || !job.errorMessage.empty())
    return {false, job.errorMessage.empty() ? std::string(kPrepareCancelled) : job.errorMessage};
  return {true, job.resultJson};
}

}  // namespace clipvane::stack
