#pragma once
// Which output each of the portal's streams shows. The portal says only a stream's
// size and position, and the position is not always to be trusted
// (xdg-desktop-portal-wlr reports 0,0 for every output): a stream shows an output of
// its size, and of several such outputs only the one whose position it names, or the
// only one left once the others are told apart. A stream that fits no output, or
// several alike that its position does not tell apart, shows none: a capture fails
// rather than show another display.
#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/Linux/Wayland/WaylandDesktop.h"

namespace clipvane::platform::linux_impl {

struct PortalStream {
  std::uint32_t nodeId = 0;
  std::optional<std::pair<std::int32_t, std::int32_t>> position;
  std::optional<std::pair<std::int32_t, std::int32_t>> size;
};

// For each stream, the index of its output in `outputs`, or -1. `originTold`: a
// position of 0,0 names the output there (GNOME); false where the portal says 0,0 of
// any output (wlroots).
std::vector<int> matchStreams(const std::vector<PortalStream>& streams, const std::vector<WaylandOutput>& outputs,
                              bool originTold);

}  // namespace clipvane::platform::linux_impl
