// clipvane-capture: one command per process, events on standard output.
#include <unistd.h>

#include <string>
#include <vector>

#include "FrontEnd/CaptureMain.h"
#include "Protocol/Errors.h"
#include "Protocol/Events.h"
#include "Platform/Linux/LinuxPlatform.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  auto platform = clipvane::platform::linux_impl::makeBasePlatform();
  namespace linux_impl = clipvane::platform::linux_impl;
  try {
    switch (clipvane::commandFacilities(arguments)) {
      case clipvane::FacilityGroup::Pictures:
        linux_impl::loadFacilitiesModule(platform, linux_impl::kPictureFacilitiesModule);
        break;
      case clipvane::FacilityGroup::Movies:
        linux_impl::loadFacilitiesModule(platform, linux_impl::kMovieFacilitiesModule);
        break;
      case clipvane::FacilityGroup::None:
        break;
    }
  } catch (...) {
    // A part of the installation is missing: the command's one error event says which.
    if (platform.process) clipvane::setEventOutput(platform.process->standardOutput());
    clipvane::emit(clipvane::errorEvent(std::current_exception()));
    clipvane::flushEvents();
    _exit(1);
  }
  int status = clipvane::captureMain(arguments, platform);
  // Worker threads may still be running (readers blocked on input, stream threads):
  // end at once, once the event writer has written every line.
  clipvane::flushEvents();
  _exit(status);
}
