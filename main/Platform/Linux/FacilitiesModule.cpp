// Entry point of clipvane-facilities.so, which the capture tool loads beside itself
// for the picture tools.
#include "Platform/Linux/LinuxPlatform.h"

extern "C" __attribute__((visibility("default"))) void clipvane_install_facilities(
    clipvane::platform::Platform* platform) {
  clipvane::platform::linux_impl::installPictureFacilities(*platform);
}
