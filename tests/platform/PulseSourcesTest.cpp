// The sound server's source records as the device list and the microphone capture
// both read them, from records as servers send them.
#include <gtest/gtest.h>

#include "Platform/Linux/Sound/PulseSources.h"

namespace clipvane::platform::linux_impl {
namespace {

pa_source_info record(const char* name, const char* description, std::uint32_t monitorOfSink) {
  pa_source_info info{};
  info.name = name;
  info.description = description;
  info.monitor_of_sink = monitorOfSink;
  return info;
}

TEST(PulseSources, MicrophonesAreTheSourcesThatAreNoOutputsMonitor) {
  struct Case {
    const char* what;
    pa_source_info info;
    const char* name;
    const char* description;
    bool microphone;
  };
  const Case cases[] = {
      {"a USB microphone",
       record("alsa_input.usb-0d8c_C-Media-00.mono-fallback", "USB Audio Device Mono", PA_INVALID_INDEX),
       "alsa_input.usb-0d8c_C-Media-00.mono-fallback", "USB Audio Device Mono", true},
      {"PipeWire's pulse server", record("alsa_input.pci-0000_00_1f.3.analog-stereo", "Built-in Audio Analog Stereo",
                                         PA_INVALID_INDEX),
       "alsa_input.pci-0000_00_1f.3.analog-stereo", "Built-in Audio Analog Stereo", true},
      {"an output's monitor", record("alsa_output.pci-0000_00_1f.3.analog-stereo.monitor",
                                     "Monitor of Built-in Audio Analog Stereo", 0),
       "alsa_output.pci-0000_00_1f.3.analog-stereo.monitor", "Monitor of Built-in Audio Analog Stereo", false},
      {"the monitor of a later sink", record("null.monitor", "Monitor of Null Output", 7), "null.monitor",
       "Monitor of Null Output", false},
      {"no description", record("clipvane_plug", nullptr, PA_INVALID_INDEX), "clipvane_plug", "clipvane_plug", true},
      {"no name either", record(nullptr, nullptr, PA_INVALID_INDEX), "", "", true},
  };
  for (const Case& c : cases) {
    const PulseSource source = sourceOf(c.info);
    EXPECT_EQ(source.name, c.name) << c.what;
    EXPECT_EQ(source.description, c.description) << c.what;
    EXPECT_EQ(isMicrophone(source), c.microphone) << c.what;
  }
}

}  // namespace
}  // namespace clipvane::platform::linux_impl
