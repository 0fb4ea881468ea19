/*
 * Reports each microphone's id and name; without an audio device service the event still goes out,
 * with an empty array.
 */
#include "FrontEnd/Commands.h"
#include "Protocol/Events.h"

namespace clipvane {

void runMicrophonesCommand(CommandContext& context) {
  Json devices = Json::array();
  if (context.platform.audioDevices) {
    for (const auto& device : context.platform.audioDevices->microphones())
      devices.push_back(Json{{"id", device.uniqueId}, {"name", device.localizedName}});
  }
  emit(Event{{"type", "microphones"}, {"devices", devices}});
}

}  // namespace clipvane
