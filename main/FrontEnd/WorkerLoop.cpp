/*
 * Treats every input line as a separate screenshot attempt and turns a failure into an error
 * event, so a bad request leaves the loop running for the next line.
 */
#include "FrontEnd/WorkerLoop.h"

#include <set>

#include "Capture/Screenshot.h"
#include "Protocol/Errors.h"
#include "Records/Records.h"

namespace clipvane {

namespace {

void handleRequest(platform::Platform& platform, const LineReader::Line& line, const EventSink& sink) {
  // 16384 bytes pass and 16385 are refused before decoding, since the text may hold only the start
  // of an overlong line.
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
