// Where the time of one import goes, stage by stage: header, full decode, drawing
// into a bitmap, the thumbnail from the decoded pixels and from the file, and the
// PNG encoding of the full picture. Wall and CPU time of each, best of the runs.
//   build/bench/image-stages PICTURE [RUNS]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "Platform/ImageIO.h"
#include "Platform/Linux/LinuxPlatform.h"
#include "Platform/PngWriter.h"

using namespace clipvane::platform;

namespace {

// User plus system time of the whole process, summed over its threads, so a stage that spreads its
// work can show more CPU than wall time. Whole seconds and microseconds are added apart: 1 s and
// 750000 us give 1.75.
double cpuSeconds() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) + (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

// The steady clock never steps back when the system time is changed. Its starting point is
// arbitrary, so only the difference of two readings means anything.
double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Keeps the lowest wall time and the lowest CPU time independently, so the two printed figures may
// come from different runs: 12 ms wall with 30 ms CPU, then 10 ms with 34 ms, prints 10.0 and
// 30.0.
template <class F>
void stage(const char* name, int runs, F&& f) {
  double wall = 1e9, cpu = 1e9;
  for (int i = 0; i < runs; ++i) {
    const double w0 = wallSeconds(), c0 = cpuSeconds();
    f();
    wall = std::min(wall, wallSeconds() - w0);
    cpu = std::min(cpu, cpuSeconds() - c0);
  }
  std::printf("%-34s %9.1f %9.1f\n", name, wall * 1000, cpu * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: image-stages PICTURE [RUNS]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::ifstream in(argv[1], std::ios::binary);
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::istreambuf_iterator<char>(in),
                                                                  std::istreambuf_iterator<char>());
  auto io = linux_impl::makeVipsImageIO();
  auto source = io->sourceFromBytes(bytes);
  if (!source || !source->orientedImage()) {
    std::fprintf(stderr, "image-stages: cannot decode %s\n", argv[1]);
    return 1;
  }
  auto image = source->orientedImage();
  std::printf("%s: %d x %d, best of %d runs\n%-34s %9s %9s\n", argv[1], image->width(), image->height(), runs,
              "stage", "wall ms", "CPU ms");
  stage("header", runs, [&] { (void)source->properties(); });
  stage("full decode (oriented)", runs, [&] { image = source->orientedImage(); });
  std::optional<Bitmap> bitmap;
  stage("draw into straight RGBA", runs, [&] { bitmap = image->bitmap(PixelLayout::RGBA, false); });
  const int side = 360;
  stage("thumbnail from the decoded pixels", runs, [&] {
    (void)source->thumbnailFrom(*image, side)->bitmap(PixelLayout::RGBA, false);
  });
  // The import's way: the thumbnail follows the rows on another thread as they come.
  if (source->beginOrientedDecoding()) {
    double decoded = 0, made = 0;
    stage("decode, the thumbnail beside it", runs, [&] {
      auto decoding = source->beginOrientedDecoding();
      const double start = wallSeconds();
      std::thread thumbnail([&, maker = decoding->thumbnailMaker(side)] {
        (void)maker()->bitmap(PixelLayout::RGBA, false);
        made = wallSeconds() - start;
      });
      image = decoding->decode();
      decoded = wallSeconds() - start;
      thumbnail.join();
    });
    std::printf("%-34s %9.1f\n%-34s %9.1f\n", "  (last run: decoded after)", decoded * 1000,
                "  (last run: thumbnail after)", made * 1000);
  }
  stage("thumbnail from the file", runs, [&] { (void)source->thumbnail(side)->bitmap(PixelLayout::RGBA, false); });
  for (int threads : {1, 2, 4, 16, 0}) {
    char name[64];
    std::snprintf(name, sizeof name, "PNG encode, %d threads%s", threads, threads ? "" : " (default)");
    stage(name, runs, [&] { (void)encodePng(*bitmap, PngOptions{threads}); });
  }
  // What the import writes when the decoded pixels need no converting: no bitmap.
  if (auto rows = image->plainRows())
    stage("PNG encode of the decoded pixels", runs, [&] { (void)encodePng(*rows); });
  return 0;
}
