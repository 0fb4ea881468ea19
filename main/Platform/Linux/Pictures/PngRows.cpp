#include "Platform/Linux/Pictures/PngRows.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace clipvane::platform::linux_impl {

namespace {

std::uint32_t bigEndian32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// The run of IDAT chunks that holds the compressed stream, each chunk's checksum
// checked before its data is used. (The chunks ahead of it were read and checked
// with the header.)
class IdatChunks {
 public:
  IdatChunks(const std::uint8_t* file, std::size_t size) : file_(file), size_(size) {}

  bool findFirst() {
    for (std::size_t at = 8; whole(at);) {
      if (std::memcmp(file_ + at + 4, "IDAT", 4) == 0) {
        at_ = at;
        return true;
      }
      at += 12 + std::size_t(bigEndian32(file_ + at));
    }
    return false;
  }

  enum class Next { Data, End, Damaged };

  // The next chunk's data; End where the run (or the file) ends.
  Next next(const std::uint8_t*& data, std::uint32_t& length) {
    if (size_ - at_ < 8 || std::memcmp(file_ + at_ + 4, "IDAT", 4) != 0) return Next::End;
    if (!whole(at_)) return Next::Damaged;
    length = bigEndian32(file_ + at_);
    const std::uint8_t* chunk = file_ + at_ + 4;
    if (crc32_gzip_refl(0, const_cast<std::uint8_t*>(chunk), 4 + length) != bigEndian32(chunk + 4 + length))
      return Next::Damaged;
    data = chunk + 4;
    at_ += 12 + std::size_t(length);
    return Next::Data;
  }

 private:
  // Whether a whole chunk (length, type, data, CRC) starts at `at` within the file.
  bool whole(std::size_t at) const {
    if (at > size_ || size_ - at < 12) return false;
    const std::uint32_t length = bigEndian32(file_ + at);
    return length <= 0x7fffffffu && length <= size_ - at - 12;
  }

  const std::uint8_t* file_;
  std::size_t size_;
  std::size_t at_ = 0;  // never beyond the file's end
};

// A pixel's samples as 16-bit lanes, and back, `Bytes` of them moved. The high bytes
// stay zero, so a byte-wise add of two pixels is the sum modulo 256 that the filters
// want, a step fewer than add and mask. A three-byte pixel moves four bytes but the
// last of a row, the fourth being the next pixel's (read and ignored, or written and
// then rewritten by that pixel): byte-wise moves through memory would stall every
// pixel on the load that gathers them.
template <int Bytes>
__m128i loadPixel(const std::uint8_t* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, Bytes);
  return _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(v)), _mm_setzero_si128());
}

template <int Bytes>
void storePixel(std::uint8_t* p, __m128i v) {
  const std::uint32_t w = std::uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(v, v)));
  std::memcpy(p, &w, Bytes);
}

// Calls step.template operator()<Bytes>(offset) for each pixel of a row.
template <int Bpp, typename Step>
void pixelByPixel(std::size_t length, Step&& step) {
  std::size_t i = 0;
  for (; i + Bpp < length; i += Bpp) step.template operator()<4>(i);
  if (i < length) step.template operator()<Bpp>(i);
}

// Sub, Average and Paeth predict each pixel from the one just decoded, so a row goes
// pixel by pixel, all samples of a pixel at once.
template <int Bpp>
void unfilterSub(const std::uint8_t* in, std::uint8_t* out, std::size_t length) {
  __m128i left = _mm_setzero_si128();
  pixelByPixel<Bpp>(length, [&]<int Bytes>(std::size_t i) {
    left = _mm_add_epi8(loadPixel<Bytes>(in + i), left);
    storePixel<Bytes>(out + i, left);
  });
}

template <int Bpp>
void unfilterAverage(const std::uint8_t* in, const std::uint8_t* above, std::uint8_t* out, std::size_t length) {
  __m128i left = _mm_setzero_si128();
  pixelByPixel<Bpp>(length, [&]<int Bytes>(std::size_t i) {
    const __m128i up = above ? loadPixel<Bytes>(above + i) : _mm_setzero_si128();
    const __m128i predicted = _mm_srli_epi16(_mm_add_epi16(left, up), 1);
    left = _mm_add_epi8(loadPixel<Bytes>(in + i), predicted);
    storePixel<Bytes>(out + i, left);
  });
}

inline __m128i absolute(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

// p = a + b - c: its distances to a, b and c are |b - c|, |a - c|, |a + b - 2c|; the
// prediction is a where pa <= pb and pa <= pc, else b where pb <= pc, else c.
inline __m128i paethPredict(__m128i a, __m128i b, __m128i c) {
  const __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
  const __m128i pa = absolute(bc), pb = absolute(ac), pc = absolute(_mm_add_epi16(bc, ac));
  const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  const __m128i notB = _mm_cmpgt_epi16(pb, pc);
  const __m128i bOrC = _mm_or_si128(_mm_andnot_si128(notB, b), _mm_and_si128(notB, c));
  return _mm_or_si128(_mm_andnot_si128(notA, a), _mm_and_si128(notA, bOrC));
}

template <int Bpp>
void unfilterPaeth(const std::uint8_t* in, const std::uint8_t* above, std::uint8_t* out, std::size_t length) {
  __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();  // left, upper left
  pixelByPixel<Bpp>(length, [&]<int Bytes>(std::size_t i) {
    const __m128i b = loadPixel<Bytes>(above + i);
    a = _mm_add_epi8(loadPixel<Bytes>(in + i), paethPredict(a, b, c));
    storePixel<Bytes>(out + i, a);
    c = b;
  });
}

// Two Paeth rows at once, the second a pixel behind the first and taking the pixels
// above it from the first as they are decoded (in registers: through memory, every
// load would wait for the two stores it overlaps). A row's pixels wait for each
// other; the two rows' do not, and the processor runs both chains side by side.
template <int Bpp>
void unfilterPaethPair(const std::uint8_t* in0, const std::uint8_t* in1, const std::uint8_t* above,
                       std::uint8_t* out0, std::uint8_t* out1, std::size_t length) {
  __m128i a0 = _mm_setzero_si128(), c0 = a0, a1 = a0, c1 = a0;
  auto first = [&]<int Bytes>(std::size_t i) {
    const __m128i b = loadPixel<Bytes>(above + i);
    a0 = _mm_add_epi8(loadPixel<Bytes>(in0 + i), paethPredict(a0, b, c0));
    storePixel<Bytes>(out0 + i, a0);
    c0 = b;
  };
  auto second = [&]<int Bytes>(std::size_t i, __m128i b) {
    a1 = _mm_add_epi8(loadPixel<Bytes>(in1 + i), paethPredict(a1, b, c1));
    storePixel<Bytes>(out1 + i, a1);
    c1 = b;
  };
  if (length <= std::size_t(Bpp)) {
    first.template operator()<Bpp>(0);
    second.template operator()<Bpp>(0, a0);
    return;
  }
  first.template operator()<4>(0);
  std::size_t i = Bpp;
  for (; i + Bpp < length; i += Bpp) {
    const __m128i done = a0;
    first.template operator()<4>(i);
    second.template operator()<4>(i - Bpp, done);
  }
  const __m128i done = a0;
  first.template operator()<Bpp>(i);
  second.template operator()<4>(i - Bpp, done);
  second.template operator()<Bpp>(i, a0);
}

template <int Bpp>
bool unfilter(std::uint8_t type, const std::uint8_t* in, const std::uint8_t* above, std::uint8_t* out,
              std::size_t length) {
  switch (type) {
    case 0:
      std::memcpy(out, in, length);
      return true;
    case 1:
      unfilterSub<Bpp>(in, out, length);
      return true;
    case 2:
      if (!above) {
        std::memcpy(out, in, length);
      } else {
        for (std::size_t i = 0; i < length; ++i) out[i] = std::uint8_t(in[i] + above[i]);
      }
      return true;
    case 3:
      unfilterAverage<Bpp>(in, above, out, length);
      return true;
    case 4:
      // With nothing above, b = c = 0 and the predictor is the left pixel.
      if (!above) unfilterSub<Bpp>(in, out, length);
      else unfilterPaeth<Bpp>(in, above, out, length);
      return true;
    default:
      return false;
  }
}

// One row's filter undone: `in` is the row as the file has it after its filter type
// byte, `above` the row above as decoded (null for the first row). False for a filter
// type PNG does not have.
bool unfilterRow(std::uint8_t type, const std::uint8_t* in, const std::uint8_t* above, std::uint8_t* out,
                 std::size_t length, int bytesPerPixel) {
  if (bytesPerPixel == 3) return unfilter<3>(type, in, above, out, length);
  return unfilter<4>(type, in, above, out, length);
}

}  // namespace

bool inflatePngRows(const std::uint8_t* file, std::size_t size, int width, int height, int bytesPerPixel,
                    std::uint8_t* pixels, const std::function<void(int rows)>& rowsDone) {
  if (!file || !pixels || width <= 0 || height <= 0 || (bytesPerPixel != 3 && bytesPerPixel != 4)) return false;
  const std::size_t rowBytes = std::size_t(width) * std::size_t(bytesPerPixel), stride = rowBytes + 1;
  if (stride > 0x7fffffffu / 2) return false;
  IdatChunks chunks(file, size);
  if (!chunks.findFirst()) return false;
  // Zeroed whole: the init leaves fields as it finds them.
  auto z = std::make_unique<inflate_state>();
  isal_inflate_init(z.get());
  z->crc_flag = ISAL_ZLIB;
  // Input for the inflater: 1 when there is some, 0 where the stream's chunks end,
  // -1 on a damaged chunk.
  auto feed = [&]() -> int {
    while (z->avail_in == 0) {
      const std::uint8_t* data = nullptr;
      std::uint32_t length = 0;
      switch (chunks.next(data, length)) {
        case IdatChunks::Next::End:
          return 0;
        case IdatChunks::Next::Damaged:
          return -1;
        case IdatChunks::Next::Data:
          z->next_in = const_cast<std::uint8_t*>(data);
          z->avail_in = length;
          break;
      }
    }
    return 1;
  };
  // One step of the inflater: false when the stream is broken or wants a dictionary.
  auto step = [&]() {
    const std::uint32_t in = z->avail_in, out = z->avail_out;
    const int status = isal_inflate(z.get());
    if (status < 0 || status == ISAL_NEED_DICT) return false;
    return z->avail_in != in || z->avail_out != out || z->block_state == ISAL_BLOCK_FINISH;
  };

  // The rows as the file has them (filter type first), a band at a time.
  const int band = int(std::clamp<std::size_t>((256 * 1024) / stride, 1, std::size_t(height)));
  std::unique_ptr<std::uint8_t[]> staging(new (std::nothrow) std::uint8_t[std::size_t(band) * stride]);
  if (!staging) return false;
  for (int row = 0; row < height;) {
    const int rows = std::min(band, height - row);
    z->next_out = staging.get();
    z->avail_out = std::uint32_t(std::size_t(rows) * stride);
    while (z->avail_out > 0) {
      // Too few rows: the stream or its chunks end early. With the chunks all read the
      // inflater may still hold the stream's last bits, or rows it decoded but had no
      // room for: only a step that gives nothing more is the end.
      if (z->block_state == ISAL_BLOCK_FINISH || feed() < 0 || !step()) return false;
    }
    for (int k = 0; k < rows; ++k, ++row) {
      const std::uint8_t* filtered = staging.get() + std::size_t(k) * stride;
      std::uint8_t* out = pixels + std::size_t(row) * rowBytes;
      if (row > 0 && k + 1 < rows && filtered[0] == 4 && filtered[stride] == 4) {
        if (bytesPerPixel == 3)
          unfilterPaethPair<3>(filtered + 1, filtered + stride + 1, out - rowBytes, out, out + rowBytes, rowBytes);
        else
          unfilterPaethPair<4>(filtered + 1, filtered + stride + 1, out - rowBytes, out, out + rowBytes, rowBytes);
        if (rowsDone) rowsDone(row + 1);
        ++k;
        ++row;
      } else if (!unfilterRow(filtered[0], filtered + 1, row > 0 ? out - rowBytes : nullptr, out, rowBytes,
                                 bytesPerPixel)) {
        return false;
      }
      if (rowsDone) rowsDone(row + 1);
    }
  }
  // After the rows: the stream's end and checksum, where the file has them.
  while (z->block_state != ISAL_BLOCK_FINISH) {
    std::uint8_t spare[64];
    z->next_out = spare;
    z->avail_out = sizeof spare;
    const int fed = feed();
    if (fed < 0) return false;
    if (fed == 0) return true;
    if (!step()) return false;
    if (z->avail_out < sizeof spare) return true;  // more than the rows: not asked for
  }
  return true;
}

}  // namespace clipvane::platform::linux_impl
