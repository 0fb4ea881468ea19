#include "FrontEnd/WorkerLoop.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "Capture/Screenshot.h"
#include "Protocol/Errors.h"
#include "Records/Records.h"

namespace clipvane {

bool LineReader::fill() {
  if (eof_) return false;
  for (;;) {
    ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    begin_ = 0;
    end_ = std::size_t(n);
    return true;
  }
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
      if (!any) return std::nullopt;
      return line;
    }
    any = true;
    const char* start = buffer_ + begin_;
    const char* stop = buffer_ + end_;
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', std::size_t(stop - start)));
    const char* upto = lf ? lf : stop;
    if (upto > start) {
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
      begin_ = std::size_t(lf + 1 - buffer_);
      return line;  // a held-back carriage return before the line feed is dropped
    }
    begin_ = end_;
  }
}

namespace {

void handleRequest(platform::Platform& platform, const LineReader::Line& line, const EventSink& sink) {
  if (line.length > kMaxRequestLineBytes) throw CaptureFailure(kInvalidRequestLine);
  ScreenshotRequest request = decodeScreenshotRequest(line.text);
  requireValid(request);
  std::set<std::uint32_t> including(request.includeWindows.begin(), request.includeWindows.end());
  screenshot(platform, request.displayId, request.outputPath, request.excludePid, including, false, sink);
}

}  // namespace

void runWorkerLoop(platform::Platform& platform, LineReader& input, const EventSink& sink) {
  sink(Event{{"type", "worker-ready"}});
  while (auto line = input.next()) {
    try {
      handleRequest(platform, *line, sink);
    } catch (...) {
      sink(errorEvent(std::current_exception()));
    }
  }
}

}  // namespace clipvane
