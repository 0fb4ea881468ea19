#pragma once
// Wires the Linux implementation of every facility.
#include "Platform/Platform.h"

namespace clipvane::platform::linux_impl {

std::shared_ptr<ScreenCapture> makeX11ScreenCapture();
std::shared_ptr<FileSystem> makeLinuxFileSystem();
std::shared_ptr<ProcessIO> makePosixProcessIO();
std::shared_ptr<ImageIO> makeVipsImageIO();
std::shared_ptr<PngWriter> makePngWriter();
std::shared_ptr<ModelRuntime> makeOnnxModelRuntime();
std::shared_ptr<FaceLandmarks> makeDlibFaceLandmarks();
std::shared_ptr<ForegroundMasker> makeOpenCvForegroundMasker();
std::shared_ptr<TextRecognizer> makePaddleTextRecognizer();
std::shared_ptr<MovieWriterFactory> makeFfmpegMovieWriters();

// Every facility (links all libraries; the addon and the platform tests).
Platform makeLinuxPlatform();
// Screen, sound, PNG, files and queues only.
Platform makeBasePlatform();
// Pictures, text recognition, models, faces, subject masks and movies.
void installFacilities(Platform& platform);
// Installs those from clipvane-facilities.so beside the running executable; false when
// the module cannot be loaded (the slots stay empty and the commands report it).
bool loadFacilitiesModule(Platform& platform);

}  // namespace clipvane::platform::linux_impl
