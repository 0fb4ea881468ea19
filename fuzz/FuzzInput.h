#pragma once
// Helpers of the fuzz targets: the input as text, cut into pieces, or handed over as
// standard input in reads of chosen sizes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/ProcessIO.h"

namespace clipvane::fuzz {

inline std::string text(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Pieces between `separator` bytes (empty pieces kept).
inline std::vector<std::string> pieces(const std::string& all, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = all.find(separator, start);
    out.push_back(all.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// Standard input as a pipe hands it over: the bytes in reads of sizes the fuzzer
// chooses too (cycling through `sizes`, each 1 to 256 bytes), then the end of input.
class ChoppedInput : public platform::InputStream {
 public:
  ChoppedInput(std::string bytes, std::string sizes) : bytes_(std::move(bytes)), sizes_(std::move(sizes)) {}
  std::size_t read(char* buffer, std::size_t capacity) override {
    if (at_ == bytes_.size()) return 0;
    std::size_t want = bytes_.size() - at_;
    if (!sizes_.empty()) want = static_cast<unsigned char>(sizes_[reads_++ % sizes_.size()]) + 1;
    const std::size_t n = std::min({want, capacity, bytes_.size() - at_});
    std::memcpy(buffer, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_, sizes_;
  std::size_t at_ = 0, reads_ = 0;
};

// Checks what every reader of lines promises, line by line: the text is the start of
// the line as it came, `length` its whole length, the terminator (a line feed, a
// carriage return before it) is gone, and the lines and terminators make up the input.
class LineCheck {
 public:
  LineCheck(const std::string& input, std::size_t keep) : input_(input), keep_(keep) {}
  void line(const std::string& text, std::size_t length) {
    if (text.size() != std::min(length, keep_)) std::abort();
    if (text.find('\n') != std::string::npos) std::abort();
    if (input_.compare(at_, text.size(), text) != 0) std::abort();
    at_ += length;
    if (at_ + 1 < input_.size() && input_[at_] == '\r' && input_[at_ + 1] == '\n') ++at_;
    if (at_ < input_.size() && input_[at_] == '\n') ++at_;
    if (at_ > input_.size()) std::abort();
  }
  void end() const {
    if (at_ != input_.size()) std::abort();
  }

 private:
  const std::string& input_;
  std::size_t keep_;
  std::size_t at_ = 0;
};

}  // namespace clipvane::fuzz
