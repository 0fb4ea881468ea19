#pragma once
// The platform the capture tool runs on: one object per facility. main.cpp wires the
// Linux implementations; tests wire fakes. A facility that a build does not provide
// is left empty.
#include <memory>

#include "Platform/Audio.h"
#include "Platform/Dispatch.h"
#include "Platform/FileSystem.h"
#include "Platform/ProcessIO.h"
#include "Platform/ScreenCapture.h"

namespace clipvane::platform {

class ImageIO;
class TextRecognizer;
class ModelRuntime;
class FaceLandmarks;
class ForegroundMasker;
class MovieWriterFactory;
class MicrophoneCapture;
class PngWriter;

struct Platform {
  std::shared_ptr<Dispatcher> dispatcher;
  std::shared_ptr<ScreenCapture> screen;
  std::shared_ptr<AudioDevices> audioDevices;
  std::shared_ptr<FileSystem> fileSystem;
  std::shared_ptr<ImageIO> images;
  std::shared_ptr<TextRecognizer> textRecognizer;
  std::shared_ptr<ModelRuntime> models;
  std::shared_ptr<FaceLandmarks> faces;
  std::shared_ptr<ForegroundMasker> foreground;
  std::shared_ptr<MovieWriterFactory> movieWriters;
  std::shared_ptr<MicrophoneCapture> microphones;
  std::shared_ptr<PngWriter> png;
  std::shared_ptr<ProcessIO> process;
};

}  // namespace clipvane::platform
