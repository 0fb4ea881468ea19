#pragma once
// Pictures without files: each path names a scripted picture. Counts decodes so that
// tests can tell a refusal from the header apart from one after decoding.
#include <atomic>
#include <map>
#include <mutex>

#include "Platform/ImageIO.h"

namespace clipvane::fakes {

struct FakePicture {
  std::optional<std::string> type = std::string(platform::kTypePNG);
  std::optional<platform::ImageProperties> properties;  // empty: the header cannot be read
  // Straight (not premultiplied) RGBA pixels as stored; empty: decoding fails.
  std::optional<platform::Bitmap> pixels;
  // Thumbnails from the decoded pixels (as PNG has them) rather than from the file.
  bool thumbnailsFromPixels = false;
  // Decoded pictures hand out their pixels in place (as straight RGBA) where a
  // writer can take them, instead of being drawn.
  bool plainRows = false;

  // An opaque or translucent picture of one colour, header and pixels agreeing.
  static FakePicture solid(int width, int height, std::uint8_t r = 0, std::uint8_t g = 0,
                           std::uint8_t b = 0, std::uint8_t a = 255);
  // A header that claims a size, with no pixels behind it.
  static FakePicture headerOnly(std::int64_t width, std::int64_t height);
};

class FakeImageIO : public platform::ImageIO {
 public:
  void add(const std::string& path, FakePicture picture);
  std::shared_ptr<platform::ImageSource> sourceAtPath(const std::string& path) override;
  // The bytes hold the text of a path given to add().
  std::shared_ptr<platform::ImageSource> sourceFromBytes(
      std::shared_ptr<const std::vector<std::uint8_t>> bytes) override;
  int decodes() const { return decodes_->load(); }
  // Decoded pictures drawn into bitmaps.
  int draws() const { return draws_->load(); }

 private:
  std::mutex mutex_;
  std::map<std::string, FakePicture> pictures_;
  std::shared_ptr<std::atomic<int>> decodes_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> draws_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace clipvane::fakes
