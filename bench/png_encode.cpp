// PNG writer measurement: ours (strip-parallel over zlib) at several thread counts
// and levels against libvips' PNG save, on one picture given on the command line.
//   build/bench/png-encode PICTURE [REPEATS]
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

template <class F>
static double best(int repeats, F f) {
  double b = 1e9;
  for (int i = 0; i < repeats; ++i) {
    double t0 = seconds();
    f();
    b = std::min(b, seconds() - t0);
  }
  return b * 1000;
}

int main(int argc, char** argv) {
  if (argc < 2 || VIPS_INIT(argv[0])) {
    std::fprintf(stderr, "usage: png-encode PICTURE [REPEATS]\n");
    return 2;
  }
  int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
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
  std::printf("picture %dx%d, best of %d runs\n", b.width, b.height, repeats);
  std::printf("%-40s %10s %12s\n", "encoder", "ms", "bytes");
  for (int level : {1, 3, 6}) {
    for (int threads : {1, 4, 16}) {
      std::vector<std::uint8_t> out;
      double ms = best(repeats, [&] { out = encodePng(b, PngOptions{level, threads}); });
      std::printf("ours level %d, %2d threads %18.1f %12zu\n", level, threads, ms, out.size());
    }
  }
  struct { int level; int filter; const char* name; } vipsCases[] = {
      {1, VIPS_FOREIGN_PNG_FILTER_NONE, "libvips compression 1, no filter"},
      {6, VIPS_FOREIGN_PNG_FILTER_ALL, "libvips compression 6, all filters"},
  };
  for (auto& c : vipsCases) {
    size_t len = 0;
    double ms = best(repeats, [&] {
      void* buf = nullptr;
      vips_pngsave_buffer(in, &buf, &len, "compression", c.level, "filter", c.filter, nullptr);
      g_free(buf);
    });
    std::printf("%-40s %10.1f %12zu\n", c.name, ms, len);
  }
  g_object_unref(rgba);
  g_object_unref(in);
  return 0;
}
