// Every part the cut-out's refinement leaves in a picture, and how sure the subject
// model was over it: the ground on which a rule telling a subject from a stray patch is
// chosen (bench/cutout_parts.py prints them for a set of pictures with and without a
// subject). One JSON object per picture on stdout:
//   {"picture", "subject", "width", "height", "mapPeak", "parts": [{"area", "peak",
//    "mean", "sure", "probable", "sureSeeds", "body", "vouched", "truth"}]}
// subject: whether the cut-out finds one; area: the part's share of the picture; peak,
// mean: the model's probability over the part (at full size, bilinear as the seeds
// are); sure, probable: the share of the part's pixels with p ≥ 0.9 and ≥ 0.5;
// sureSeeds: pixels with p ≥ 0.9; body: the share left after an erosion by a cell of
// the model's grid; vouched: vouchedFor's answer; truth: the share of the part inside
// TRUTH (a PGM of the same size, optional). Parts under 0.02 % of the picture are left
// out.
//   build/bench/cutout-parts MODEL PICTURE[:TRUTH.pgm] ...
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ImageTools/SubjectMask.h"
#include "Platform/ImageIO.h"
#include "Platform/Linux/LinuxPlatform.h"

using namespace clipvane;
using namespace clipvane::platform;

namespace {

// A binary PGM (P5, 8 bits) as bytes, or empty.
std::vector<std::uint8_t> readPgm(const std::string& path, int width, int height) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, top = 0;
  in >> magic >> w >> h >> top;
  in.get();
  if (magic != "P5" || w != width || h != height || top != 255) return {};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(w) * h);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: cutout-parts MODEL PICTURE[:TRUTH.pgm] ...\n");
    return 2;
  }
  auto io = linux_impl::makeVipsImageIO();
  auto runtime = linux_impl::makeOnnxModelRuntime();
  auto masker = linux_impl::makeOpenCvForegroundMasker();
  auto model = runtime->open(argv[1], {ComputeUnits::All});
  for (int a = 2; a < argc; ++a) {
    std::string path = argv[a], truthPath;
    if (const auto colon = path.rfind(':'); colon != std::string::npos) {
      truthPath = path.substr(colon + 1);
      path.resize(colon);
    }
    auto source = io->sourceAtPath(path);
    auto image = source ? decodeWithin(*source, 16'000'000) : nullptr;
    auto pixels = image ? image->bitmap(PixelLayout::RGBA, true) : std::nullopt;
    if (!pixels) {
      std::fprintf(stderr, "cutout-parts: cannot decode %s\n", path.c_str());
      return 1;
    }
    // The cut-out's own steps, as extractForeground takes them.
    const int width = pixels->width, height = pixels->height;
    const auto outputs = model->predict({{kSubjectModelInput, subjectModelInput(*pixels)}});
    const auto probabilities = subjectProbabilities(outputs.at(kSubjectModelOutput));
    const auto seeds = subjectSeeds(probabilities, width, height);
    const auto coverage = masker->refine(*pixels, seeds);
    const bool subject = !subjectInstances(coverage, seeds, width, height).allInstances.empty();

    const auto p = fullSizeProbabilities(probabilities, width, height);
    const auto truth = truthPath.empty() ? std::vector<std::uint8_t>{} : readPgm(truthPath, width, height);
    const std::size_t count = static_cast<std::size_t>(width) * height;
    std::vector<bool> seen(count, false);
    std::vector<std::uint32_t> part, pending;
    std::printf("{\"picture\": \"%s\", \"subject\": %s, \"width\": %d, \"height\": %d, \"mapPeak\": %.4f, \"parts\": [",
                path.c_str(), subject ? "true" : "false", width, height,
                *std::max_element(probabilities.begin(), probabilities.end()));
    bool first = true;
    for (std::size_t start = 0; start < count; ++start) {
      if (coverage[start] < 128 || seen[start]) continue;
      part.clear();
      pending.assign(1, static_cast<std::uint32_t>(start));
      seen[start] = true;
      while (!pending.empty()) {
        const std::uint32_t i = pending.back();
        pending.pop_back();
        part.push_back(i);
        const int x = static_cast<int>(i % width), y = static_cast<int>(i / width);
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            const int nx = x + dx, ny = y + dy;
            if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
            const std::size_t n = static_cast<std::size_t>(ny) * width + nx;
            if (coverage[n] < 128 || seen[n]) continue;
            seen[n] = true;
            pending.push_back(static_cast<std::uint32_t>(n));
          }
      }
      const double n = static_cast<double>(part.size());
      if (n < 0.0002 * static_cast<double>(count)) continue;
      double sum = 0, peak = 0, inside = 0;
      std::size_t sure = 0, probable = 0;
      int left = width, right = 0, top = height, bottom = 0;
      for (std::uint32_t i : part) {
        sum += p[i];
        peak = std::max<double>(peak, p[i]);
        sure += p[i] >= 0.9f;
        probable += p[i] >= 0.5f;
        if (!truth.empty()) inside += truth[i] >= 128;
        const int x = static_cast<int>(i % width), y = static_cast<int>(i / width);
        left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
      }
      // What an erosion by a cell of the model's grid leaves, the plain way (the
      // cut-out's own count is vouchedFor's).
      const int r = std::max(1, static_cast<int>(std::lround(std::max(width, height) / 320.0)));
      const int bw = right - left + 1, bh = bottom - top + 1;
      std::vector<std::uint8_t> in(static_cast<std::size_t>(bw) * bh, 0), across(in.size(), 0);
      for (std::uint32_t i : part) in[static_cast<std::size_t>(i / width - top) * bw + (i % width - left)] = 1;
      auto at = [&](const std::vector<std::uint8_t>& m, int x, int y) {
        return x >= 0 && y >= 0 && x < bw && y < bh && m[static_cast<std::size_t>(y) * bw + x];
      };
      for (int y = 0; y < bh; ++y)
        for (int x = 0; x < bw; ++x) {
          bool all = true;
          for (int d = -r; d <= r && all; ++d) all = at(in, x + d, y);
          across[static_cast<std::size_t>(y) * bw + x] = all;
        }
      double body = 0;
      for (int y = 0; y < bh; ++y)
        for (int x = 0; x < bw; ++x) {
          bool all = true;
          for (int d = -r; d <= r && all; ++d) all = at(across, x, y + d);
          body += all;
        }
      std::printf("%s{\"area\": %.5f, \"peak\": %.4f, \"mean\": %.4f, \"sure\": %.4f, \"probable\": %.4f, "
                  "\"sureSeeds\": %zu, \"body\": %.4f, \"vouched\": %s, \"truth\": %s}",
                  first ? "" : ", ", n / static_cast<double>(count), peak, sum / n, sure / n, probable / n, sure,
                  body / n, vouchedFor(part, seeds, width, height) ? "true" : "false",
                  truth.empty() ? "null" : std::to_string(inside / n).c_str());
      first = false;
    }
    std::printf("]}\n");
    std::fflush(stdout);
  }
  return 0;
}
