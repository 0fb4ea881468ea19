#pragma once
// Standard input for tests: each read hands over the next line of a script, with a
// line feed, as a pipe would when the host writes one line at a time.
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "Platform/ProcessIO.h"

namespace clipvane::fakes {

class LineInput : public platform::InputStream {
 public:
  // `next` gives the next line, or nothing at the end of input; it may block.
  explicit LineInput(std::function<std::optional<std::string>()> next) : next_(std::move(next)) {}
  std::size_t read(char* buffer, std::size_t capacity) override {
    if (pending_.empty()) {
      auto line = next_();
      if (!line) return 0;
      pending_ = *line + "\n";
    }
    std::size_t n = std::min(capacity, pending_.size());
    std::memcpy(buffer, pending_.data(), n);
    pending_.erase(0, n);
    return n;
  }

 private:
  std::function<std::optional<std::string>()> next_;
  std::string pending_;
};

}  // namespace clipvane::fakes
