// The X server's facts as the tool and the addon both read them, from replies as
// servers and desktops hand them over.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace clipvane::platform::linux_impl
