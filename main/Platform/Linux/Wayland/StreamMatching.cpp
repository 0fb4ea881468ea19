#include "Platform/Linux/Wayland/StreamMatching.h"

#include <set>

namespace clipvane::platform::linux_impl {
namespace {

// The portal gives the size in the compositor's logical units (GNOME, KDE) or in the
// output's pixels (wlroots): either fits.
bool sizeFits(const PortalStream& s, const WaylandOutput& o) {
  if (!s.size) return false;
  auto [w, h] = *s.size;
  return (w == o.logicalWidth && h == o.logicalHeight) || (w == o.pixelWidth && h == o.pixelHeight);
}

}  // namespace

std::vector<int> matchStreams(const std::vector<PortalStream>& streams, const std::vector<WaylandOutput>& outputs,
                              bool originTold) {
  std::vector<int> match(streams.size(), -1);
  std::set<int> taken;
  auto candidates = [&](std::size_t i) {
    std::vector<int> out;
    for (std::size_t k = 0; k < outputs.size(); ++k)
      if (!taken.count(int(k)) && sizeFits(streams[i], outputs[k])) out.push_back(int(k));
    return out;
  };
  // First the streams that fit one output only, then those whose position tells
  // alike outputs apart, and again, for what they left over.
  bool progress = true;
  while (progress) {
    progress = false;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (match[i] >= 0) continue;
      auto c = candidates(i);
      int chosen = -1;
      if (c.size() == 1) {
        chosen = c[0];
      } else if (c.size() > 1 && streams[i].position) {
        int at = -1, count = 0;
        for (int k : c) {
          if (outputs[std::size_t(k)].x == streams[i].position->first &&
              outputs[std::size_t(k)].y == streams[i].position->second) {
            at = k;
            ++count;
          }
        }
        // 0,0 is what some portals say when they do not know.
        bool origin = streams[i].position->first == 0 && streams[i].position->second == 0;
        if (count == 1 && (originTold || !origin)) chosen = at;
      }
      if (chosen >= 0) {
        match[i] = chosen;
        taken.insert(chosen);
        progress = true;
      }
    }
  }
  return match;
}

}  // namespace clipvane::platform::linux_impl
