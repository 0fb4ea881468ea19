// The screenshot kind of PNG decoded by ISA-L and our unfiltering against libspng on
// the same files: the same pixels, the same verdict on damage.
#include <gtest/gtest.h>
#include <spng.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Platform/Linux/Pictures/PngRows.h"

namespace clipvane::platform::linux_impl {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(v >> s));
}

void appendChunk(Bytes& out, const char* type, const Bytes& data) {
  put32(out, std::uint32_t(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put32(out, std::uint32_t(crc32(0, out.data() + start, uInt(out.size() - start))));
}

int paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// A picture with flat areas, gradients and noise, its rows filtered with every type
// (a row's type from `typeOf`), as the stream a PNG holds before compression.
Bytes filteredRows(int width, int height, int bpp, unsigned seed, int (*typeOf)(int row, unsigned& seed)) {
  const std::size_t n = std::size_t(width) * bpp;
  Bytes out, prev(n, 0), cur(n);
  for (int y = 0; y < height; ++y) {
    for (std::size_t i = 0; i < n; ++i) {
      const int x = int(i / bpp);
      seed = seed * 1103515245u + 12345u;
      cur[i] = (x / 97 + y / 53) % 3 == 0 ? std::uint8_t(200 + i % bpp)          // flat
               : (x / 97 + y / 53) % 3 == 1 ? std::uint8_t(x * 3 + y + i % bpp)  // gradient
                                            : std::uint8_t(seed >> 16);          // noise
    }
    const int type = typeOf(y, seed);
    out.push_back(std::uint8_t(type));
    for (std::size_t i = 0; i < n; ++i) {
      const int a = i >= std::size_t(bpp) ? cur[i - bpp] : 0, b = prev[i], c = i >= std::size_t(bpp) ? prev[i - bpp] : 0;
      const int predicted = type == 1 ? a : type == 2 ? b : type == 3 ? (a + b) / 2 : type == 4 ? paeth(a, b, c) : 0;
      out.push_back(std::uint8_t(cur[i] - predicted));
    }
    prev = cur;
  }
  return out;
}

Bytes deflated(const Bytes& raw) {
  uLongf size = compressBound(uLong(raw.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, raw.data(), uLong(raw.size()), 6), Z_OK);
  out.resize(size);
  return out;
}

// A whole file: the stream cut into IDAT chunks of the given sizes (the rest in one).
Bytes pngFile(int width, int height, int bpp, const Bytes& stream, const std::vector<std::size_t>& cuts = {}) {
  Bytes file{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  put32(ihdr, std::uint32_t(width));
  put32(ihdr, std::uint32_t(height));
  ihdr.insert(ihdr.end(), {8, std::uint8_t(bpp == 3 ? 2 : 6), 0, 0, 0});
  appendChunk(file, "IHDR", ihdr);
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    const std::size_t n = std::min(cut, stream.size() - at);
    appendChunk(file, "IDAT", Bytes(stream.begin() + at, stream.begin() + at + n));
    at += n;
  }
  appendChunk(file, "IDAT", Bytes(stream.begin() + at, stream.end()));
  appendChunk(file, "IEND", {});
  return file;
}

// libspng's reading, decoded row by row as our decoder is used.
bool spngDecode(const Bytes& file, Bytes& pixels) {
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, file.data(), file.size());
  std::size_t size = 0;
  bool ok = spng_decoded_image_size(ctx, SPNG_FMT_PNG, &size) == 0;
  spng_ihdr ihdr{};
  ok = ok && spng_get_ihdr(ctx, &ihdr) == 0;
  pixels.assign(size, 0);
  ok = ok && spng_decode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE) == 0;
  const std::size_t rowBytes = ok ? size / ihdr.height : 0;
  while (ok) {
    spng_row_info row{};
    if (spng_get_row_info(ctx, &row) != 0) {
      ok = false;
      break;
    }
    const int status = spng_decode_row(ctx, pixels.data() + rowBytes * row.row_num, rowBytes);
    if (status == SPNG_EOI) break;
    ok = status == 0;
  }
  spng_ctx_free(ctx);
  return ok;
}

bool ourDecode(const Bytes& file, int width, int height, int bpp, Bytes& pixels, int& lastRows) {
  pixels.assign(std::size_t(width) * bpp * height, 0);
  lastRows = 0;
  bool ordered = true;
  const bool ok = inflatePngRows(file.data(), file.size(), width, height, bpp, pixels.data(), [&](int rows) {
    ordered = ordered && rows == lastRows + 1;
    lastRows = rows;
  });
  EXPECT_TRUE(ordered) << "rows are told one after the other";
  return ok;
}

int cycling(int row, unsigned&) { return row % 5; }
int randomType(int, unsigned& seed) { return int((seed >> 8) % 5); }

// Sizes whose rows fill the inflater's band unevenly, both pixel sizes, odd widths.
TEST(PngRows, EveryFilterDecodesAsLibspngDecodesIt) {
  struct Case {
    int width, height, bpp;
    int (*typeOf)(int, unsigned&);
    std::vector<std::size_t> cuts;
  } cases[] = {
      {1003, 611, 3, cycling, {}},
      {517, 700, 4, randomType, {1, 0, 7, 5000}},
      {1, 1, 3, cycling, {}},
      {3, 200, 4, cycling, {2}},
      {2880, 90, 3, randomType, {65536, 65536}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" + std::to_string(c.bpp));
    const Bytes file = pngFile(c.width, c.height, c.bpp, deflated(filteredRows(c.width, c.height, c.bpp, 5, c.typeOf)),
                               c.cuts);
    Bytes theirs, ours;
    int rows = 0;
    ASSERT_TRUE(spngDecode(file, theirs));
    ASSERT_TRUE(ourDecode(file, c.width, c.height, c.bpp, ours, rows));
    EXPECT_EQ(rows, c.height);
    EXPECT_TRUE(ours == theirs);
  }
}

// The inflater may take a last chunk's bytes whole and still owe rows from them: a
// file whose data ends in a chunk of a few kilobytes (as most writers' 8 or 64 KiB
// chunks leave it) is read to its last row.
TEST(PngRows, RowsOwedAfterTheLastChunkIsTakenAreRead) {
  const int w = 512, h = 512, bpp = 3;
  const Bytes stream = deflated(filteredRows(w, h, bpp, 3, cycling));
  for (std::size_t last : {std::size_t(1), std::size_t(12), std::size_t(700), std::size_t(2500), std::size_t(3100),
                           std::size_t(8192), std::size_t(9913)}) {
    SCOPED_TRACE("last chunk " + std::to_string(last));
    ASSERT_LT(last, stream.size());
    const Bytes file = pngFile(w, h, bpp, stream, {stream.size() - last});
    Bytes theirs, ours;
    int rows = 0;
    ASSERT_TRUE(spngDecode(file, theirs));
    EXPECT_TRUE(ourDecode(file, w, h, bpp, ours, rows));
    EXPECT_EQ(rows, h);
    EXPECT_TRUE(ours == theirs);
  }
}

// Damage where libspng finds it, and the leniency it shows after the last row.
TEST(PngRows, DamageIsJudgedAsLibspngJudgesIt) {
  const int w = 301, h = 257, bpp = 4;
  const Bytes raw = filteredRows(w, h, bpp, 9, randomType);
  const Bytes stream = deflated(raw);
  auto withStream = [&](Bytes s, std::vector<std::size_t> cuts = {}) { return pngFile(w, h, bpp, s, cuts); };
  Bytes badAdler = stream;
  badAdler.back() ^= 1;
  Bytes badFilter = raw;
  badFilter[std::size_t(w * bpp + 1) * 100] = 5;
  Bytes extra = raw;
  extra.insert(extra.end(), 300, 0);
  Bytes badHeader = stream;
  badHeader[1] ^= 0x01;
  Bytes sound = withStream(stream, {1000});
  Bytes badCrc = sound;
  badCrc[8 + 25 + 8 + 1000 + 4 + 8 + 10] ^= 0x40;  // inside the second IDAT's data
  Bytes between = sound;
  {
    // A text chunk between the two IDAT chunks.
    Bytes text;
    appendChunk(text, "tEXt", {'a', 0, 'b'});
    between.insert(between.begin() + 8 + 25 + 12 + 1000, text.begin(), text.end());
  }
  Bytes cutShort(sound.begin(), sound.begin() + std::ptrdiff_t(sound.size() / 2));
  struct Case {
    const char* name;
    Bytes file;
    bool decodes;
  } cases[] = {
      {"sound", sound, true},
      {"wrong stream checksum", withStream(badAdler), false},
      {"no stream checksum", withStream(Bytes(stream.begin(), stream.end() - 4)), true},
      {"half a stream checksum", withStream(Bytes(stream.begin(), stream.end() - 2)), true},
      {"more data than rows", withStream(deflated(extra)), true},
      {"too little data", withStream(deflated(Bytes(raw.begin(), raw.end() - 10))), false},
      {"filter type 5", withStream(deflated(badFilter)), false},
      {"broken stream header", withStream(badHeader), false},
      {"chunk checksum", badCrc, false},
      {"a chunk between the data chunks", between, false},
      {"file cut short", cutShort, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes theirs, ours;
    int rows = 0;
    const bool spngOk = spngDecode(c.file, theirs);
    EXPECT_EQ(spngOk, c.decodes) << "libspng's verdict";
    EXPECT_EQ(ourDecode(c.file, w, h, bpp, ours, rows), c.decodes);
    if (c.decodes) {
      EXPECT_TRUE(ours == theirs);
    }
  }
}

}  // namespace
}  // namespace clipvane::platform::linux_impl
