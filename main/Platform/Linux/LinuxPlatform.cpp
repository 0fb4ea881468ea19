#include "Platform/Linux/LinuxPlatform.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Platform/Linux/Files/InstalledParts.h"
#include "Platform/Linux/Sound/PulseDevices.h"
#include "Platform/Linux/Sound/PulseMicrophone.h"
#include "Platform/Linux/ThreadDispatcher.h"

namespace clipvane::platform::linux_impl {

bool waylandSession() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  if (type && std::strcmp(type, "wayland") == 0) return true;
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return display && *display;
}

std::shared_ptr<ScreenCapture> makeSessionScreenCapture() {
  return waylandSession() ? makeWaylandScreenCapture() : makeX11ScreenCapture();
}

Platform makeBasePlatform() {
  Platform p;
  p.dispatcher = makeThreadDispatcher();
  p.screen = makeSessionScreenCapture();
  p.audioDevices = makePulseAudioDevices();
  p.fileSystem = makeLinuxFileSystem();
  p.process = makePosixProcessIO();
  p.png = makePngWriter();
  p.microphones = makePulseMicrophoneCapture(p.dispatcher);
  return p;
}

namespace {

// The user is told which part is missing; the loader's own words go to standard error
// for whoever mends the installation.
[[noreturn]] void facilitiesNotLoaded(const std::string& part, const std::string& why) {
  std::fprintf(stderr, "clipvane-capture: %s not loaded: %s\n", part.c_str(), why.c_str());
  throwMissingPart(part);
}

}  // namespace

void loadFacilitiesModule(Platform& platform, const char* module) {
  const std::string path = modulePath(module).string();
  // Never unloaded: the facilities' objects and threads live until the process ends.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const std::string why = dlerror();
    facilitiesNotLoaded(missingPartOfLoadError(why, module), why);
  }
  using Install = void (*)(Platform*);
  auto install = reinterpret_cast<Install>(dlsym(handle, "clipvane_install_facilities"));
  if (!install) facilitiesNotLoaded(module, path + " has no clipvane_install_facilities");
  install(&platform);
}

}  // namespace clipvane::platform::linux_impl
