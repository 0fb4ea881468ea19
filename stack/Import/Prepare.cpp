#include "stack/Import/Prepare.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include <nlohmann/json.hpp>

#include "stack/Module/Arguments.h"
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

// `decoded` is the full picture when the source makes its thumbnails from those
// pixels; null when it makes them from the file.
ThumbnailPart makeThumbnail(const platform::ImageSource& source, const platform::Image* decoded, int side,
                            platform::PngWriter& png) {
  ThumbnailPart part;
  part.side = side;
  std::optional<platform::Bitmap> bitmap;
  try {
    auto image = decoded ? source.thumbnailFrom(*decoded, side) : source.thumbnail(side);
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

// The full-size PNG at the output path. The input itself is never replaced, whatever
// path leads to it: its pixels are the user's, the copy is the cache's.
platform::PngWriteStatus writeFull(const PrepareJob& job, const platform::Bitmap& full,
                                   const ImportServices& services) {
  if (services.files->sameFile(job.inputPath, job.outputPath)) return platform::PngWriteStatus::CannotCreate;
  try {
    return services.png->write(job.outputPath, full);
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
  // turned picture. A source that makes thumbnails from the decoded pixels gets them
  // once the full image is there, and the thumbnail is made beside the full image's
  // encoding. Otherwise the thumbnail comes from the file, beside the full decode,
  // sized from the header's orientation; should the decoded picture turn out
  // otherwise, it is made again for the size the picture really has.
  const bool fromPixels = source->thumbnailsFromDecodedPixels();
  auto thumbnailTask = std::make_shared<platform::Continuation<ThumbnailPart>>();
  auto startThumbnail = [&](std::shared_ptr<platform::Image> decoded, int side) {
    if (!services.dispatcher) return;
    services.dispatcher->global([source, decoded, side, png = services.png, thumbnailTask] {
      thumbnailTask->resume(makeThumbnail(*source, decoded.get(), side, *png));
    });
  };
  if (properties->orientation >= 5) std::swap(width, height);
  if (!fromPixels) startThumbnail(nullptr, thumbnailMaxPixelSize(width, height));

  std::shared_ptr<platform::Image> image = source->orientedImage();
  if (image) {
    width = image->width();
    height = image->height();
  }
  const int side = thumbnailMaxPixelSize(width, height);
  // Made from pixels already decoded, the thumbnail starts before the full image is
  // drawn and encoded. It can then fail only for want of memory, which is when the
  // copy written meanwhile stays behind a rejection.
  const bool besideTheCopy = fromPixels && image && services.dispatcher;
  if (besideTheCopy) startThumbnail(image, side);
  std::optional<platform::Bitmap> full;
  // Straight alpha, as PNG stores it: no rounding through premultiplication.
  if (image) full = image->bitmap(platform::PixelLayout::RGBA, /*premultiplied=*/false);
  ThumbnailPart thumbnail;
  std::optional<platform::PngWriteStatus> written;
  if (!fromPixels) {
    thumbnail = services.dispatcher ? thumbnailTask->await(*services.dispatcher)
                                    : makeThumbnail(*source, nullptr, side, *services.png);
    if (thumbnail.side != side) thumbnail = makeThumbnail(*source, nullptr, side, *services.png);
  } else if (besideTheCopy) {
    if (full) written = writeFull(job, *full, services);
    thumbnail = thumbnailTask->await(*services.dispatcher);
  } else if (full) {
    thumbnail = makeThumbnail(*source, image.get(), side, *services.png);
  }
  image.reset();
  source.reset();
  bytes.reset();
  if (!full || !thumbnail.made) return fail(kPrepareDamaged);

  // Both encodings are attempted (the thumbnail's above), so the output file is
  // always fresh or reported.
  if (!written) written = writeFull(job, *full, services);
  const std::vector<std::uint8_t>& thumbnailPng = thumbnail.png;

  nlohmann::json result = {
      {"width", full->width},
      {"height", full->height},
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
