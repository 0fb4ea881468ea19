#include "fakes/FakeImageIO.h"

namespace clipvane::fakes {
namespace {

using platform::Bitmap;

class FakeImage final : public platform::Image {
 public:
  FakeImage(Bitmap pixels, bool plainRows, std::shared_ptr<std::atomic<int>> draws)
      : pixels_(std::move(pixels)), plainRows_(plainRows), draws_(std::move(draws)) {}
  int width() const override { return pixels_.width; }
  int height() const override { return pixels_.height; }
  std::optional<platform::PixelRows> plainRows() const override {
    if (!plainRows_) return std::nullopt;
    return platform::PixelRows{pixels_.pixels.data(), pixels_.bytesPerRow, pixels_.width, pixels_.height, 4};
  }
  bool draw(Bitmap& into) const override {
    ++*draws_;
    if (into.width != pixels_.width || into.height != pixels_.height) return false;
    for (int y = 0; y < into.height; ++y) {
      const std::uint8_t* s = pixels_.row(y);
      std::uint8_t* d = into.row(y);
      for (int x = 0; x < into.width; ++x, s += 4, d += 4) {
        unsigned c[3] = {s[0], s[1], s[2]};
        const unsigned a = s[3];
        if (into.premultiplied)
          for (auto& v : c) v = (v * a + 127) / 255;
        const bool bgra = into.layout == platform::PixelLayout::BGRA;
        d[0] = static_cast<std::uint8_t>(bgra ? c[2] : c[0]);
        d[1] = static_cast<std::uint8_t>(c[1]);
        d[2] = static_cast<std::uint8_t>(bgra ? c[0] : c[2]);
        d[3] = static_cast<std::uint8_t>(a);
      }
    }
    return true;
  }

 private:
  Bitmap pixels_;
  bool plainRows_;
  std::shared_ptr<std::atomic<int>> draws_;
};

class FakeSource final : public platform::ImageSource {
 public:
  FakeSource(FakePicture picture, std::shared_ptr<std::atomic<int>> decodes, std::shared_ptr<std::atomic<int>> draws)
      : picture_(std::move(picture)), decodes_(std::move(decodes)), draws_(std::move(draws)) {}
  std::optional<std::string> type() const override { return picture_.type; }
  std::optional<platform::ImageProperties> properties() const override { return picture_.properties; }
  std::shared_ptr<platform::Image> image() const override {
    ++*decodes_;
    if (!picture_.pixels) return nullptr;
    return std::make_shared<FakeImage>(*picture_.pixels, picture_.plainRows, draws_);
  }
  std::shared_ptr<platform::Image> thumbnail(int) const override { return image(); }
  std::shared_ptr<platform::Image> orientedImage() const override { return image(); }
  bool thumbnailsFromDecodedPixels() const override { return picture_.thumbnailsFromPixels; }
  // The decoded picture itself, at its own size, and no decode.
  std::shared_ptr<platform::Image> thumbnailFrom(const platform::Image& oriented, int side) const override {
    if (!picture_.thumbnailsFromPixels) return thumbnail(side);
    auto pixels = oriented.bitmap(platform::PixelLayout::RGBA, false);
    if (!pixels) return nullptr;
    return std::make_shared<FakeImage>(std::move(*pixels), picture_.plainRows, draws_);
  }

 private:
  FakePicture picture_;
  std::shared_ptr<std::atomic<int>> decodes_;
  std::shared_ptr<std::atomic<int>> draws_;
};

}  // namespace

FakePicture FakePicture::solid(int width, int height, std::uint8_t r, std::uint8_t g,
                               std::uint8_t b, std::uint8_t a) {
  FakePicture p;
  p.properties = platform::ImageProperties{width, height, 1};
  // Marked as not premultiplied, since draw() applies the alpha itself when the target needs it.
  Bitmap bitmap = Bitmap::make(width, height, platform::PixelLayout::RGBA, false);
  for (std::size_t i = 0; i < bitmap.pixels.size(); i += 4) {
    bitmap.pixels[i] = r;
    bitmap.pixels[i + 1] = g;
    bitmap.pixels[i + 2] = b;
    bitmap.pixels[i + 3] = a;
  }
  p.pixels = std::move(bitmap);
  return p;
}

FakePicture FakePicture::headerOnly(std::int64_t width, std::int64_t height) {
  FakePicture p;
  p.properties = platform::ImageProperties{width, height, 1};
  return p;
}

void FakeImageIO::add(const std::string& path, FakePicture picture) {
  std::lock_guard<std::mutex> lock(mutex_);
  pictures_[path] = std::move(picture);
}

std::shared_ptr<platform::ImageSource> FakeImageIO::sourceAtPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = pictures_.find(path);
  if (it == pictures_.end()) return nullptr;
  return std::make_shared<FakeSource>(it->second, decodes_, draws_);
}

std::shared_ptr<platform::ImageSource> FakeImageIO::sourceFromBytes(
    std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
  if (!bytes) return nullptr;
  // The lock is left to sourceAtPath(), because std::mutex must not be locked twice by one thread.
  return sourceAtPath(std::string(bytes->begin(), bytes->end()));
}

}  // namespace clipvane::fakes
