#pragma once
// A PNG writer that writes nothing: it records what it was given and answers with
// the status the test scripts.
#include <string>
#include <vector>

#include "Platform/PngWriter.h"

namespace clipvane::fakes {

class FakePngWriter : public platform::PngWriter {
 public:
  std::vector<std::uint8_t> encode(const platform::Bitmap& bitmap) override {
    encoded.push_back(bitmap);
    return {0x89, 'P', 'N', 'G'};
  }
  platform::PngWriteStatus write(const std::string& path, const platform::Bitmap& bitmap) override {
    paths.push_back(path);
    written.push_back(bitmap);
    return status;
  }
  // Pixels in place: recorded as the straight RGBA bitmap they stand for.
  platform::PngWriteStatus write(const std::string& path, const platform::PixelRows& rows) override {
    ++rowsWritten;
    return PngWriter::write(path, rows);
  }

  platform::PngWriteStatus status = platform::PngWriteStatus::Written;
  std::vector<std::string> paths;
  std::vector<platform::Bitmap> written;
  std::vector<platform::Bitmap> encoded;
  // How many of `written` came as pixels in place.
  int rowsWritten = 0;
};

}  // namespace clipvane::fakes
