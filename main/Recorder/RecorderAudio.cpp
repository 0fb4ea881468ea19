// Microphone sound of a recording. This build records video only: a recording that
// names a microphone cannot add its sound track, and there is no sound to fill or
// shut down.
#include "Protocol/Errors.h"
#include "Recorder/Recorder.h"

namespace clipvane {

void Recorder::setUpMicrophone() { throw CaptureFailure("无法初始化麦克风编码器。"); }

void Recorder::fillSilence(double, double) {}

void Recorder::endAudio() {}

}  // namespace clipvane
