#include "Platform/Linux/LinuxPlatform.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

// The commands that find their facility missing fail with their own messages; the
// reason the module did not load goes to standard error, which is not the protocol's.
bool facilitiesNotLoaded(const char* module, const std::string& why) {
  std::fprintf(stderr, "clipvane-capture: %s not loaded: %s\n", module, why.c_str());
  return false;
}

}  // namespace

bool loadFacilitiesModule(Platform& platform, const char* module) {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return facilitiesNotLoaded(module, "the tool's own path cannot be read");
  std::string path(self, static_cast<std::size_t>(n));
  path = path.substr(0, path.rfind('/') + 1) + module;
  // Never unloaded: the facilities' objects and threads live until the process ends.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return facilitiesNotLoaded(module, dlerror());
  using Install = void (*)(Platform*);
  auto install = reinterpret_cast<Install>(dlsym(handle, "clipvane_install_facilities"));
  if (!install) return facilitiesNotLoaded(module, path + " has no clipvane_install_facilities");
  install(&platform);
  return true;
}

}  // namespace clipvane::platform::linux_impl
