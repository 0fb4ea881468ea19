/*
 * Fills the slots that makeBasePlatform leaves empty; makeLinuxPlatform runs both steps, while the
 * module's entry point calls installFacilities alone on a platform handed to it.
 */
#include "Platform/Linux/LinuxPlatform.h"

namespace clipvane::platform::linux_impl {

void installFacilities(Platform& p) {
  p.images = makeVipsImageIO();
  p.models = makeOnnxModelRuntime();
  p.faces = makeDlibFaceLandmarks();
  p.foreground = makeOpenCvForegroundMasker();
  p.textRecognizer = makePaddleTextRecognizer();
  p.movieWriters = makeFfmpegMovieWriters();
}

Platform makeLinuxPlatform() {
  Platform p = makeBasePlatform();
  installFacilities(p);
  return p;
}

}  // namespace clipvane::platform::linux_impl
