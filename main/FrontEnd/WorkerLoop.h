#pragma once
// The screenshot worker: announces itself, then answers one screenshot request per
// input line, in order, until the input ends.
#include <cstddef>
#include <optional>
#include <string>

#include "Platform/Platform.h"
#include "Protocol/Events.h"

namespace clipvane {

inline constexpr std::size_t kMaxRequestLineBytes = 16384;
inline constexpr const char* kInvalidRequestLine = "截屏请求无效";

// Blocking line reads from a file descriptor. A line ends at a line feed (a carriage
// return right before it goes too); the last line may end at the end of input.
// Bytes beyond `keep` of a line are read and dropped, so that a huge line costs no
// memory; `length` tells its real length.
class LineReader {
 public:
  explicit LineReader(int fd, std::size_t keep = kMaxRequestLineBytes + 1) : fd_(fd), keep_(keep) {}
  struct Line {
    std::string text;        // at most `keep` bytes
    std::size_t length = 0;  // bytes of the whole line, terminator excluded
  };
  // Empty at the end of input.
  std::optional<Line> next();

 private:
  bool fill();
  int fd_;
  std::size_t keep_;
  char buffer_[65536];
  std::size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
};

void runWorkerLoop(platform::Platform& platform, LineReader& input, const EventSink& sink);

}  // namespace clipvane
