// The libvips picture facility on real files written by image_fixtures.py.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <iterator>
#include <thread>

#include "Platform/ImageIO.h"
#include "Platform/Linux/LinuxPlatform.h"

namespace fs = std::filesystem;
using namespace clipvane::platform;

namespace {

// Each test asks an ImageIO for a source, from a path or from bytes in memory, and follows it
// through type, header properties, decoded image and bitmap, where an empty result marks the stage
// that failed. The fixture has a Python script write the pictures once for the whole suite, into a
// temporary folder named after the process, and the tests then just read them. The PNG table test
// stands apart: it runs its own script, takes the list of files from that script's output and puts
// them all through one loop.
class ImageIOTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("clipvane-images-" + std::to_string(getpid())));
    const fs::path script = fs::path(CLIPVANE_TESTS_DIR) / "platform" / "image_fixtures.py";
    const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + dir_->string() + "'";
    // The script has to exit with zero, since every later test reads files from this folder. The
    // paths are in single quotes so that a space in one doesn't split the argument.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  static std::string at(const char* name) { return (*dir_ / name).string(); }
  static std::shared_ptr<const std::vector<std::uint8_t>> bytesOf(const char* name) {
    // A file that can't be opened yields an empty vector here, not an error, because the iterator
    // over a failed stream equals the end iterator at once.
    std::ifstream in(at(name), std::ios::binary);
    return std::make_shared<const std::vector<std::uint8_t>>(std::istreambuf_iterator<char>(in),
                                                             std::istreambuf_iterator<char>());
  }
  // GoogleTest builds a new fixture object for every test, so each test gets its own ImageIO,
  // while the folder behind dir_ is shared.
  std::shared_ptr<ImageIO> io_ = linux_impl::makeVipsImageIO();
  static fs::path* dir_;
};
fs::path* ImageIOTest::dir_ = nullptr;

TEST_F(ImageIOTest, TypesComeFromTheBytes) {
  // jpeg-named.png expects JPEG: the content decides, whatever the extension says.
  const std::pair<const char*, const char*> cases[] = {
      {"pic.png", kTypePNG},   {"photo.jpg", kTypeJPEG}, {"jpeg-named.png", kTypeJPEG},
      {"anim.gif", kTypeGIF},  {"pic.webp", kTypeWebP},  {"pic.tiff", kTypeTIFF},
      {"pic.bmp", kTypeBMP},   {"pic.heic", kTypeHEIC},
  };
  for (auto [name, type] : cases) {
    if (!fs::exists(at(name))) continue;  // heif-enc missing
    auto source = io_->sourceAtPath(at(name));
    ASSERT_TRUE(source) << name;
    EXPECT_EQ(source->type(), std::optional<std::string>(type)) << name;
    // The bytes come without a path, so the type can't have been taken from a name.
    EXPECT_EQ(io_->sourceFromBytes(bytesOf(name))->type(), std::optional<std::string>(type)) << name;
  }
  auto text = io_->sourceAtPath(at("notapicture.txt"));
  // A readable file that is no picture still gives a source, and its type, properties and image
  // are empty. A missing path or a folder gives no source at all.
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->type());
  EXPECT_FALSE(text->properties());
  EXPECT_FALSE(text->image());
  EXPECT_FALSE(io_->sourceAtPath(at("missing.png")));
  EXPECT_FALSE(io_->sourceAtPath(dir_->string()));
}

TEST_F(ImageIOTest, EveryFormatDecodes) {
  for (const char* name : {"pic.png", "pic.webp", "pic.tiff", "pic.heic"}) {
    if (!fs::exists(at(name))) continue;
    auto image = io_->sourceAtPath(at(name))->image();
    ASSERT_TRUE(image) << name;
    auto bitmap = image->bitmap();
    ASSERT_TRUE(bitmap) << name;
    // Four bytes a pixel, so this is column 5 of row 4, at byte 20 of the row.
    const std::uint8_t* p = bitmap->row(4) + 5 * 4;
    // The HEIC picture may be off by 8 in each colour, so red may lie between 4 and 20. The others
    // must match exactly, and alpha must be 255 in all of them.
    const int tolerance = std::string(name) == "pic.heic" ? 8 : 0;
    EXPECT_NEAR(p[0], 12, tolerance) << name;
    EXPECT_NEAR(p[1], 200, tolerance) << name;
    EXPECT_NEAR(p[2], 99, tolerance) << name;
    EXPECT_EQ(p[3], 255) << name;
  }
}

TEST_F(ImageIOTest, OrientationIsReadButAppliedOnlyWhenAsked) {
  auto source = io_->sourceAtPath(at("photo.jpg"));
  auto props = source->properties();
  ASSERT_TRUE(props);
  EXPECT_EQ(props->pixelWidth, 40);
  EXPECT_EQ(props->pixelHeight, 30);
  EXPECT_EQ(props->orientation, 6);

  auto stored = source->image();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->width(), 40);
  EXPECT_EQ(stored->height(), 30);
  auto turned = source->orientedImage();
  ASSERT_TRUE(turned);
  EXPECT_EQ(turned->width(), 30);
  EXPECT_EQ(turned->height(), 40);
  // Turned clockwise, the blue band of the stored left edge lies along the top.
  auto bitmap = turned->bitmap();
  ASSERT_TRUE(bitmap);
  EXPECT_GT(bitmap->row(2)[15 * 4 + 2], 150);
  EXPECT_LT(bitmap->row(38)[15 * 4 + 2], 100);

  // Turned, the picture is still 8-bit sRGB in memory: handed out in place, the very
  // pixels drawing gives.
  auto rows = turned->plainRows();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->channels, 3);
  ASSERT_EQ(rows->width, 30);
  auto straight = turned->bitmap(PixelLayout::RGBA, false);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 30; ++x)
      for (int c = 0; c < 3; ++c) ASSERT_EQ(rows->row(y)[x * 3 + c], straight->row(y)[x * 4 + c]);
  EXPECT_TRUE(stored->plainRows());

  auto thumb = source->thumbnail(20);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->width(), 15);
  EXPECT_EQ(thumb->height(), 20);
  auto notEnlarged = source->thumbnail(1000);
  ASSERT_TRUE(notEnlarged);
  EXPECT_EQ(notEnlarged->width(), 30);
  EXPECT_EQ(notEnlarged->height(), 40);
  auto tiny = source->thumbnail(1);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->height(), 1);
  EXPECT_EQ(tiny->width(), 1);
}

TEST_F(ImageIOTest, DrawsPremultipliedStraightAndBgra) {
  auto image = io_->sourceFromBytes(bytesOf("rgba.png"))->image();
  ASSERT_TRUE(image);
  auto pre = image->bitmap();
  ASSERT_TRUE(pre);
  // Three pixels by two, premultiplied, with no padding between rows, as the whole buffer is
  // compared. The half transparent white pixel becomes 128 in all four bytes, and the fully
  // transparent one is all zero.
  const std::uint8_t expected[] = {255, 0,   0,  255, 128, 128, 128, 128, 0,   0,   0, 0,
                                   0,   255, 0,  255, 40,  20,  10,  51,  0,   0, 255, 255};
  EXPECT_EQ(std::vector<std::uint8_t>(pre->pixels.begin(), pre->pixels.end()),
            std::vector<std::uint8_t>(std::begin(expected), std::end(expected)));
  auto straight = image->bitmap(PixelLayout::RGBA, false);
  ASSERT_TRUE(straight);
  // The same pixel as 40, 20, 10, 51 above, now straight: 200 * 51 / 255 = 40, so red must read
  // 200 again.
  EXPECT_EQ(straight->row(1)[4], 200);
  EXPECT_EQ(straight->row(1)[7], 51);
  auto bgra = image->bitmap(PixelLayout::BGRA, true);
  ASSERT_TRUE(bgra);
  EXPECT_EQ(bgra->row(0)[2], 255);
  EXPECT_EQ(bgra->row(0)[0], 0);
  // The picture is 3 by 2, so a 2 by 2 target is refused, neither cropped nor scaled.
  Bitmap wrongSize = Bitmap::make(2, 2, PixelLayout::RGBA);
  EXPECT_FALSE(image->draw(wrongSize));
}

TEST_F(ImageIOTest, GreyDeepColourAndFirstFrame) {
  auto grey = io_->sourceAtPath(at("grey16.png"))->image()->bitmap();
  ASSERT_TRUE(grey);
  // Different channels are read from pixel to pixel, which shows that the grey value is spread
  // over red, green and blue.
  EXPECT_EQ(grey->row(0)[0], 0);
  EXPECT_EQ(grey->row(0)[4 + 1], 255);
  EXPECT_EQ(grey->row(1)[0 + 2], 128);
  EXPECT_EQ(grey->row(1)[4], 20);
  EXPECT_EQ(grey->row(1)[7], 255);

  auto source = io_->sourceAtPath(at("anim.gif"));
  // libvips can load an animation as one tall strip of frames. A height of 4, in the properties
  // and in the bitmap, shows that one frame is reported and decoded.
  EXPECT_EQ(source->properties()->pixelHeight, 4);
  auto frame = source->image()->bitmap();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->height, 4);
  EXPECT_EQ(frame->row(3)[0], 255);
  EXPECT_EQ(frame->row(3)[2], 0);
}

TEST_F(ImageIOTest, DamagedPixelDataFailsAtDecodingNotAtTheHeader) {
  auto source = io_->sourceAtPath(at("truncated.png"));
  ASSERT_TRUE(source);
  auto props = source->properties();
  ASSERT_TRUE(props);
  EXPECT_EQ(props->pixelWidth, 300);
  // The header is whole, so the size is known, but decoding has to fail outright and not hand back
  // a partly filled picture. The thumbnail follows the same rule.
  EXPECT_FALSE(source->image());
  EXPECT_FALSE(source->thumbnail(50));
}

}  // namespace

namespace {

// Every kind of PNG (written by png_table.py) decodes to the RGBA the file means; a
// damaged one fails to decode, and one whose header is damaged has no properties.
TEST(PngTableTest, EveryKindOfPngDecodesAndDamageFails) {
  const fs::path dir = fs::temp_directory_path() / ("clipvane-png-table-" + std::to_string(getpid()));
  const fs::path script = fs::path(CLIPVANE_TESTS_DIR) / "platform" / "png_table.py";
  const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + dir.string() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_TRUE(pipe);
  std::vector<std::pair<std::string, std::string>> table;
  char name[256], kind[32];
  while (std::fscanf(pipe, "%255s %31s", name, kind) == 2) table.emplace_back(name, kind);
  ASSERT_EQ(::pclose(pipe), 0) << command;
  ASSERT_GT(table.size(), 30u);

  auto io = linux_impl::makeVipsImageIO();
  auto read = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::make_shared<const std::vector<std::uint8_t>>(std::istreambuf_iterator<char>(in),
                                                             std::istreambuf_iterator<char>());
  };
  for (const auto& [file, what] : table) {
    SCOPED_TRACE(file);
    const fs::path path = dir / file;
    for (auto source : {io->sourceAtPath(path.string()), io->sourceFromBytes(read(path))}) {
      ASSERT_TRUE(source);
      EXPECT_EQ(source->type(), std::optional<std::string>(kTypePNG));
      auto oriented = source->orientedImage();
      // Decoded with the thumbnail following the rows on another thread: the same
      // picture and the same thumbnail; damage fails both, and nothing waits forever.
      std::shared_ptr<Image> decoded, followed;
      if (auto decoding = source->beginOrientedDecoding()) {
        std::thread thumbnail([&followed, maker = decoding->thumbnailMaker(100)] { followed = maker(); });
        decoded = decoding->decode();
        thumbnail.join();
      }
      const bool libvipsDecides = file.find("exif") != std::string::npos || file.find("iccp") != std::string::npos;
      if (what == "damaged") {
        EXPECT_FALSE(oriented);
        EXPECT_FALSE(decoded);
        EXPECT_FALSE(followed);
        EXPECT_FALSE(source->image());
        EXPECT_FALSE(source->thumbnail(50));
        EXPECT_EQ(source->properties().has_value(), file != "damaged-ihdr-crc.png");
        continue;
      }
      ASSERT_TRUE(oriented);
      EXPECT_NE(source->beginOrientedDecoding() != nullptr, libvipsDecides);
      if (!libvipsDecides) {
        ASSERT_TRUE(decoded && followed);
        EXPECT_EQ(decoded->bitmap(PixelLayout::RGBA, false)->pixels, oriented->bitmap(PixelLayout::RGBA, false)->pixels);
        EXPECT_EQ(followed->bitmap(PixelLayout::RGBA, false)->pixels,
                  source->thumbnailFrom(*oriented, 100)->bitmap(PixelLayout::RGBA, false)->pixels);
      }
      auto properties = source->properties();
      ASSERT_TRUE(properties);
      const bool turned = properties->orientation >= 5;
      EXPECT_EQ(oriented->width(), turned ? 97 : 131);
      EXPECT_EQ(oriented->height(), turned ? 131 : 97);
      // The thumbnail from the decoded pixels is the one from the file.
      auto fromFile = source->thumbnail(100)->bitmap(PixelLayout::RGBA, false);
      auto fromPixels = source->thumbnailFrom(*oriented, 100)->bitmap(PixelLayout::RGBA, false);
      ASSERT_TRUE(fromFile && fromPixels);
      EXPECT_EQ(std::max(fromFile->width, fromFile->height), 100);
      EXPECT_EQ(fromFile->pixels, fromPixels->pixels);
      if (what != "pixels") continue;
      auto pixels = oriented->bitmap(PixelLayout::RGBA, false);
      ASSERT_TRUE(pixels);
      const auto expected = read(dir / (file + ".rgba"));
      ASSERT_EQ(pixels->pixels.size(), expected->size());
      std::size_t differing = 0;
      for (std::size_t i = 0; i < expected->size(); ++i) differing += pixels->pixels[i] != (*expected)[i];
      EXPECT_EQ(differing, 0u);
      // 8-bit colour (palettes expanded) is handed out in place, as the same pixels;
      // grey and deep colour need converting.
      const bool plain = file.rfind("rgb8", 0) == 0 || file.rfind("rgba8", 0) == 0 || file.rfind("palette", 0) == 0;
      const auto rows = oriented->plainRows();
      ASSERT_EQ(rows.has_value(), plain);
      if (!rows) continue;
      differing = 0;
      for (int y = 0; y < rows->height; ++y)
        for (int x = 0; x < rows->width; ++x)
          for (int c = 0; c < 4; ++c) {
            const std::uint8_t got = c < rows->channels ? rows->row(y)[x * rows->channels + c] : 255;
            differing += got != (*expected)[(std::size_t(y) * rows->width + x) * 4 + c];
          }
      EXPECT_EQ(differing, 0u);
    }
  }
  fs::remove_all(dir);
}

// A decoding dropped before it decoded anything, or that fails half way, leaves a
// thumbnail waiting for its rows with nothing: it fails at once.
TEST_F(ImageIOTest, AThumbnailFollowingADecodingThatNeverComesFails) {
  auto source = io_->sourceAtPath(at("pic.png"));
  auto decoding = source->beginOrientedDecoding();
  ASSERT_TRUE(decoding);
  std::shared_ptr<Image> followed;
  bool made = false;
  std::thread thumbnail([&, maker = decoding->thumbnailMaker(8)] {
    followed = maker();
    made = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  decoding.reset();
  thumbnail.join();
  EXPECT_TRUE(made);
  EXPECT_FALSE(followed);
}

}  // namespace
