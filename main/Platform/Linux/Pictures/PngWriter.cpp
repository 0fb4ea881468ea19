// Strip-parallel PNG encoder over ISA-L's deflate.
//
// The picture is cut into horizontal strips. Each strip is converted, filtered and
// deflated on its own thread as a piece of raw deflate data that ends byte-aligned
// with its history forgotten (the last one ends the stream), and becomes one IDAT
// chunk whose CRC the same thread computes. Concatenated after a two-byte zlib
// header, the pieces form one valid zlib stream; its Adler-32 is joined from the
// strips' sums with zlib's adler32_combine and written as a last four-byte IDAT.
// Back-references never cross a strip boundary, which costs well under one percent of
// size at a strip height of a few dozen rows, and the threads share nothing but the
// source picture. How the picture is cut depends on its size alone, so the file does
// not depend on the machine nor on the threads; the threads, as many as the picture's
// size pays for and the processors the process may use allow, take strips until none
// are left.
//
// (libdeflate compresses well and fast too, but only whole buffers ending in a final
// block, so its pieces cannot be joined into one stream.)
#include "Platform/Linux/Files/RegularFiles.h"
#include "Platform/PngWriter.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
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

// The pixels being written, from a bitmap or from rows in place.
struct Source {
  const std::uint8_t* data = nullptr;
  std::size_t bytesPerRow = 0;
  int width = 0, height = 0;
  int channels = 4;  // 3: packed RGB; 4: four bytes per pixel as `bgra` and `premultiplied` say
  bool bgra = false;
  bool premultiplied = false;
  bool alphaIgnored = false;  // the fourth bytes are padding

  const std::uint8_t* row(int y) const { return data + bytesPerRow * std::size_t(y); }
};

Source sourceOf(const Bitmap& b) {
  if (b.width <= 0 || b.height <= 0 || b.bytesPerRow < std::size_t(b.width) * 4 ||
      b.pixels.size() < b.bytesPerRow * std::size_t(b.height))
    throw std::invalid_argument("encodePng: bad bitmap");
  return {b.pixels.data(), b.bytesPerRow, b.width,         b.height,
          4,                b.layout == PixelLayout::BGRA, b.premultiplied, b.alphaIgnored};
}

Source sourceOf(const PixelRows& r) {
  if (!r.data || r.width <= 0 || r.height <= 0 || (r.channels != 3 && r.channels != 4) ||
      r.bytesPerRow < std::size_t(r.width) * std::size_t(r.channels))
    throw std::invalid_argument("encodePng: bad rows");
  return {r.data, r.bytesPerRow, r.width, r.height, r.channels, false, false};
}

// Whether every pixel of a row of four-byte pixels has alpha 255.
bool rowIsOpaque(const std::uint8_t* p, int width) {
  int x = 0;
#if defined(__SSE2__)
  const __m128i alpha = _mm_set1_epi32(int(0xff000000u));
  __m128i all = alpha, all2 = alpha;
  for (; x + 8 <= width; x += 8) {
    all = _mm_and_si128(all, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * x)));
    all2 = _mm_and_si128(all2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * x + 16)));
  }
  all = _mm_and_si128(_mm_and_si128(all, all2), alpha);
  if (_mm_movemask_epi8(_mm_cmpeq_epi32(all, alpha)) != 0xffff) return false;
#endif
  std::uint8_t a = 255;
  for (; x < width; ++x) a &= p[4 * x + 3];
  return a == 255;
}

// One source row as packed RGB or straight RGBA.
void convertRow(const Source& b, int y, bool opaque, std::uint8_t* out) {
  const std::uint8_t* p = b.row(y);
  if (b.channels == 3) {
    std::memcpy(out, p, std::size_t(b.width) * 3);
    return;
  }
  const int r = b.bgra ? 2 : 0, bl = b.bgra ? 0 : 2;
  if (opaque) {
    // A pixel's four bytes are stored three bytes apart, its fourth byte overwritten
    // by the next pixel's first; the last pixel goes byte by byte, so that nothing
    // past the row is written.
    int x = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::uint32_t v;
      if (b.bgra) {
        for (; x + 1 < b.width; ++x, p += 4, out += 3) {
          std::memcpy(&v, p, 4);
          v = __builtin_bswap32(v) >> 8;  // B G R A as a number, turned around: R G B
          std::memcpy(out, &v, 4);
        }
      } else {
        for (; x + 1 < b.width; ++x, p += 4, out += 3) {
          std::memcpy(&v, p, 4);
          std::memcpy(out, &v, 4);
        }
      }
    }
    for (; x < b.width; ++x, p += 4, out += 3) {
      out[0] = p[r];
      out[1] = p[1];
      out[2] = p[bl];
    }
    return;
  }
  if (!b.bgra && !b.premultiplied) {
    std::memcpy(out, p, std::size_t(b.width) * 4);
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

// A filtered byte's weight in the choice: its distance from zero as a signed byte.
inline unsigned weight(std::uint8_t v) { return v < 128 ? v : 256u - v; }

// Filter types as PNG numbers them.
enum : std::uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// One filtered byte of each type, from the byte `x`, its left neighbour `a`, the byte
// above `b` and the one above on the left `c` (0 where the picture has none).
struct Filtered {
  std::uint8_t none, sub, up, average, paeth;
};
inline Filtered filtered(int x, int a, int b, int c) {
  return {std::uint8_t(x), std::uint8_t(x - a), std::uint8_t(x - b), std::uint8_t(x - ((a + b) >> 1)),
          std::uint8_t(x - paeth(a, b, c))};
}

#if defined(__SSE2__)
// The same sixteen bytes at a time.
struct FilteredVector {
  __m128i none, sub, up, average, paeth;
};

inline __m128i absolute16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

// The Paeth predictor of eight bytes widened to 16 bits: a when its distance is the
// smallest, else b when its distance is no larger than c's, else c, as in paeth().
inline __m128i paeth16(__m128i a, __m128i b, __m128i c) {
  const __m128i pa = absolute16(_mm_sub_epi16(b, c));
  const __m128i pb = absolute16(_mm_sub_epi16(a, c));
  const __m128i pc = absolute16(_mm_add_epi16(_mm_sub_epi16(b, c), _mm_sub_epi16(a, c)));
  const __m128i smallest = _mm_min_epi16(pa, _mm_min_epi16(pb, pc));
  const __m128i takeB = _mm_cmpeq_epi16(pb, smallest);
  const __m128i bOrC = _mm_or_si128(_mm_and_si128(takeB, b), _mm_andnot_si128(takeB, c));
  const __m128i takeA = _mm_cmpeq_epi16(pa, smallest);
  return _mm_or_si128(_mm_and_si128(takeA, a), _mm_andnot_si128(takeA, bOrC));
}

inline FilteredVector filteredVector(__m128i x, __m128i a, __m128i b, __m128i c) {
  const __m128i zero = _mm_setzero_si128();
  // The rounded-up average less the bit it rounded up by.
  const __m128i average =
      _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
  const __m128i predictor =
      _mm_packus_epi16(paeth16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero)),
                       paeth16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero)));
  return {x, _mm_sub_epi8(x, a), _mm_sub_epi8(x, b), _mm_sub_epi8(x, average), _mm_sub_epi8(x, predictor)};
}

// Adds the weights of sixteen filtered bytes to two 64-bit sums: as unsigned bytes,
// the smaller of v and -v is the distance from zero.
inline __m128i addWeights(__m128i sums, __m128i v) {
  const __m128i distance = _mm_min_epu8(v, _mm_sub_epi8(_mm_setzero_si128(), v));
  return _mm_add_epi64(sums, _mm_sad_epu8(distance, _mm_setzero_si128()));
}

inline unsigned total(__m128i sums) {
  return unsigned(_mm_cvtsi128_si32(sums)) + unsigned(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
}

inline __m128i load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
#endif

#if defined(__x86_64__)
// The same thirty-two bytes at a time where the processor has AVX2 (asked once): the
// five filters of every byte are most of what writing a PNG costs. Lanes are the
// SSE2 code's, twice over; unpacking and packing work within each 16-byte half, so
// the bytes come back in their order.
namespace wide {

#define CLIPVANE_AVX2 __attribute__((target("avx2"), always_inline)) inline

CLIPVANE_AVX2 __m256i load(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

CLIPVANE_AVX2 __m256i absolute16(__m256i v) { return _mm256_max_epi16(v, _mm256_sub_epi16(_mm256_setzero_si256(), v)); }

CLIPVANE_AVX2 __m256i paeth16(__m256i a, __m256i b, __m256i c) {
  const __m256i pa = absolute16(_mm256_sub_epi16(b, c));
  const __m256i pb = absolute16(_mm256_sub_epi16(a, c));
  const __m256i pc = absolute16(_mm256_add_epi16(_mm256_sub_epi16(b, c), _mm256_sub_epi16(a, c)));
  const __m256i smallest = _mm256_min_epi16(pa, _mm256_min_epi16(pb, pc));
  const __m256i takeB = _mm256_cmpeq_epi16(pb, smallest);
  const __m256i bOrC = _mm256_or_si256(_mm256_and_si256(takeB, b), _mm256_andnot_si256(takeB, c));
  const __m256i takeA = _mm256_cmpeq_epi16(pa, smallest);
  return _mm256_or_si256(_mm256_and_si256(takeA, a), _mm256_andnot_si256(takeA, bOrC));
}

struct Filtered {
  __m256i sub, up, average, paeth;
};

CLIPVANE_AVX2 Filtered filtered(__m256i x, __m256i a, __m256i b, __m256i c) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i average =
      _mm256_sub_epi8(_mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_set1_epi8(1)));
  const __m256i predictor = _mm256_packus_epi16(
      paeth16(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero), _mm256_unpacklo_epi8(c, zero)),
      paeth16(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero), _mm256_unpackhi_epi8(c, zero)));
  return {_mm256_sub_epi8(x, a), _mm256_sub_epi8(x, b), _mm256_sub_epi8(x, average), _mm256_sub_epi8(x, predictor)};
}

CLIPVANE_AVX2 __m256i addWeights(__m256i sums, __m256i v) {
  const __m256i distance = _mm256_min_epu8(v, _mm256_sub_epi8(_mm256_setzero_si256(), v));
  return _mm256_add_epi64(sums, _mm256_sad_epu8(distance, _mm256_setzero_si256()));
}

CLIPVANE_AVX2 unsigned total(__m256i sums) {
  const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
  return unsigned(_mm_cvtsi128_si32(half)) + unsigned(_mm_cvtsi128_si32(_mm_unpackhi_epi64(half, half)));
}

#undef CLIPVANE_AVX2

// Adds the five filters' weights of the first bytes of a row, thirty-two at a time;
// how many it took.
__attribute__((target("avx2"))) std::size_t addCosts(const std::uint8_t* cur, const std::uint8_t* prev,
                                                     std::size_t n, int bpp, unsigned costs[5]) {
  __m256i sums[5] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                     _mm256_setzero_si256(), _mm256_setzero_si256()};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i x = load(cur + i), a = load(cur + i - bpp);
    sums[kNone] = addWeights(sums[kNone], x);
    sums[kSub] = addWeights(sums[kSub], _mm256_sub_epi8(x, a));
    if (!prev) continue;
    const Filtered f = filtered(x, a, load(prev + i), load(prev + i - bpp));
    sums[kUp] = addWeights(sums[kUp], f.up);
    sums[kAverage] = addWeights(sums[kAverage], f.average);
    sums[kPaeth] = addWeights(sums[kPaeth], f.paeth);
  }
  for (int k = 0; k < 5; ++k) costs[k] += total(sums[k]);
  return i;
}

// Writes the first bytes of a row filtered with `type` (not None), thirty-two at a
// time; how many it wrote.
__attribute__((target("avx2"))) std::size_t filterInto(const std::uint8_t* cur, const std::uint8_t* above,
                                                       std::size_t n, int bpp, std::uint8_t type, std::uint8_t* o) {
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i x = load(cur + i), a = load(cur + i - bpp);
    __m256i v;
    if (type == kSub) {
      v = _mm256_sub_epi8(x, a);
    } else {
      const Filtered f = filtered(x, a, load(above + i), load(above + i - bpp));
      v = type == kUp ? f.up : type == kAverage ? f.average : f.paeth;
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i), v);
  }
  return i;
}

// Asked at the first row written, not when the module loads (the processor's
// features are read then for certain).
bool hasAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

}  // namespace wide
#endif

// Chooses the filter with the smallest sum of absolute values (the usual heuristic;
// on a tie the lower type number) and writes the filter byte plus the filtered row to
// `out`. `cur` and `prev` have `bpp` zero bytes before them, the neighbours the first
// pixel lacks; `prev` is null on the picture's first row, where only None and Sub count.
void filterRow(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, int bpp, std::uint8_t* out) {
  unsigned costs[5] = {0, 0, 0, 0, 0};
  std::size_t i = 0;
  const std::uint8_t* above = prev ? prev : cur;  // unused on the first row
#if defined(__x86_64__)
  if (wide::hasAvx2()) i = wide::addCosts(cur, prev, n, bpp, costs);
#endif
#if defined(__SSE2__)
  {
    __m128i sums[5] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                       _mm_setzero_si128()};
    for (; i + 16 <= n; i += 16) {
      const __m128i x = load(cur + i), a = load(cur + i - bpp);
      sums[kNone] = addWeights(sums[kNone], x);
      sums[kSub] = addWeights(sums[kSub], _mm_sub_epi8(x, a));
      if (!prev) continue;
      const FilteredVector f = filteredVector(x, a, load(above + i), load(above + i - bpp));
      sums[kUp] = addWeights(sums[kUp], f.up);
      sums[kAverage] = addWeights(sums[kAverage], f.average);
      sums[kPaeth] = addWeights(sums[kPaeth], f.paeth);
    }
    for (int k = 0; k < 5; ++k) costs[k] += total(sums[k]);
  }
#endif
  for (std::size_t tail = i; tail < n; ++tail) {
    const Filtered f = filtered(cur[tail], cur[tail - bpp], prev ? above[tail] : 0, prev ? above[tail - bpp] : 0);
    costs[kNone] += weight(f.none);
    costs[kSub] += weight(f.sub);
    costs[kUp] += weight(f.up);
    costs[kAverage] += weight(f.average);
    costs[kPaeth] += weight(f.paeth);
  }
  std::uint8_t type = kNone;
  for (std::uint8_t k = kSub; k <= (prev ? kPaeth : kSub); ++k)
    if (costs[k] < costs[type]) type = k;

  out[0] = type;
  std::uint8_t* o = out + 1;
  if (type == kNone) {
    std::memcpy(o, cur, n);
    return;
  }
  i = 0;
#if defined(__x86_64__)
  if (wide::hasAvx2()) i = wide::filterInto(cur, above, n, bpp, type, o);
#endif
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i x = load(cur + i), a = load(cur + i - bpp);
    __m128i v;
    if (type == kSub) {
      v = _mm_sub_epi8(x, a);
    } else {
      const FilteredVector f = filteredVector(x, a, load(above + i), load(above + i - bpp));
      v = type == kUp ? f.up : type == kAverage ? f.average : f.paeth;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), v);
  }
#endif
  for (; i < n; ++i) {
    const Filtered f = filtered(cur[i], cur[i - bpp], prev ? above[i] : 0, prev ? above[i - bpp] : 0);
    o[i] = type == kSub ? f.sub : type == kUp ? f.up : type == kAverage ? f.average : f.paeth;
  }
}

struct Strip {
  int firstRow = 0, endRow = 0;
  // A whole IDAT chunk (length, type, data, CRC) in the first `size` bytes. Not
  // cleared beforehand: of a buffer as large as the rows, deflate touches only what
  // it writes, and a page never touched costs nothing.
  std::unique_ptr<std::uint8_t[]> chunk;
  std::size_t size = 0;
  uLong adler = 1;
  std::size_t rawBytes = 0;
  bool failed = false;
};

// What a thread needs for its strips, kept from one strip to the next: two rows, each
// after the zero bytes its first pixel takes as left neighbours, the strip's filtered
// rows, the deflated data before it goes into its chunk, and ISA-L's state (80 KiB,
// its level-1 hash table among it: on the heap, where the pages a thread faulted in
// serve the next encode's thread too, whereas a thread's stack is given back when it
// ends). Sized once for the tallest strip; never cleared: a page is written before
// it is read, and one never touched costs nothing.
struct Scratch {
  static constexpr std::size_t kLead = 16;
  std::vector<std::uint8_t> rows;
  std::unique_ptr<std::uint8_t[]> raw, deflated;
  std::unique_ptr<isal_zstream> stream;

  bool fit(std::size_t rowBytes, std::size_t rawBytes, std::size_t deflatedBytes) {
    if (stream) return true;
    rows.assign(2 * (kLead + rowBytes), 0);
    raw.reset(new (std::nothrow) std::uint8_t[rawBytes]);
    deflated.reset(new (std::nothrow) std::uint8_t[deflatedBytes]);
    stream.reset(new (std::nothrow) isal_zstream);
    return raw && deflated && stream;
  }
};

// Room for `rawBytes` stored as they are, in blocks of at most 65535 bytes with five
// bytes of header each, and for the empty block that aligns the end.
std::size_t deflateBound(std::size_t rawBytes) { return rawBytes + 5 * (rawBytes / 65535 + 2) + 64; }

// Deflates a strip's filtered rows as raw deflate data into `out` (room for `cap`
// bytes): the last strip ends the stream; any other ends byte-aligned with its history
// forgotten, so that the next strip's data, deflated on its own, follows it.
//
// ISA-L's fastest level. Measured against zlib's level 3 (and its run-length matching
// for photographs) on one thread: a 2880 x 1800 interface-and-photo screenshot 26
// instead of 60 ms for a file 1 % larger, a 1920 x 1080 interface 15 instead of 25 ms
// (3 % larger), a page of small text 10 instead of 28 ms (23 % larger: zlib's longer
// match search pays on text), a 4000 x 3000 photograph 121 instead of 181 ms (10 %
// larger). The size written, or 0 on failure.
std::size_t deflateStrip(isal_zstream& z, const std::uint8_t* raw, std::size_t size, bool last, std::uint8_t* out,
                         std::size_t cap) {
  // The init sets only part of the state, and the deflate reads more of it than that:
  // the window size it finds (any of 1 to 15 narrows it), and more that the memory
  // left behind by other threads' encodes decided. The file depended on which thread
  // wrote which strip (on a loaded machine up to a fifth of the files written on 7 or
  // 16 threads differed from the one-thread file). Cleared whole, every strip starts
  // from the same state (80 KiB: a few microseconds); a window size of 0 is the whole
  // 32 KiB.
  std::memset(static_cast<void*>(&z), 0, sizeof z);
  isal_deflate_stateless_init(&z);
  z.hist_bits = 0;
  // Level 1 needs no buffer of its own; one would save little and cost its pages.
  z.level = 1;
  z.flush = last ? NO_FLUSH : FULL_FLUSH;
  z.end_of_stream = last ? 1 : 0;
  z.next_in = const_cast<std::uint8_t*>(raw);
  z.avail_in = std::uint32_t(size);
  z.next_out = out;
  z.avail_out = std::uint32_t(cap);
  if (isal_deflate_stateless(&z) != COMP_OK || z.avail_in != 0) return 0;
  return cap - z.avail_out;
}

void encodeStrip(const Source& b, bool opaque, bool first, bool last, int tallest, Strip& strip, Scratch& scratch) {
  const int bpp = opaque ? 3 : 4;
  const std::size_t n = std::size_t(b.width) * bpp;
  const int rowCount = strip.endRow - strip.firstRow;
  const std::size_t rawTotal = (n + 1) * std::size_t(rowCount);
  const std::size_t cap = deflateBound(rawTotal);
  const std::size_t tallestRaw = (n + 1) * std::size_t(tallest);
  if (!scratch.fit(n, tallestRaw, deflateBound(tallestRaw))) {
    strip.failed = true;
    return;
  }
  std::uint8_t* cur = scratch.rows.data() + Scratch::kLead;
  std::uint8_t* prev = scratch.rows.data() + 2 * Scratch::kLead + n;
  // The lead bytes stay zero: rows are written after them only.
  bool havePrev = false;
  if (strip.firstRow > 0) {
    convertRow(b, strip.firstRow - 1, opaque, prev);
    havePrev = true;
  }
  std::uint8_t* raw = scratch.raw.get();
  for (int k = 0; k < rowCount; ++k) {
    convertRow(b, strip.firstRow + k, opaque, cur);
    filterRow(cur, havePrev ? prev : nullptr, n, bpp, raw + (n + 1) * std::size_t(k));
    std::swap(cur, prev);
    havePrev = true;
  }
  const std::size_t deflated = deflateStrip(*scratch.stream, raw, rawTotal, last, scratch.deflated.get(), cap);
  if (deflated == 0) {
    strip.failed = true;
    return;
  }

  // The chunk: length, type, the zlib header before the first strip's data, CRC.
  const std::size_t headerSize = 8 + (first ? 2 : 0);
  const std::size_t dataSize = (headerSize - 8) + deflated;
  strip.chunk.reset(new (std::nothrow) std::uint8_t[8 + dataSize + 4]);
  std::uint8_t* out = strip.chunk.get();
  if (!out) {
    strip.failed = true;
    return;
  }
  const std::uint32_t len = std::uint32_t(dataSize);
  const std::uint8_t head[8] = {std::uint8_t(len >> 24), std::uint8_t(len >> 16), std::uint8_t(len >> 8),
                                std::uint8_t(len), 'I', 'D', 'A', 'T'};
  std::memcpy(out, head, 8);
  if (first) {
    // CMF 0x78 (deflate, 32K window), FLG: the fastest compression, and FCHECK.
    out[8] = 0x78;
    out[9] = 0x01;
  }
  std::memcpy(out + headerSize, scratch.deflated.get(), deflated);
  const std::uint32_t crc = crc32_gzip_refl(0, out + 4, 4 + dataSize);
  const std::uint8_t tail[4] = {std::uint8_t(crc >> 24), std::uint8_t(crc >> 16), std::uint8_t(crc >> 8),
                                std::uint8_t(crc)};
  std::memcpy(out + 8 + dataSize, tail, 4);
  strip.size = 8 + dataSize + 4;
  strip.adler = isal_adler32(1, raw, rawTotal);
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

int stripCountFor(const Source& b, bool opaque) {
  const std::size_t rowBytes = std::size_t(b.width) * (opaque ? 3 : 4) + 1;
  const std::size_t bySize = rowBytes * std::size_t(b.height) / kStripBytes;
  const int byRows = b.height / kMinStripRows;
  return std::clamp(int(std::min<std::size_t>(bySize, std::size_t(kMaxStrips))), 1, std::max(1, byRows));
}

// Threads: one per mebipixel (rounded), at most six and at most one per processor
// the process may use (1920 x 1080: two; 2880 x 1800: five; 3840 x 2160: six). A
// thread beyond the first costs more than its start: on a 15-core machine every
// strip deflated while others run takes 5-40 % more CPU than the same strip alone,
// the more the more threads run and the busier the machine. With the filters taken
// 32 bytes at a time one thread writes a 2880 x 1800 screenshot in 14 ms; four write
// it in 4.4 ms for 1.17 times the CPU, eight in 2.7 ms for 1.28 times, sixteen in
// 2.0 ms for 1.41 times.
constexpr double kPixelsPerThread = 1024 * 1024;
constexpr int kMostThreadsChosen = 6;

int threadsFor(const Source& b) {
  const double byWork = std::max(1.0, std::round(double(b.width) * double(b.height) / kPixelsPerThread));
  return int(std::min({byWork, double(kMostThreadsChosen), double(usableProcessors())}));
}

// A whole file: what comes before the pixel data, the strips' chunks, what comes after.
struct Encoded {
  std::vector<std::uint8_t> head;
  std::vector<Strip> strips;
  std::vector<std::uint8_t> tail;

  std::size_t size() const {
    std::size_t total = head.size() + tail.size();
    for (const auto& s : strips) total += s.size;
    return total;
  }
};

Encoded encode(const Source& source, const PngOptions& options) {
  // Whether the picture is opaque decides its format and how it is cut, so it must be
  // known before any strip is filtered. Where that takes reading every alpha byte, the
  // threads first share the reading out in bands (on one thread it was a quarter of
  // the wall time at eight), and the one that reads the last band lays out the strips.
  const bool known = source.channels == 3 || source.alphaIgnored;
  int threads = options.threads > 0 ? options.threads : threadsFor(source);
  threads = std::clamp(threads, 1, std::min(16, stripCountFor(source, true)));
  Encoded file;
  std::vector<Strip>& strips = file.strips;
  strips.reserve(std::max(stripCountFor(source, true), stripCountFor(source, false)));
  // Written once, before `laidOut` is set, and only read after it is.
  bool opaque = true;
  int stripCount = 0, tallest = 0;
  auto layOut = [&](bool isOpaque) {
    opaque = isOpaque;
    stripCount = stripCountFor(source, opaque);
    tallest = (source.height + stripCount - 1) / stripCount;
    strips.resize(std::size_t(stripCount));  // within the reserve: cannot throw
    for (int i = 0; i < stripCount; ++i) {
      strips[i].firstRow = int(std::int64_t(source.height) * i / stripCount);
      strips[i].endRow = int(std::int64_t(source.height) * (i + 1) / stripCount);
    }
  };
  const int bandRows = int(std::max<std::size_t>(1, kStripBytes * 2 / (std::size_t(source.width) * 4)));
  const int bands = known ? 0 : (source.height + bandRows - 1) / bandRows;
  std::atomic<int> nextBand{0}, bandsRead{0}, laidOut{0}, next{0};
  std::atomic<bool> translucent{false};
  if (known) {
    layOut(true);
    laidOut.store(1);
  }
  auto runner = [&] {
    for (int k; (k = nextBand.fetch_add(1)) < bands;) {
      if (!translucent.load(std::memory_order_relaxed)) {
        const int end = std::min(source.height, (k + 1) * bandRows);
        for (int y = k * bandRows; y < end; ++y)
          if (!rowIsOpaque(source.row(y), source.width)) {
            translucent.store(true, std::memory_order_relaxed);
            break;
          }
      }
      if (bandsRead.fetch_add(1, std::memory_order_acq_rel) + 1 == bands) {
        layOut(!translucent.load(std::memory_order_relaxed));
        laidOut.store(1, std::memory_order_release);
        laidOut.notify_all();
      }
    }
    laidOut.wait(0, std::memory_order_acquire);
    Scratch scratch;
    for (int i; (i = next.fetch_add(1)) < stripCount;)
      encodeStrip(source, opaque, i == 0, i + 1 == stripCount, tallest, strips[i], scratch);
  };
  if (threads == 1) {
    runner();
  } else {
    std::vector<std::thread> pool;
    int extra = threads - 1;
    pool.reserve(extra);
    for (int t = 0; t < extra; ++t) pool.emplace_back(runner);
    runner();
    for (auto& t : pool) t.join();
  }
  for (const auto& s : strips)
    if (s.failed) throw std::runtime_error("encodePng: deflate failed");

  static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  file.head.assign(signature, signature + 8);
  std::uint8_t ihdr[13];
  for (int i = 0; i < 4; ++i) {
    ihdr[i] = std::uint8_t(std::uint32_t(source.width) >> (24 - 8 * i));
    ihdr[4 + i] = std::uint8_t(std::uint32_t(source.height) >> (24 - 8 * i));
  }
  ihdr[8] = 8;                 // bit depth
  ihdr[9] = opaque ? 2 : 6;    // truecolour, with alpha when not opaque
  ihdr[10] = ihdr[11] = ihdr[12] = 0;
  appendChunk(file.head, "IHDR", ihdr, 13);
  // sRGB, perceptual: the pixels are sRGB.
  const std::uint8_t intent = 0;
  appendChunk(file.head, "sRGB", &intent, 1);
  uLong adler = strips[0].adler;
  for (std::size_t i = 1; i < strips.size(); ++i)
    adler = adler32_combine(adler, strips[i].adler, z_off_t(strips[i].rawBytes));
  std::uint8_t trailer[4] = {std::uint8_t(adler >> 24), std::uint8_t(adler >> 16), std::uint8_t(adler >> 8),
                             std::uint8_t(adler)};
  appendChunk(file.tail, "IDAT", trailer, 4);
  appendChunk(file.tail, "IEND", nullptr, 0);
  return file;
}

std::vector<std::uint8_t> joined(const Encoded& file) {
  std::vector<std::uint8_t> out;
  out.reserve(file.size());
  out.insert(out.end(), file.head.begin(), file.head.end());
  for (const auto& s : file.strips) out.insert(out.end(), s.chunk.get(), s.chunk.get() + s.size);
  out.insert(out.end(), file.tail.begin(), file.tail.end());
  return out;
}

// Writes the pieces in order, as many at a time as one call takes; false on any error.
bool writeAll(int fd, const Encoded& file) {
  std::vector<iovec> pieces;
  pieces.push_back({const_cast<std::uint8_t*>(file.head.data()), file.head.size()});
  for (const auto& s : file.strips) pieces.push_back({s.chunk.get(), s.size});
  pieces.push_back({const_cast<std::uint8_t*>(file.tail.data()), file.tail.size()});
  std::size_t at = 0;
  while (at < pieces.size()) {
    const int count = int(std::min<std::size_t>(pieces.size() - at, IOV_MAX));
    const ssize_t n = ::writev(fd, pieces.data() + at, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Past the pieces written whole, into the one written in part.
    std::size_t done = std::size_t(n);
    while (at < pieces.size() && done >= pieces[at].iov_len) done -= pieces[at++].iov_len;
    if (done > 0) {
      pieces[at].iov_base = static_cast<std::uint8_t*>(pieces[at].iov_base) + done;
      pieces[at].iov_len -= done;
    }
  }
  return true;
}

template <class Pixels>
PngWriteStatus writeFile(const std::string& path, const Pixels& pixels, const PngOptions& options) {
  // Only a regular file (or a link) at the path is replaced: a FIFO, a device or a
  // folder there fails at once, untouched, instead of blocking or receiving the
  // picture. The picture takes the path's name only once it is whole on the disk.
  std::optional<linux_impl::ReplacementFile> file;
  try {
    file.emplace(path);
  } catch (const linux_impl::FileAccessError&) {
    return PngWriteStatus::CannotCreate;
  }
  try {
    if (!writeAll(file->get(), encode(sourceOf(pixels), options))) return PngWriteStatus::CannotFinalize;
    file->commit();
  } catch (...) {
    return PngWriteStatus::CannotFinalize;
  }
  return PngWriteStatus::Written;
}

}  // namespace

std::vector<std::uint8_t> encodePng(const Bitmap& bitmap, const PngOptions& options) {
  return joined(encode(sourceOf(bitmap), options));
}

std::vector<std::uint8_t> encodePng(const PixelRows& rows, const PngOptions& options) {
  return joined(encode(sourceOf(rows), options));
}

PngWriteStatus writePngFile(const std::string& path, const Bitmap& bitmap, const PngOptions& options) {
  return writeFile(path, bitmap, options);
}

PngWriteStatus writePngFile(const std::string& path, const PixelRows& rows, const PngOptions& options) {
  return writeFile(path, rows, options);
}

namespace linux_impl {
namespace {
class ZlibPngWriter : public PngWriter {
 public:
  std::vector<std::uint8_t> encode(const Bitmap& bitmap) override { return encodePng(bitmap); }
  PngWriteStatus write(const std::string& path, const Bitmap& bitmap) override {
    return writePngFile(path, bitmap);
  }
  PngWriteStatus write(const std::string& path, const PixelRows& rows) override {
    return writePngFile(path, rows);
  }
};
}  // namespace
std::shared_ptr<PngWriter> makePngWriter() { return std::make_shared<ZlibPngWriter>(); }
}  // namespace linux_impl

}  // namespace clipvane::platform
