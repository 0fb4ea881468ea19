#pragma once
#include <memory>

#include "Platform/Audio.h"

namespace clipvane::platform::linux_impl {
// Microphones are the sound server's sources that are not monitors of a sink.
std::shared_ptr<AudioDevices> makePulseAudioDevices();
}
