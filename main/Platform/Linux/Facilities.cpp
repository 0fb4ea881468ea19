#include "Platform/Linux/LinuxPlatform.h"

namespace clipvane::platform::linux_impl {

void installPictureFacilities(Platform& p) {
  p.images = makeVipsImageIO();
  p.models = makeOnnxModelRuntime();
  p.faces = makeDlibFaceLandmarks();
  p.foreground = makeOpenCvForegroundMasker();
  p.textRecognizer = makePaddleTextRecognizer();
}

}  // namespace clipvane::platform::linux_impl
