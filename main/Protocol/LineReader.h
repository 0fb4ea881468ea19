#pragma once
// The one reader of input lines (screenshot requests, recording control lines, scroll
// commands). A line ends at a line feed, and a carriage return right before it is
// dropped with it; a last line without a line feed still counts. Of a line, at most
// `keep` bytes are kept and the rest is read and dropped, so that a huge line costs no
// memory; `length` tells the line's real length, so callers refuse it by that.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "Platform/ProcessIO.h"

namespace clipvane {

class LineReader {
 public:
  struct Line {
    std::string text;        // at most `keep` bytes
    std::size_t length = 0;  // bytes of the whole line, terminator excluded
  };

  LineReader(std::unique_ptr<platform::InputStream> input, std::size_t keep);
  // Empty at the end of input.
  std::optional<Line> next();

 private:
  bool fill();
  std::unique_ptr<platform::InputStream> input_;
  std::size_t keep_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0, end_ = 0;
  bool ended_ = false;
};

}  // namespace clipvane
