// Runs one capture stream of the platform for a while and reports what it cost:
//   build/bench/stream-cpu SECONDS [FPS] [--cursor]
// The stream covers the first display at its pixel size (the recording's settings:
// queue depth 3, scales-to-fit). Prints one JSON line: frames by status and the CPU
// seconds this process used (user + system) while the stream ran.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Platform/Linux/LinuxPlatform.h"
#include "Platform/Linux/ThreadDispatcher.h"

using namespace clipvane::platform;

namespace {

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) * 1e-6 + double(u.ru_stime.tv_sec) +
         double(u.ru_stime.tv_usec) * 1e-6;
}

struct Counter : StreamOutput, StreamDelegate {
  std::atomic<int> complete{0}, idle{0};
  void streamDidOutput(CaptureStream&, const SampleBuffer& b, StreamOutputType) override {
    auto status = b.attachments && !b.attachments->empty() ? b.attachments->front().status : std::nullopt;
    (status && *status == 0 ? complete : idle)++;
  }
  void streamDidStop(CaptureStream&, const ErrorInfo& e) override {
    std::fprintf(stderr, "stream stopped: %s\n", e.description.c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  int fps = argc > 2 ? std::atoi(argv[2]) : 30;
  bool cursor = argc > 3 && std::strcmp(argv[3], "--cursor") == 0;
  auto dispatcher = linux_impl::makeThreadDispatcher();
  auto screen = linux_impl::makeX11ScreenCapture();
  auto content = screen->shareableContent(false, false);
  if (content.displays.empty()) return 1;
  ContentFilter filter = screen->makeFilter(content.displays.front(), {}, {});
  StreamConfiguration c;
  c.sourceRect = filter.contentRect;
  c.width = std::int64_t(filter.contentRect.width * filter.pointPixelScale);
  c.height = std::int64_t(filter.contentRect.height * filter.pointPixelScale);
  c.showsCursor = cursor;
  c.queueDepth = 3;
  c.minimumFrameInterval = FrameInterval{1, fps};
  c.scalesToFit = true;
  auto counter = std::make_shared<Counter>();
  auto stream = screen->makeStream(filter, c, counter);
  stream->addStreamOutput(counter, StreamOutputType::Screen, dispatcher->makeQueue("bench.frames"));
  Continuation<std::optional<ErrorInfo>> started;
  stream->startCapture([&](std::optional<ErrorInfo> e) { started.resume(e); });
  if (auto e = started.await(*dispatcher)) {
    std::fprintf(stderr, "%s\n", e->description.c_str());
    return 1;
  }
  // The start (connections, redirection, settling) is not what is measured.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int c0 = counter->complete, i0 = counter->idle;
  double cpu0 = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  double cpu = cpuSeconds() - cpu0;
  int complete = counter->complete - c0, idle = counter->idle - i0;
  Continuation<bool> stopped;
  stream->stopCapture([&](std::optional<ErrorInfo>) { stopped.resume(true); });
  stopped.await(*dispatcher);
  std::printf("{\"seconds\":%.3f,\"cpu\":%.4f,\"complete\":%d,\"idle\":%d}\n", seconds, cpu, complete, idle);
  return 0;
}
