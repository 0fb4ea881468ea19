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

namespace clipvane::platform {

struct PngOptions {
  // zlib level 1..9. Measured on a 2880x1800 UI-and-photo picture with 16 threads:
  // level 3 takes half the time of level 6 for files 9 % larger (still smaller than
  // those of the usual screenshot tools); level 1 is no faster and 5 % larger.
  int compressionLevel = 3;
  int threads = 0;           // 0 = one per processor the process may use (at most 16)
};

// The whole file in memory.
std::vector<std::uint8_t> encodePng(const Bitmap& bitmap, const PngOptions& options = {});

enum class PngWriteStatus {
  Written,         // the file holds the whole picture
  CannotCreate,    // the destination could not be opened for writing
  CannotFinalize,  // writing or closing it failed (disk full, I/O error)
};

// Creates or replaces the file at `path` (the folder must exist).
PngWriteStatus writePngFile(const std::string& path, const Bitmap& bitmap, const PngOptions& options = {});

class PngWriter {
 public:
  virtual ~PngWriter() = default;
  virtual std::vector<std::uint8_t> encode(const Bitmap& bitmap) = 0;
  virtual PngWriteStatus write(const std::string& path, const Bitmap& bitmap) = 0;
};

}  // namespace clipvane::platform
