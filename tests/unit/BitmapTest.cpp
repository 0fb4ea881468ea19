// Pictures whose bytes are lent by another owner (frame buffers the display server
// writes into): copies own their bytes, changes of size leave the lender alone, and
// frames whose fourth bytes are padding become opaque pictures.
#include <gtest/gtest.h>

#include "Capture/FrameImage.h"
#include "Platform/Bitmap.h"

using namespace clipvane;
using namespace clipvane::platform;

namespace {

struct Lender : PixelMemory {
  std::vector<std::uint8_t> bytes;
  bool* released;
  Lender(std::size_t n, bool* flag) : bytes(n, 9), released(flag) {}
  ~Lender() override { *released = true; }
};

Bitmap lentBitmap(int w, int h, bool* released, std::shared_ptr<Lender>* keep = nullptr) {
  auto lender = std::make_shared<Lender>(std::size_t(w) * h * 4, released);
  if (keep) *keep = lender;
  Bitmap b;
  b.width = w;
  b.height = h;
  b.bytesPerRow = std::size_t(w) * 4;
  b.layout = PixelLayout::BGRA;
  auto* data = lender->bytes.data();
  const std::size_t size = lender->bytes.size();
  b.pixels = PixelStore::lent(std::move(lender), data, size);
  return b;
}

}  // namespace

TEST(Bitmap, CopiesOfLentPixelsOwnTheirBytesAndTheLenderGoesWithTheLastUser) {
  bool released = false;
  std::shared_ptr<Lender> lender;
  {
    Bitmap lent = lentBitmap(2, 2, &released, &lender);
    EXPECT_EQ(lent.pixels.data(), lender->bytes.data());
    EXPECT_EQ(lent.pixels.memory(), lender.get());
    lent.pixels[0] = 1;  // writes the lender's memory
    EXPECT_EQ(lender->bytes[0], 1);

    Bitmap copy = lent;
    EXPECT_EQ(copy.pixels.memory(), nullptr);
    EXPECT_NE(copy.pixels.data(), lender->bytes.data());
    EXPECT_EQ(copy.pixels, lent.pixels);
    copy.pixels[1] = 2;
    EXPECT_EQ(lender->bytes[1], 9);

    Bitmap moved = std::move(lent);
    EXPECT_EQ(moved.pixels.data(), lender->bytes.data());
    EXPECT_TRUE(lent.pixels.empty());

    moved.pixels.resize(8);  // a size of its own: the lender's bytes stay as they are
    EXPECT_EQ(moved.pixels.memory(), nullptr);
    EXPECT_EQ(moved.pixels.size(), 8u);
    EXPECT_EQ(moved.pixels[0], 1);
    EXPECT_EQ(lender->bytes.size(), 16u);

    bool otherReleased = false;
    Bitmap again = lentBitmap(1, 1, &otherReleased);
    again.pixels.assign(4, 7);
    EXPECT_TRUE(otherReleased);  // nothing holds the other lender any more
    EXPECT_EQ(again.pixels.memory(), nullptr);
    EXPECT_EQ(again.pixels[3], 7);
  }
  EXPECT_FALSE(released);  // the test still holds the first lender
  lender.reset();
  EXPECT_TRUE(released);
}

TEST(Bitmap, AFrameWithPaddingForAlphaBecomesAnOpaquePicture) {
  for (bool ignored : {false, true}) {
    auto frame = std::make_shared<Bitmap>(Bitmap::make(3, 2, PixelLayout::BGRA));
    frame->alphaIgnored = ignored;
    for (std::size_t i = 0; i < frame->pixels.size(); ++i) frame->pixels[i] = std::uint8_t(i);
    auto picture = renderFrame(frame);
    ASSERT_TRUE(picture);
    for (std::size_t i = 0; i < picture->pixels.size(); ++i) {
      const bool alpha = i % 4 == 3;
      EXPECT_EQ(picture->pixels[i], alpha && ignored ? 0xff : std::uint8_t(i)) << i << (ignored ? " padded" : "");
    }
  }
}
