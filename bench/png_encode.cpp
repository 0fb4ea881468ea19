// PNG writer measurement: ours (strip-parallel over zlib) at several thread counts
// and levels against libvips' PNG save, on one picture given on the command line.
// Wall time and the CPU time of all threads, each the median of the repeats; the
// thread count is what is asked for (0: what the writer chooses).
//   build/bench/png-encode PICTURE [REPEATS]
#include <sys/resource.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

struct Cost {
  double wallMs, cpuMs;
};

// Takes a copy, so sorting leaves the caller's order alone. With an even count it picks the upper
// of the two middle values: {1, 2, 3, 4} gives index 2, which is 3.
static double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The two medians are taken separately and may belong to different repeats. Samples are in seconds
// and become milliseconds on return.
template <class F>
static Cost measure(int repeats, F f) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < repeats; ++i) {
    double t0 = seconds(), c0 = cpuSeconds();
    f();
    wall.push_back(seconds() - t0);
    cpu.push_back(cpuSeconds() - c0);
  }
  return {median(wall) * 1000, median(cpu) * 1000};
}

int main(int argc, char** argv) {
  // VIPS_INIT returns nonzero on failure, and the short circuit means libvips is started only when
  // a picture was named.
  if (argc < 2 || VIPS_INIT(argv[0])) {
    std::fprintf(stderr, "usage: png-encode PICTURE [REPEATS]\n");
    return 2;
  }
  int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  // Random access is needed because the pixels are read more than once: for the copy into memory
  // and again by each libvips save below.
  VipsImage* in = vips_image_new_from_file(argv[1], "access", VIPS_ACCESS_RANDOM, nullptr);
  if (!in) return 1;
  VipsImage* rgba = nullptr;
  // Three bands get a constant alpha of 255. Otherwise the same image is shared under a second
  // reference, so the two unrefs at the end balance in both cases.
  if (in->Bands == 3) vips_bandjoin_const1(in, &rgba, 255, nullptr);
  else { rgba = in; g_object_ref(in); }
  size_t size = 0;
  auto* mem = static_cast<std::uint8_t*>(vips_image_write_to_memory(rgba, &size));
  Bitmap b;
  b.width = rgba->Xsize;
  b.height = rgba->Ysize;
  // Rows are packed without padding: a width of 100 gives 400 bytes per row.
  b.bytesPerRow = size_t(b.width) * 4;
  b.layout = PixelLayout::RGBA;
  b.premultiplied = false;
  b.pixels.assign(mem, mem + size);
  g_free(mem);
  std::printf("picture %dx%d, median of %d runs\n", b.width, b.height, repeats);
  std::printf("%-40s %10s %10s %9s %12s\n", "encoder", "wall ms", "CPU ms", "CPU / 1", "bytes");
  for (int level : {1, 3, 6}) {
    double single = 0;
    for (int threads : {1, 2, 4, 8, 16, 0}) {
      std::vector<std::uint8_t> out;
      // Every repeat overwrites the output, so the size printed is that of the last run.
      Cost cost = measure(repeats, [&] { out = encodePng(b, PngOptions{level, threads}); });
      // One thread comes first in the list, so the divisor is set before any row of this level is
      // printed. With 100 ms for one thread, a row that used 120 ms shows 1.20.
      if (threads == 1) single = cost.cpuMs;
      std::printf("ours level %d, %2d threads %s %10.1f %10.1f %9.2f %12zu\n", level, threads,
                  threads ? "         " : "(chosen) ", cost.wallMs, cost.cpuMs, cost.cpuMs / single, out.size());
    }
  }
  struct { int level; int filter; const char* name; } vipsCases[] = {
      {1, VIPS_FOREIGN_PNG_FILTER_NONE, "libvips compression 1, no filter"},
      {6, VIPS_FOREIGN_PNG_FILTER_ALL, "libvips compression 6, all filters"},
  };
  for (auto& c : vipsCases) {
    size_t len = 0;
    Cost cost = measure(repeats, [&] {
      void* buf = nullptr;
      // libvips allocates a new buffer on each call, so it is freed within the repeat; only the
      // length outlives it.
      vips_pngsave_buffer(in, &buf, &len, "compression", c.level, "filter", c.filter, nullptr);
      g_free(buf);
    });
    std::printf("%-40s %10.1f %10.1f %9s %12zu\n", c.name, cost.wallMs, cost.cpuMs, "", len);
  }
  g_object_unref(rgba);
  g_object_unref(in);
  return 0;
}
