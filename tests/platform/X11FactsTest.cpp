// The X server's facts as the tool and the addon both read them, from replies as
// servers and desktops hand them over.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/Linux/X11/X11Facts.h"

namespace clipvane::platform::linux_impl {
namespace {

TEST(X11Facts, PointScaleFromTheResourceDatabase) {
  struct Case {
    const char* what;
    std::string resources;
    double scale;
  };
  const Case cases[] = {
      // As xrdb -merge leaves it on a desktop with doubled pixels.
      {"a desktop's database", "Xcursor.size:\t48\nXft.antialias:\t1\nXft.dpi:\t192\nXft.hinting:\t1\n", 2.0},
      {"the first naming line wins", "Xft.dpi:\t144\nXft.dpi:\t192\n", 1.5},
      {"the last line without a line end", "Xft.rgba:\trgb\nXft.dpi: 120", 1.25},
      {"fractional", "Xft.dpi:\t96.5\n", 96.5 / 96},
      {"no database", "", 1.0},
      {"no dpi line", "Xft.antialias:\t1\n", 1.0},
      {"a key that only ends in the name", "*Xft.dpi:\t192\nmy.Xft.dpi:\t192\n", 1.0},
      {"not a number", "Xft.dpi:\thigh\n", 1.0},
      {"empty value", "Xft.dpi:\n", 1.0},
      {"lowest plausible", "Xft.dpi:\t24\n", 0.25},
      {"below", "Xft.dpi:\t23.9\n", 1.0},
      {"zero", "Xft.dpi:\t0\n", 1.0},
      {"negative", "Xft.dpi:\t-96\n", 1.0},
      {"highest plausible", "Xft.dpi:\t960\n", 10.0},
      {"above", "Xft.dpi:\t961\n", 1.0},
      {"an implausible line, then none", "Xft.dpi:\t5000\nXft.hinting:\t1\n", 1.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(pointScaleOfResources(c.resources), c.scale) << c.what;
}

struct RecordedMonitor {
  xcb_atom_t name;
  bool primary;
  std::int16_t x, y;
  std::uint16_t width, height;
  std::vector<xcb_randr_output_t> outputs;
};

// A GetMonitors reply as the server puts it on the wire: the header, then each
// monitor followed by its outputs.
std::vector<std::uint8_t> monitorsReply(const std::vector<RecordedMonitor>& monitors) {
  xcb_randr_get_monitors_reply_t header{};
  header.response_type = 1;
  header.nMonitors = static_cast<std::uint32_t>(monitors.size());
  std::vector<std::uint8_t> bytes(sizeof header);
  for (const auto& m : monitors) {
    xcb_randr_monitor_info_t info{};
    info.name = m.name;
    info.primary = m.primary;
    info.automatic = 1;
    info.nOutput = static_cast<std::uint16_t>(m.outputs.size());
    info.x = m.x;
    info.y = m.y;
    info.width = m.width;
    info.height = m.height;
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&info);
    bytes.insert(bytes.end(), raw, raw + sizeof info);
    const auto* outputs = reinterpret_cast<const std::uint8_t*>(m.outputs.data());
    bytes.insert(bytes.end(), outputs, outputs + m.outputs.size() * sizeof(xcb_randr_output_t));
    header.nOutputs += info.nOutput;
  }
  header.length = static_cast<std::uint32_t>((bytes.size() - 32) / 4);
  std::memcpy(bytes.data(), &header, sizeof header);
  return bytes;
}

TEST(X11Facts, MonitorsOfARandrReply) {
  struct Case {
    const char* what;
    std::vector<RecordedMonitor> monitors;
    std::vector<bool> primary;
  };
  const Case cases[] = {
      {"the server's primary", {{0x1c3, false, 0, 0, 1280, 1024, {0x42}}, {0x1c4, true, 1280, 0, 1920, 1080, {0x43, 0x44}}},
       {false, true}},
      {"no primary: the first", {{0x1c3, false, 0, 0, 1280, 1024, {0x42}}, {0x1c4, false, 1280, 0, 800, 600, {}}},
       {true, false}},
      {"one monitor without outputs (Xvfb)", {{0x1c3, true, 0, 0, 1024, 768, {}}}, {true}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> bytes = monitorsReply(c.monitors);
    const auto monitors =
        monitorsOfReply(*reinterpret_cast<const xcb_randr_get_monitors_reply_t*>(bytes.data()));
    ASSERT_EQ(monitors.size(), c.monitors.size()) << c.what;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      const RecordedMonitor& m = c.monitors[i];
      EXPECT_EQ(monitors[i].name, m.name) << c.what;
      EXPECT_EQ(monitors[i].x, m.x) << c.what;
      EXPECT_EQ(monitors[i].y, m.y) << c.what;
      EXPECT_EQ(monitors[i].width, m.width) << c.what;
      EXPECT_EQ(monitors[i].height, m.height) << c.what;
      EXPECT_EQ(monitors[i].primary, c.primary[i]) << c.what << " " << i;
    }
  }
}

}  // namespace
}  // namespace clipvane::platform::linux_impl
