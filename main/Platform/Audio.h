#pragma once
// Microphones: discovery (and, for recording, capture sessions).
#include <string>
#include <vector>

namespace clipvane::platform {

struct AudioDevice {
  std::string uniqueId;
  std::string localizedName;
};

class AudioDevices {
 public:
  virtual ~AudioDevices() = default;
  // Every microphone, in the platform's order. No sound server: an empty list.
  virtual std::vector<AudioDevice> microphones() = 0;
};

}  // namespace clipvane::platform
