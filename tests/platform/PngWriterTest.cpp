// The PNG writer against an independent decoder (libvips over libpng): every size
// and strip layout must decode to exactly the pixels given, with straight alpha.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cstdio>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "Platform/PngWriter.h"

using namespace clipvane::platform;

namespace {

// Bitmaps made from a fixed seed or a formula are encoded, decoded again by libvips and compared
// pixel by pixel with what went in. The expected values are worked out from the source bitmap,
// allowing for channel order, premultiplied colour and the alpha channel that opaque pictures
// lose. Two further tests compare whole files: the bytes must be the same for any of the tried
// thread counts, and writePngFile must put the same bytes on disk as encodePng returns, or say why
// it couldn't.
struct Decoded {
  int width = 0, height = 0, bands = 0;
  std::vector<std::uint8_t> pixels;
};

Decoded decode(const std::vector<std::uint8_t>& png) {
  // A static local, so libvips is started on the first call and not again.
  static bool started = VIPS_INIT("png-writer-test") == 0;
  EXPECT_TRUE(started);
  Decoded d;
  // The "fail" option makes damaged data an error, not a partly decoded picture. The image reads
  // from the caller's buffer, which must live until the image is released.
  VipsImage* image = vips_image_new_from_buffer(png.data(), png.size(), "", "fail", TRUE, nullptr);
  if (!image) {
    ADD_FAILURE() << vips_error_buffer();
    vips_error_clear();
    return d;
  }
  size_t size = 0;
  // libvips decodes on demand, so errors in the pixel data show up here and not when the image is
  // opened. The memory returned belongs to the caller.
  void* mem = vips_image_write_to_memory(image, &size);
  if (!mem) {
    ADD_FAILURE() << vips_error_buffer();
    vips_error_clear();
  } else {
    d.width = image->Xsize;
    d.height = image->Ysize;
    d.bands = image->Bands;
    auto* p = static_cast<std::uint8_t*>(mem);
    d.pixels.assign(p, p + size);
    g_free(mem);
  }
  g_object_unref(image);
  return d;
}

Bitmap randomBitmap(int w, int h, PixelLayout layout, bool premultiplied, bool opaque, unsigned seed) {
  std::mt19937 rnd(seed);
  Bitmap b = Bitmap::make(w, h, layout, premultiplied);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = b.row(y) + 4 * x;
      // Runs of flat colour mixed with noise, so that every filter gets chosen.
      bool flat = (x / 7 + y / 5) % 3 == 0;
      std::uint8_t a = opaque ? 255 : std::uint8_t(flat ? 255 : rnd() % 256);
      for (int c = 0; c < 3; ++c) {
        std::uint8_t v = flat ? std::uint8_t(40 * c + y) : std::uint8_t(rnd() % 256);
        // Rounded to the nearest: 200 with alpha 51 gives (10200 + 127) / 255 = 40. The result
        // can't exceed alpha, as premultiplied colour requires.
        p[c] = premultiplied ? std::uint8_t((v * a + 127) / 255) : v;
      }
      p[3] = a;
    }
  }
  return b;
}

}  // namespace

TEST(PngWriter, DecodesToTheSamePixels) {
  struct Case {
    int w, h;
    PixelLayout layout;
    bool premultiplied, opaque;
    int threads, level;
  } cases[] = {
      {1, 1, PixelLayout::BGRA, true, true, 0, 6},       {3, 1000, PixelLayout::RGBA, false, false, 16, 6},
      {1000, 33, PixelLayout::BGRA, true, false, 3, 1},  {257, 257, PixelLayout::RGBA, true, false, 4, 9},
      {640, 480, PixelLayout::BGRA, true, true, 16, 6},  {31, 65, PixelLayout::BGRA, false, true, 1, 3},
      // Many strips, fewer threads than strips.
      {1201, 899, PixelLayout::RGBA, false, false, 5, 3},
  };
  unsigned seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " threads " + std::to_string(c.threads));
    Bitmap b = randomBitmap(c.w, c.h, c.layout, c.premultiplied, c.opaque, seed++);
    auto png = encodePng(b, PngOptions{c.level, c.threads});
    Decoded d = decode(png);
    ASSERT_EQ(d.width, c.w);
    ASSERT_EQ(d.height, c.h);
    // A picture that is opaque throughout is stored without alpha, so it comes back with three
    // bands.
    ASSERT_EQ(d.bands, c.opaque ? 3 : 4);
    // For BGRA red is byte 2 and blue byte 0, for RGBA the other way round; green is byte 1 in
    // both.
    const int r = c.layout == PixelLayout::BGRA ? 2 : 0, bl = 2 - r;
    int mismatches = 0;
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        const std::uint8_t* s = b.row(y) + 4 * x;
        const std::uint8_t* o = d.pixels.data() + (std::size_t(y) * c.w + x) * d.bands;
        int a = s[3];
        int expect[4] = {s[r], s[1], s[bl], a};
        // Undoes the premultiplication with rounding: 40 with alpha 51 gives (10200 + 25) / 51 =
        // 200. Alpha 0 gives black and avoids dividing by zero.
        if (c.premultiplied && a != 255)
          for (int k = 0; k < 3; ++k) expect[k] = a == 0 ? 0 : std::min(255, (expect[k] * 255 + a / 2) / a);
        for (int k = 0; k < d.bands; ++k)
          if (o[k] != expect[k]) ++mismatches;
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

// Drawn strips (flat cells that repeat) and photograph-like ones (noise) are deflated
// differently; both kinds, in one picture, decode to the pixels given.
TEST(PngWriter, DrawnAndPhotographicStripsBothDecode) {
  Bitmap b = Bitmap::make(1400, 800, PixelLayout::RGBA, false);
  std::mt19937 rnd(5);
  for (int y = 0; y < b.height; ++y)
    for (int x = 0; x < b.width; ++x) {
      std::uint8_t* p = b.row(y) + 4 * x;
      // The upper half is made of 12 by 12 cells of one colour: at x = 12, y = 0 green is 37 + 80
      // = 117. The lower half is pure noise.
      for (int c = 0; c < 3; ++c)
        p[c] = y < 400 ? std::uint8_t(((x / 12) * 37 + (y / 12) * 11 + c * 80) % 256) : std::uint8_t(rnd());
      p[3] = 255;
    }
  Decoded d = decode(encodePng(b));
  ASSERT_EQ(d.bands, 3);
  // Checked first, since the loop below indexes both buffers, with three bytes a pixel on one side
  // and four on the other.
  ASSERT_EQ(d.pixels.size(), std::size_t(b.width) * b.height * 3);
  int mismatches = 0;
  for (std::size_t i = 0; i < std::size_t(b.width) * b.height; ++i)
    for (int c = 0; c < 3; ++c) mismatches += d.pixels[i * 3 + c] != b.pixels[i * 4 + c];
  EXPECT_EQ(mismatches, 0);
}

TEST(PngWriter, TheFileDoesNotDependOnTheThreads) {
  Bitmap b = randomBitmap(1500, 700, PixelLayout::BGRA, true, true, 7);
  const auto one = encodePng(b, PngOptions{3, 1});
  // Whole files are compared, so the way the work is split must not show in the compressed data
  // either.
  for (int threads : {2, 7, 16, 0}) EXPECT_EQ(encodePng(b, PngOptions{3, threads}), one) << threads << " threads";
}

TEST(PngWriter, ReportsWhetherTheFileCouldBeCreated) {
  Bitmap b = randomBitmap(20, 20, PixelLayout::BGRA, true, true, 9);
  EXPECT_EQ(writePngFile("/nonexistent-folder/x.png", b), PngWriteStatus::CannotCreate);
  std::string path = testing::TempDir() + "png-writer-" + std::to_string(getpid()) + ".png";
  // An existing, longer file is replaced, not overwritten in part.
  FILE* f = std::fopen(path.c_str(), "wb");
  std::vector<char> junk(1 << 20, 'x');
  std::fwrite(junk.data(), 1, junk.size(), f);
  std::fclose(f);
  ASSERT_EQ(writePngFile(path, b), PngWriteStatus::Written);
  FILE* g = std::fopen(path.c_str(), "rb");
  // Larger than the junk, so any of it left behind the new picture would be read and break the
  // comparison.
  std::vector<std::uint8_t> bytes(2 << 20);
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), g));
  std::fclose(g);
  std::remove(path.c_str());
  EXPECT_EQ(bytes, encodePng(b));
  // A device or a FIFO is never written into, nor waited on.
  EXPECT_EQ(writePngFile("/dev/full", b), PngWriteStatus::CannotCreate);
  const std::string fifo = path + ".fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing normally waits for a reader, and there is none, so a plain open
  // would hang the test.
  EXPECT_EQ(writePngFile(fifo, b), PngWriteStatus::CannotCreate);
  struct stat st {};
  EXPECT_TRUE(stat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
  std::remove(fifo.c_str());
  // A file that cannot grow (here: past the size limit of the process) fails at writing.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit before {};
  getrlimit(RLIMIT_FSIZE, &before);
  rlimit small = before;
  // Just the soft limit is lowered, so the process may raise it again without special rights.
  small.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const PngWriteStatus full = writePngFile(path, b);
  // Restored before the result is checked, because the limit would also apply to test output
  // written to a file.
  setrlimit(RLIMIT_FSIZE, &before);
  std::remove(path.c_str());
  EXPECT_EQ(full, PngWriteStatus::CannotFinalize);
}
