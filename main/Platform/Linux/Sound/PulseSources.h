#pragma once
// What the tool makes of the sound server's source records, once for the device list
// and the microphone capture: a pure function over the record the server replies with.
#include <pulse/introspect.h>

#include <string>

namespace clipvane::platform::linux_impl {

struct PulseSource {
  // The source's name: the microphone's identifier.
  std::string name;
  // What people see: the description, or the name where the server gives none.
  std::string description;
  // The monitor of an output (what the speakers play), never a microphone.
  bool monitor = false;
};

PulseSource sourceOf(const pa_source_info& info);

// Microphones are the sources that are not monitors of an output.
inline bool isMicrophone(const PulseSource& source) { return !source.monitor; }

}  // namespace clipvane::platform::linux_impl
