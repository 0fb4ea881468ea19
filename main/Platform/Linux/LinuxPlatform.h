#pragma once
// Wires the Linux implementation of every facility.
#include "Platform/Platform.h"

namespace clipvane::platform::linux_impl {

std::shared_ptr<ScreenCapture> makeX11ScreenCapture();
std::shared_ptr<ScreenCapture> makeWaylandScreenCapture();
// A Wayland session (XDG_SESSION_TYPE=wayland, or WAYLAND_DISPLAY set): its X server,
// if any, is Xwayland, where native windows show black, so captures go through the
// Wayland backend.
bool waylandSession();
// The screen backend of the session.
std::shared_ptr<ScreenCapture> makeSessionScreenCapture();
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
// Pictures, text recognition, models, faces and subject masks.
void installPictureFacilities(Platform& platform);
// Movies.
void installMovieFacilities(Platform& platform);
// Both.
void installFacilities(Platform& platform);

// The modules beside the running executable that install those groups: each links
// only its own libraries, so a command loads what it uses.
inline constexpr const char* kPictureFacilitiesModule = "clipvane-facilities.so";
inline constexpr const char* kMovieFacilitiesModule = "clipvane-movies.so";
// The modules lie in the bundle's lib/ or beside the tool in the build tree.
// Installs the facilities of `module`; throws the missing-part PlatformError naming the
// module, or the library it needs that the loader could not find.
void loadFacilitiesModule(Platform& platform, const char* module);

}  // namespace clipvane::platform::linux_impl
