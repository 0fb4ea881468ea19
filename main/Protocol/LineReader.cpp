/*
 * Cuts an input stream into lines through one fixed buffer. next() searches the unread bytes from
 * begin_ to end_ and calls fill() when they run out, so a line may span many reads; ended_ stops
 * further reads after the first empty one.
 */
#include "Protocol/LineReader.h"

#include <algorithm>
#include <cstring>

namespace clipvane {
namespace {
constexpr std::size_t kBufferBytes = 65536;
}

LineReader::LineReader(std::unique_ptr<platform::InputStream> input, std::size_t keep)
    : input_(std::move(input)), keep_(keep), buffer_(new char[kBufferBytes]) {}

bool LineReader::fill() {
  if (ended_ || !input_) return false;
  std::size_t n = input_->read(buffer_.get(), kBufferBytes);
  if (n == 0) {
    ended_ = true;
    return false;
  }
  begin_ = 0;
  end_ = n;
  return true;
}

std::optional<LineReader::Line> LineReader::next() {
  Line line;
  bool any = false;
  bool pendingCR = false;  // a carriage return held back until we see what follows
  auto append = [&](const char* p, std::size_t n) {
    if (line.text.size() < keep_) line.text.append(p, std::min(n, keep_ - line.text.size()));
    line.length += n;
  };
  for (;;) {
    if (begin_ == end_ && !fill()) {
      if (pendingCR) append("\r", 1);
      // Without a byte since the last line feed there is no further line.
      if (!any) return std::nullopt;
      return line;
    }
    any = true;
    const char* start = buffer_.get() + begin_;
    const char* stop = buffer_.get() + end_;
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', std::size_t(stop - start)));
    const char* upto = lf ? lf : stop;
    if (upto > start) {
      // Bytes follow the held-back carriage return, so it belongs to the text. "ab\r" and then
      // "\n" in the next read gives "ab", while "ab\r" and then "c\n" gives "ab\rc".
      if (pendingCR) append("\r", 1);
      pendingCR = false;
      std::size_t n = std::size_t(upto - start);
      if (upto[-1] == '\r') {
        pendingCR = true;
        --n;
      }
      append(start, n);
    }
    if (lf) {
      begin_ = std::size_t(lf + 1 - buffer_.get());
      return line;  // a held-back carriage return before the line feed is dropped
    }
    begin_ = end_;
  }
}

}  // namespace clipvane
