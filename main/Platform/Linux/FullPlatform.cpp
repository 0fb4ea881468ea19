#include "Platform/Linux/LinuxPlatform.h"

namespace clipvane::platform::linux_impl {

void installFacilities(Platform& p) {
  installPictureFacilities(p);
  installMovieFacilities(p);
}

Platform makeLinuxPlatform() {
  Platform p = makeBasePlatform();
  installFacilities(p);
  return p;
}

}  // namespace clipvane::platform::linux_impl
