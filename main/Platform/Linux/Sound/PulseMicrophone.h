#pragma once
#include <memory>

#include "Platform/Dispatch.h"
#include "Platform/Microphone.h"

namespace clipvane::platform::linux_impl {
// Microphone capture on the sound server (PulseAudio, or PipeWire's pulse server).
// Nothing talks to the server until a device is looked up, a session starts or an
// observer is added; the server is never started on the tool's behalf.
std::shared_ptr<MicrophoneCapture> makePulseMicrophoneCapture(std::shared_ptr<Dispatcher> dispatcher);
}  // namespace clipvane::platform::linux_impl
