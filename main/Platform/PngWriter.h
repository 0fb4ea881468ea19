#pragma once
// PNG encoding of every picture the tools write. Accepts BGRA or RGBA, premultiplied
// or straight (PNG stores straight alpha); an opaque picture is stored without its
// alpha channel, which makes the file smaller and the encoding faster.
//
// The free functions are the Linux implementation (main/Platform/Linux/PngWriter.cpp);
// system logic that wants a fake in its tests goes through the PngWriter interface
// (Platform::png), which forwards to them on Linux.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Bitmap.h"
#include "Platform/PixelRows.h"

namespace clipvane::platform {

struct PngOptions {
  // Threads to write with (at most 16). 0: as many as the picture's size pays for,
  // at most one per processor the process may use. The file is the same either way.
  int threads = 0;
};

// The whole file in memory.
std::vector<std::uint8_t> encodePng(const Bitmap& bitmap, const PngOptions& options = {});
// The same from pixels in place: the file is the one the same pixels drawn into a
// straight RGBA bitmap give, without the bitmap.
std::vector<std::uint8_t> encodePng(const PixelRows& rows, const PngOptions& options = {});

enum class PngWriteStatus {
  Written,         // the file holds the whole picture
  CannotCreate,    // the destination could not be opened for writing
  CannotFinalize,  // writing or closing it failed (disk full, I/O error)
};

// Creates or replaces the file at `path` (the folder must exist). The picture goes
// to a file beside it that takes the name only once whole: on any failure the file
// that was there is untouched and nothing new is left. A symbolic link at the path
// is replaced, never written through.
PngWriteStatus writePngFile(const std::string& path, const Bitmap& bitmap, const PngOptions& options = {});
PngWriteStatus writePngFile(const std::string& path, const PixelRows& rows, const PngOptions& options = {});

class PngWriter {
 public:
  virtual ~PngWriter() = default;
  virtual std::vector<std::uint8_t> encode(const Bitmap& bitmap) = 0;
  virtual PngWriteStatus write(const std::string& path, const Bitmap& bitmap) = 0;
  // Pixels in place, written as the same pixels in a straight RGBA bitmap would be.
  // This default draws that bitmap; a writer that reads the rows themselves saves
  // the copy.
  virtual PngWriteStatus write(const std::string& path, const PixelRows& rows) {
    Bitmap bitmap = Bitmap::make(rows.width, rows.height, PixelLayout::RGBA, /*premultiplied=*/false);
    for (int y = 0; y < rows.height; ++y) {
      const std::uint8_t* s = rows.row(y);
      std::uint8_t* d = bitmap.row(y);
      for (int x = 0; x < rows.width; ++x, s += rows.channels, d += 4) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = rows.channels == 4 ? s[3] : 255;
      }
    }
    return write(path, bitmap);
  }
};

}  // namespace clipvane::platform
