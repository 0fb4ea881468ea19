// PNG writer measurement: ours (strip-parallel) at several thread counts against
// libvips' PNG save, on one picture given on the command line.
//   build/bench/png-encode PICTURE [ROUNDS [THREADS...]]
// THREADS are the counts asked for (0: what the writer chooses; default 1 2 4 8 16 0).
// Each round encodes once at every count in turn, so that the machine's load, which
// drifts, weighs on all of them alike; the figures are the medians over the rounds:
// wall time, and the CPU time of the whole process (all threads, user + system)
// during the encode. Every count's CPU is checked against its wall clock (it cannot
// exceed the wall time times the processors the process may use), and the CPU of all
// encodes together against the process's own CPU over the whole run. The load
// average before and after is printed with the figures.
#include <sched.h>
#include <sys/resource.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/PngWriter.h"

using namespace clipvane::platform;

static double seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU time of all threads of the process together, which makes the extra cost of parallel encoding
// visible even where the wall time falls.
static double cpuSeconds() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) + (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

static std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Takes a copy, so sorting leaves the caller's order alone. With an even count it picks the upper
// of the two middle values: {1, 2, 3, 4} gives index 2, which is 3.
static double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Samples {
  std::vector<double> wall, cpu;
  double wallSum = 0, cpuSum = 0;
  std::size_t bytes = 0;

  template <class F>
  void take(F f) {
    const double t0 = seconds(), c0 = cpuSeconds();
    bytes = f();
    const double wallTime = seconds() - t0, cpuTime = cpuSeconds() - c0;
    wall.push_back(wallTime);
    cpu.push_back(cpuTime);
    wallSum += wallTime;
    cpuSum += cpuTime;
  }
};

int main(int argc, char** argv) {
  if (argc < 2 || VIPS_INIT(argv[0])) {
    std::fprintf(stderr, "usage: png-encode PICTURE [ROUNDS [THREADS...]]\n");
    return 2;
  }
  const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 9);
  std::vector<int> counts;
  for (int i = 3; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  const bool peers = counts.empty();
  if (peers) counts = {1, 2, 4, 8, 16, 0};

  VipsImage* in = vips_image_new_from_file(argv[1], "access", VIPS_ACCESS_RANDOM, nullptr);
  if (!in) return 1;
  VipsImage* rgba = nullptr;
  if (in->Bands == 3) vips_bandjoin_const1(in, &rgba, 255, nullptr);
  else { rgba = in; g_object_ref(in); }
  size_t size = 0;
  auto* mem = static_cast<std::uint8_t*>(vips_image_write_to_memory(rgba, &size));
  Bitmap b;
  b.width = rgba->Xsize;
  b.height = rgba->Ysize;
  b.bytesPerRow = size_t(b.width) * 4;
  b.layout = PixelLayout::RGBA;
  b.premultiplied = false;
  b.pixels.assign(mem, mem + size);
  g_free(mem);

  cpu_set_t set;
  CPU_ZERO(&set);
  const int processors = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  std::printf("picture %dx%d, median of %d rounds, %d processors usable, load %s\n", b.width, b.height, rounds,
              processors, loadAverage().c_str());

  // One encode at each count before the rounds: the pages and caches the first one
  // pays for are not what is measured.
  for (int threads : counts) (void)encodePng(b, PngOptions{threads});
  std::vector<Samples> ours(counts.size());
  const double run0 = seconds(), runCpu0 = cpuSeconds();
  for (int r = 0; r < rounds; ++r)
    for (std::size_t k = 0; k < counts.size(); ++k)
      ours[k].take([&] { return encodePng(b, PngOptions{counts[k]}).size(); });
  const double runWall = seconds() - run0, runCpu = cpuSeconds() - runCpu0;

  std::printf("%-40s %10s %10s %9s %12s\n", "encoder", "wall ms", "CPU ms", "CPU / 1", "bytes");
  double single = 0, measuredWall = 0, measuredCpu = 0;
  bool consistent = true;
  for (std::size_t k = 0; k < counts.size(); ++k) {
    const double wallMs = median(ours[k].wall) * 1000, cpuMs = median(ours[k].cpu) * 1000;
    if (counts[k] == 1 || single == 0) single = cpuMs;
    std::printf("ours, %2d threads %s        %10.1f %10.1f %9.2f %12zu\n", counts[k],
                counts[k] ? "         " : "(chosen) ", wallMs, cpuMs, cpuMs / single, ours[k].bytes);
    measuredWall += ours[k].wallSum;
    measuredCpu += ours[k].cpuSum;
    // More CPU than the wall clock allows the processors is a broken clock, not a figure.
    if (ours[k].cpuSum > ours[k].wallSum * processors * 1.02 + 0.001) consistent = false;
  }
  std::printf("all encodes: %.0f ms wall, %.0f ms CPU; the process over the rounds: %.0f ms wall, %.0f ms CPU\n",
              measuredWall * 1000, measuredCpu * 1000, runWall * 1000, runCpu * 1000);
  if (measuredWall > runWall * 1.001 || measuredCpu > runCpu * 1.001 + 0.001) consistent = false;
  if (!consistent) std::printf("WARNING: the CPU figures do not agree with the wall clock\n");

  if (peers) {
    struct { int level; int filter; const char* name; } vipsCases[] = {
        {1, VIPS_FOREIGN_PNG_FILTER_NONE, "libvips compression 1, no filter"},
        {6, VIPS_FOREIGN_PNG_FILTER_ALL, "libvips compression 6, all filters"},
    };
    for (auto& c : vipsCases) {
      Samples peer;
      for (int r = 0; r < std::min(rounds, 5); ++r)
        peer.take([&] {
          void* buf = nullptr;
          size_t len = 0;
          vips_pngsave_buffer(in, &buf, &len, "compression", c.level, "filter", c.filter, nullptr);
          g_free(buf);
          return std::size_t(len);
        });
      std::printf("%-40s %10.1f %10.1f %9s %12zu\n", c.name, median(peer.wall) * 1000, median(peer.cpu) * 1000, "",
                  peer.bytes);
    }
  }
  std::printf("load after: %s\n", loadAverage().c_str());
  g_object_unref(rgba);
  g_object_unref(in);
  return consistent ? 0 : 1;
}
