#include "Platform/Linux/LinuxPlatform.h"

#include "Platform/ImageIO.h"
#include "Platform/ModelRuntime.h"
#include "Platform/TextRecognition.h"
#include "Platform/MovieWriter.h"
#include "Platform/Linux/PulseDevices.h"
#include "Platform/Linux/PulseMicrophone.h"
#include "Platform/Linux/ThreadDispatcher.h"

namespace clipvane::platform::linux_impl {

Platform makeLinuxPlatform() {
  Platform p;
  p.dispatcher = makeThreadDispatcher();
  p.screen = makeX11ScreenCapture();
  p.audioDevices = makePulseAudioDevices();
  p.fileSystem = makeStatvfsFileSystem();
  p.images = makeVipsImageIO();
  p.png = makePngWriter();
  p.models = makeOpenCvModelRuntime();
  p.faces = makeDlibFaceLandmarks();
  p.foreground = makeOpenCvForegroundMasker();
  p.microphones = makePulseMicrophoneCapture(p.dispatcher);
  p.textRecognizer = makeTesseractTextRecognizer();
  p.movieWriters = makeFfmpegMovieWriters();
  return p;
}

}  // namespace clipvane::platform::linux_impl
