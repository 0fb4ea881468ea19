#pragma once
// Wires the Linux implementation of every facility.
#include "Platform/Platform.h"

namespace clipvane::platform::linux_impl {

std::shared_ptr<ScreenCapture> makeX11ScreenCapture();
std::shared_ptr<FileSystem> makeStatvfsFileSystem();
std::shared_ptr<ImageIO> makeVipsImageIO();
std::shared_ptr<PngWriter> makePngWriter();
std::shared_ptr<ModelRuntime> makeOpenCvModelRuntime();
std::shared_ptr<FaceLandmarks> makeDlibFaceLandmarks();
std::shared_ptr<ForegroundMasker> makeOpenCvForegroundMasker();
std::shared_ptr<TextRecognizer> makeTesseractTextRecognizer();
std::shared_ptr<MovieWriterFactory> makeFfmpegMovieWriters();

Platform makeLinuxPlatform();

}  // namespace clipvane::platform::linux_impl
