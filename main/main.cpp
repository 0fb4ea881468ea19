// clipvane-capture: one command per process, events on standard output.
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "FrontEnd/CaptureMain.h"
#include "Protocol/Events.h"
#include "Platform/Linux/LinuxPlatform.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  auto platform = clipvane::platform::linux_impl::makeBasePlatform();
  // Screen capture and the short queries start fast; every other command gets the
  // picture, inference and movie facilities.
  static const std::set<std::string> light = {
      "check-screen-permission", "request-screen-permission", "microphones", "screenshot",
      "screenshot-worker",       "scroll",                    "displays"};
  if (arguments.empty() || !light.count(arguments[0]))
    clipvane::platform::linux_impl::loadFacilitiesModule(platform);
  int status = clipvane::captureMain(arguments, platform);
  // Worker threads may still be running (readers blocked on input, stream threads):
  // end at once, once the event writer has written every line.
  clipvane::flushEvents();
  _exit(status);
}
