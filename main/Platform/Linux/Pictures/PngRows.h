#pragma once
// The pixel data of the PNGs that screenshots are: eight-bit RGB or RGBA, not
// interlaced, no tRNS chunk. Inflated by ISA-L, which takes a fifth of zlib's time on
// such pictures (the flat areas of a desktop deflate into long matches), and
// unfiltered here, row by row; the samples are the file's own, as libspng gives them.
#include <cstddef>
#include <cstdint>
#include <functional>

namespace clipvane::platform::linux_impl {

// `file` holds the whole PNG from its signature, its header already read and checked
// (width, height and `bytesPerPixel`, 3 or 4, come from there). Every row goes into
// `pixels` (width * bytesPerPixel bytes each, from the top), `rowsDone` hearing how
// many rows are final as each becomes so. False on damage, as libspng judges it: an
// IDAT chunk whose checksum fails or that the file cuts short, a compressed stream
// that is broken (its header, its data, its checksum where the file holds one) or
// ends before the last row, a filter type PNG does not have. What follows the last
// row is not asked for: more data than the rows take, or a stream without its
// checksum, decodes.
bool inflatePngRows(const std::uint8_t* file, std::size_t size, int width, int height, int bytesPerPixel,
                    std::uint8_t* pixels, const std::function<void(int rows)>& rowsDone);

}  // namespace clipvane::platform::linux_impl
