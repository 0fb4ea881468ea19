// Pictures drawn as straight RGBA, the form import writes as PNG: a translucent
// picture survives a round trip through the PNG writer and libvips unchanged, whether
// the bitmap's rows are packed or padded.
#include <gtest/gtest.h>

#include "Platform/ImageIO.h"
#include "Platform/Linux/LinuxPlatform.h"
#include "Platform/PngWriter.h"

namespace clipvane::platform {
namespace {

TEST(StraightDrawTest, TranslucentPixelsSurviveARoundTrip) {
  Bitmap original = Bitmap::make(37, 5, PixelLayout::RGBA, /*premultiplied=*/false);
  for (std::size_t i = 0; i < original.pixels.size(); ++i) original.pixels[i] = std::uint8_t(i * 37 + i / 3);
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(encodePng(original));
  auto source = linux_impl::makeVipsImageIO()->sourceFromBytes(bytes);
  ASSERT_TRUE(source);
  auto image = source->orientedImage();
  ASSERT_TRUE(image);

  Bitmap packed = Bitmap::make(37, 5, PixelLayout::RGBA, false);
  ASSERT_TRUE(image->draw(packed));
  EXPECT_EQ(packed.pixels, original.pixels);

  Bitmap padded = Bitmap::make(37, 5, PixelLayout::RGBA, false);
  padded.bytesPerRow = 37 * 4 + 12;
  padded.pixels.assign(padded.bytesPerRow * 5, 0);
  ASSERT_TRUE(image->draw(padded));
  for (int y = 0; y < 5; ++y)
    EXPECT_TRUE(std::equal(original.row(y), original.row(y) + 37 * 4, padded.row(y))) << "row " << y;

  Bitmap wrongSize = Bitmap::make(36, 5, PixelLayout::RGBA, false);
  EXPECT_FALSE(image->draw(wrongSize));
}

}  // namespace
}  // namespace clipvane::platform
