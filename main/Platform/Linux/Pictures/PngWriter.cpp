// Strip-parallel PNG encoder over zlib.
//
// The picture is cut into horizontal strips. Each strip is converted, filtered and
// deflated on its own thread with a fresh deflate stream that ends in a full flush
// (the last one in Z_FINISH), and becomes one IDAT chunk whose CRC the same thread
// computes. Concatenated after a two-byte zlib header, the raw deflate pieces form
// one valid zlib stream; its Adler-32 is joined from the strips' sums with
// adler32_combine and written as a last four-byte IDAT. Back-references never cross
// a strip boundary, which costs well under one percent of size at a strip height of
// a few dozen rows, and the threads share nothing but the source picture. How the
// picture is cut depends on its size alone, so the file does not depend on the
// machine; the threads, as many as the processors the process may use, take strips
// until none are left. A photograph-like strip is deflated with run-length matching
// only (see looksPhotographic).
//
// (libdeflate compresses faster per byte but only whole buffers ending in a final
// block, so its pieces cannot be joined into one stream.)
#include "Platform/Linux/Files/RegularFiles.h"
#include "Platform/PngWriter.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace clipvane::platform {
namespace {

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(std::uint8_t(v >> 24));
  out.push_back(std::uint8_t(v >> 16));
  out.push_back(std::uint8_t(v >> 8));
  out.push_back(std::uint8_t(v));
}

void appendChunk(std::vector<std::uint8_t>& out, const char type[4], const std::uint8_t* data, std::size_t size) {
  put32(out, std::uint32_t(size));
  std::size_t typeAt = out.size();
  out.insert(out.end(), type, type + 4);
  if (size) out.insert(out.end(), data, data + size);
  uLong crc = crc32(0L, out.data() + typeAt, uInt(4 + size));
  put32(out, std::uint32_t(crc));
}

bool isOpaque(const Bitmap& b) {
  for (int y = 0; y < b.height; ++y) {
    const std::uint8_t* p = b.row(y) + 3;
    std::uint8_t all = 255;
    for (int x = 0; x < b.width; ++x) all &= p[4 * x];
    if (all != 255) return false;
  }
  return true;
}

// One source row as packed RGB or straight RGBA.
void convertRow(const Bitmap& b, int y, bool opaque, std::uint8_t* out) {
  const std::uint8_t* p = b.row(y);
  const bool bgra = b.layout == PixelLayout::BGRA;
  const int r = bgra ? 2 : 0, bl = bgra ? 0 : 2;
  if (opaque) {
    for (int x = 0; x < b.width; ++x, p += 4, out += 3) {
      out[0] = p[r];
      out[1] = p[1];
      out[2] = p[bl];
    }
    return;
  }
  for (int x = 0; x < b.width; ++x, p += 4, out += 4) {
    std::uint8_t a = p[3];
    std::uint8_t c0 = p[r], c1 = p[1], c2 = p[bl];
    if (b.premultiplied && a != 255) {
      if (a == 0) {
        c0 = c1 = c2 = 0;
      } else {
        c0 = std::uint8_t(std::min(255u, (c0 * 255u + a / 2) / a));
        c1 = std::uint8_t(std::min(255u, (c1 * 255u + a / 2) / a));
        c2 = std::uint8_t(std::min(255u, (c2 * 255u + a / 2) / a));
      }
    }
    out[0] = c0;
    out[1] = c1;
    out[2] = c2;
    out[3] = a;
  }
}

inline std::uint8_t paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return std::uint8_t(a);
  return pb <= pc ? std::uint8_t(b) : std::uint8_t(c);
}

inline unsigned cost(const std::uint8_t* f, std::size_t n) {
  unsigned s = 0;
  for (std::size_t i = 0; i < n; ++i) s += f[i] < 128 ? f[i] : 256 - f[i];
  return s;
}

// Chooses the filter with the smallest sum of absolute values (the usual heuristic)
// and writes the filter byte plus the filtered row to `out`. `prev` is null on the
// picture's first row.
void filterRow(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, int bpp,
               std::uint8_t* scratch[4], std::uint8_t* out) {
  // None
  unsigned best = cost(cur, n);
  const std::uint8_t* chosen = cur;
  std::uint8_t type = 0;
  // Sub
  std::uint8_t* s = scratch[0];
  for (int i = 0; i < bpp; ++i) s[i] = cur[i];
  for (std::size_t i = bpp; i < n; ++i) s[i] = std::uint8_t(cur[i] - cur[i - bpp]);
  if (unsigned c = cost(s, n); c < best) best = c, chosen = s, type = 1;
  if (prev) {
    std::uint8_t* u = scratch[1];
    for (std::size_t i = 0; i < n; ++i) u[i] = std::uint8_t(cur[i] - prev[i]);
    if (unsigned c = cost(u, n); c < best) best = c, chosen = u, type = 2;
    std::uint8_t* a = scratch[2];
    for (int i = 0; i < bpp; ++i) a[i] = std::uint8_t(cur[i] - (prev[i] >> 1));
    for (std::size_t i = bpp; i < n; ++i) a[i] = std::uint8_t(cur[i] - ((cur[i - bpp] + prev[i]) >> 1));
    if (unsigned c = cost(a, n); c < best) best = c, chosen = a, type = 3;
    std::uint8_t* p = scratch[3];
    for (int i = 0; i < bpp; ++i) p[i] = std::uint8_t(cur[i] - prev[i]);
    for (std::size_t i = bpp; i < n; ++i) p[i] = std::uint8_t(cur[i] - paeth(cur[i - bpp], prev[i], prev[i - bpp]));
    if (unsigned c = cost(p, n); c < best) best = c, chosen = p, type = 4;
  }
  out[0] = type;
  std::memcpy(out + 1, chosen, n);
}

struct Strip {
  int firstRow = 0, endRow = 0;
  std::vector<std::uint8_t> chunk;  // a whole IDAT chunk: length, type, data, CRC
  uLong adler = 1;
  std::size_t rawBytes = 0;
  bool failed = false;
};

// Whether a strip is photograph-like: under 70 % of its pixels repeat their left or upper
// neighbour. Filtered, such rows leave small residuals that differ from byte to byte,
// where matches at a distance rarely pay: run-length matching alone compresses them
// better and a third faster. Interfaces, text and drawings repeat pixels and need the
// full search (run-length alone makes text three times larger). Judged from four
// rows spread over the strip, so that a strip is decided by its content alone.
bool looksPhotographic(const Bitmap& b, const Strip& strip) {
  if (b.width < 2) return false;
  std::size_t repeats = 0, pixels = 0;
  const int rows = strip.endRow - strip.firstRow;
  for (int k = 0; k < 4; ++k) {
    const int y = strip.firstRow + rows * k / 4;
    if (y == 0) continue;
    const std::uint8_t* row = b.row(y);
    const std::uint8_t* above = b.row(y - 1);
    for (int x = 1; x < b.width; ++x) {
      const bool left = std::memcmp(row + 4 * x, row + 4 * (x - 1), 4) == 0;
      const bool up = std::memcmp(row + 4 * x, above + 4 * x, 4) == 0;
      repeats += left || up;
    }
    pixels += std::size_t(b.width - 1);
  }
  return pixels > 0 && repeats * 10 < pixels * 7;
}

void encodeStrip(const Bitmap& b, bool opaque, int level, bool first, bool last, Strip& strip) {
  const int bpp = opaque ? 3 : 4;
  const std::size_t n = std::size_t(b.width) * bpp;
  std::vector<std::uint8_t> rows(2 * n), scratch(4 * n), filtered(n + 1);
  std::uint8_t* cur = rows.data();
  std::uint8_t* prev = rows.data() + n;
  std::uint8_t* sc[4] = {scratch.data(), scratch.data() + n, scratch.data() + 2 * n, scratch.data() + 3 * n};
  bool havePrev = false;
  if (strip.firstRow > 0) {
    convertRow(b, strip.firstRow - 1, opaque, prev);
    havePrev = true;
  }

  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, looksPhotographic(b, strip) ? Z_RLE : Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    strip.failed = true;
    return;
  }
  auto& out = strip.chunk;
  const std::size_t rawTotal = (n + 1) * std::size_t(strip.endRow - strip.firstRow);
  out.resize(8 + (first ? 2 : 0));
  std::size_t cap = deflateBound(&z, uLong(rawTotal)) + 64;
  out.resize(out.size() + cap);
  std::size_t headerSize = 8 + (first ? 2 : 0);
  if (first) {
    // CMF 0x78 (deflate, 32K window), FLG with the level hint and FCHECK.
    std::uint8_t flevel = level <= 1 ? 0 : level <= 5 ? 1 : level == 6 ? 2 : 3;
    std::uint8_t flg = std::uint8_t(flevel << 6);
    flg = std::uint8_t(flg + (31 - (0x78 * 256 + flg) % 31) % 31);
    out[8] = 0x78;
    out[9] = flg;
  }
  z.next_out = out.data() + headerSize;
  z.avail_out = uInt(cap);
  uLong adler = adler32(0L, nullptr, 0);
  for (int y = strip.firstRow; y < strip.endRow; ++y) {
    convertRow(b, y, opaque, cur);
    filterRow(cur, havePrev ? prev : nullptr, n, bpp, sc, filtered.data());
    adler = adler32(adler, filtered.data(), uInt(n + 1));
    z.next_in = filtered.data();
    z.avail_in = uInt(n + 1);
    int flush = y + 1 < strip.endRow ? Z_NO_FLUSH : (last ? Z_FINISH : Z_FULL_FLUSH);
    int rc = deflate(&z, flush);
    if ((rc != Z_OK && rc != Z_STREAM_END) || z.avail_in != 0) {
      strip.failed = true;
      deflateEnd(&z);
      return;
    }
    std::swap(cur, prev);
    havePrev = true;
  }
  std::size_t dataSize = (headerSize - 8) + (cap - z.avail_out);
  deflateEnd(&z);
  out.resize(8 + dataSize);
  std::uint32_t len = std::uint32_t(dataSize);
  out[0] = std::uint8_t(len >> 24);
  out[1] = std::uint8_t(len >> 16);
  out[2] = std::uint8_t(len >> 8);
  out[3] = std::uint8_t(len);
  std::memcpy(out.data() + 4, "IDAT", 4);
  uLong crc = crc32(0L, out.data() + 4, uInt(4 + dataSize));
  put32(out, std::uint32_t(crc));
  strip.adler = adler;
  strip.rawBytes = rawTotal;
}

// The processors this process may run on (taskset, a container's CPU set), which may
// be far fewer than the machine has: threads beyond them only take turns.
int usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Strips follow the picture alone, so the file is the same whatever the machine: each
// holds about this many bytes of rows (a few milliseconds of deflate, which dwarfs a
// strip's own start-up cost and the back-references it cuts) and at least 32 rows.
constexpr std::size_t kStripBytes = 256 * 1024;
constexpr int kMinStripRows = 32;
constexpr int kMaxStrips = 64;

int stripCountFor(const Bitmap& b, bool opaque) {
  const std::size_t rowBytes = std::size_t(b.width) * (opaque ? 3 : 4) + 1;
  const std::size_t bySize = rowBytes * std::size_t(b.height) / kStripBytes;
  const int byRows = b.height / kMinStripRows;
  return std::clamp(int(std::min<std::size_t>(bySize, std::size_t(kMaxStrips))), 1, std::max(1, byRows));
}

}  // namespace

std::vector<std::uint8_t> encodePng(const Bitmap& bitmap, const PngOptions& options) {
  if (bitmap.width <= 0 || bitmap.height <= 0 || bitmap.bytesPerRow < std::size_t(bitmap.width) * 4 ||
      bitmap.pixels.size() < bitmap.bytesPerRow * std::size_t(bitmap.height))
    throw std::invalid_argument("encodePng: bad bitmap");
  const bool opaque = isOpaque(bitmap);
  const int level = std::clamp(options.compressionLevel, 1, 9);

  const int stripCount = stripCountFor(bitmap, opaque);
  // One thread per processor the process may use, never more than there are strips.
  int threads = options.threads > 0 ? options.threads : usableProcessors();
  threads = std::clamp(threads, 1, std::min(16, stripCount));
  std::vector<Strip> strips(stripCount);
  for (int i = 0; i < stripCount; ++i) {
    strips[i].firstRow = int(std::int64_t(bitmap.height) * i / stripCount);
    strips[i].endRow = int(std::int64_t(bitmap.height) * (i + 1) / stripCount);
  }
  auto work = [&](int i) { encodeStrip(bitmap, opaque, level, i == 0, i + 1 == stripCount, strips[i]); };
  if (stripCount == 1 || threads == 1) {
    for (int i = 0; i < stripCount; ++i) work(i);
  } else {
    std::atomic<int> next{0};
    auto runner = [&] {
      for (int i; (i = next.fetch_add(1)) < stripCount;) work(i);
    };
    std::vector<std::thread> pool;
    int extra = threads - 1;
    pool.reserve(extra);
    for (int t = 0; t < extra; ++t) pool.emplace_back(runner);
    runner();
    for (auto& t : pool) t.join();
  }

  std::size_t total = 8 + 25 + 12 + 16;
  for (const auto& s : strips) {
    if (s.failed) throw std::runtime_error("encodePng: deflate failed");
    total += s.chunk.size();
  }
  static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> out(signature, signature + 8);
  out.reserve(total);
  std::uint8_t ihdr[13];
  for (int i = 0; i < 4; ++i) {
    ihdr[i] = std::uint8_t(std::uint32_t(bitmap.width) >> (24 - 8 * i));
    ihdr[4 + i] = std::uint8_t(std::uint32_t(bitmap.height) >> (24 - 8 * i));
  }
  ihdr[8] = 8;                 // bit depth
  ihdr[9] = opaque ? 2 : 6;    // truecolour, with alpha when not opaque
  ihdr[10] = ihdr[11] = ihdr[12] = 0;
  appendChunk(out, "IHDR", ihdr, 13);
  // sRGB, perceptual: the pixels are sRGB.
  const std::uint8_t intent = 0;
  appendChunk(out, "sRGB", &intent, 1);
  uLong adler = strips[0].adler;
  for (std::size_t i = 0; i < strips.size(); ++i) {
    if (i > 0) adler = adler32_combine(adler, strips[i].adler, z_off_t(strips[i].rawBytes));
    out.insert(out.end(), strips[i].chunk.begin(), strips[i].chunk.end());
  }
  std::uint8_t trailer[4] = {std::uint8_t(adler >> 24), std::uint8_t(adler >> 16), std::uint8_t(adler >> 8),
                             std::uint8_t(adler)};
  appendChunk(out, "IDAT", trailer, 4);
  appendChunk(out, "IEND", nullptr, 0);
  return out;
}

PngWriteStatus writePngFile(const std::string& path, const Bitmap& bitmap, const PngOptions& options) {
  // Only a regular file is created or replaced: a FIFO, a device or a folder at the
  // path fails at once, untouched, instead of blocking or receiving the picture.
  int fd = -1;
  try {
    fd = linux_impl::openRegularOutput(path).release();
  } catch (const linux_impl::FileAccessError&) {
    return PngWriteStatus::CannotCreate;
  }
  std::vector<std::uint8_t> data;
  try {
    data = encodePng(bitmap, options);
  } catch (...) {
    ::close(fd);
    return PngWriteStatus::CannotFinalize;
  }
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return PngWriteStatus::CannotFinalize;
    }
    p += n;
    left -= std::size_t(n);
  }
  if (::close(fd) != 0) return PngWriteStatus::CannotFinalize;
  return PngWriteStatus::Written;
}

namespace linux_impl {
namespace {
class ZlibPngWriter : public PngWriter {
 public:
  std::vector<std::uint8_t> encode(const Bitmap& bitmap) override { return encodePng(bitmap); }
  PngWriteStatus write(const std::string& path, const Bitmap& bitmap) override {
    return writePngFile(path, bitmap);
  }
};
}  // namespace
std::shared_ptr<PngWriter> makePngWriter() { return std::make_shared<ZlibPngWriter>(); }
}  // namespace linux_impl

}  // namespace clipvane::platform
