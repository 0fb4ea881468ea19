// Entry point of clipvane-movies.so, which the capture tool loads beside itself for
// recording: the codecs alone, without the picture tools' libraries.
#include "Platform/Linux/LinuxPlatform.h"

extern "C" __attribute__((visibility("default"))) void clipvane_install_facilities(
    clipvane::platform::Platform* platform) {
  clipvane::platform::linux_impl::installMovieFacilities(*platform);
}
