#pragma once
// Every error domain of the tool and the addon, and the codes that mean something
// beyond "failed": one list, so that a domain is never spelled twice and a reader sees
// at once which failures exist. Codes that carry an errno or a library's own number
// are that number; the others are named here.
#include <cstdint>

namespace clipvane::platform {

// Capture streams (the desktop's): the user declined, the user stopped sharing.
inline constexpr const char* kStreamErrorDomain = "SCStreamErrorDomain";
inline constexpr std::int64_t kStreamErrorUserDeclined = -3801;
inline constexpr std::int64_t kStreamErrorUserStopped = -3817;

// Files and folders: the code is the desktop's file error number.
inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::int64_t kCocoaFileReadUnknown = 256;
inline constexpr std::int64_t kCocoaFileWriteUnknown = 512;
inline constexpr std::int64_t kCocoaFileWriteNoPermission = 513;
inline constexpr std::int64_t kCocoaCorruptData = 4864;
// Operating-system calls: the code is errno.
inline constexpr const char* kPosixErrorDomain = "NSPOSIXErrorDomain";
// The movie writer: the code is the writer's error number.
inline constexpr const char* kMovieWriterErrorDomain = "AVFoundationErrorDomain";
inline constexpr std::int64_t kMovieWriterUnknown = -11800;

// A part of the installation (a module, a library, a model file) is missing:
// commands pass these on as they are, whatever their own messages for failures of
// the work.
inline constexpr const char* kInstallationErrorDomain = "ClipvaneInstallation";

// The Linux platform layer's facilities; the code is the library's or errno.
inline constexpr const char* kX11ErrorDomain = "ClipvaneX11";
inline constexpr const char* kX11StreamErrorDomain = "ClipvaneX11Stream";
inline constexpr const char* kWaylandErrorDomain = "ClipvaneWayland";
inline constexpr const char* kWaylandStreamErrorDomain = "ClipvaneWaylandStream";
inline constexpr const char* kSoundErrorDomain = "PulseAudio";
inline constexpr const char* kFileSystemErrorDomain = "ClipvaneFileSystem";
inline constexpr const char* kModelRuntimeErrorDomain = "ClipvaneModelRuntime";
inline constexpr const char* kOnnxErrorDomain = "ClipvaneOnnxRuntime";
inline constexpr const char* kTextRecognitionErrorDomain = "ClipvaneTextRecognition";
inline constexpr const char* kForegroundMaskErrorDomain = "ClipvaneForegroundMask";
inline constexpr const char* kFaceLandmarksErrorDomain = "ClipvaneFaceLandmarks";
inline constexpr std::int64_t kFaceLandmarksUnreadablePixels = 2;
inline constexpr const char* kPngErrorDomain = "ClipvanePng";
inline constexpr std::int64_t kPngInvalidPixels = 1;
inline constexpr std::int64_t kPngEncodingFailed = 2;

// The addon's platform layer.
inline constexpr const char* kStackFilesErrorDomain = "VantrixStackFiles";
inline constexpr const char* kStackXErrorDomain = "VantrixStackX11";

// Failures the system logic reports to the user (CaptureFailure): the domain says
// which part refused, for logs and tests; the event carries only the message.
inline constexpr const char* kCaptureFailureDomain = "CaptureFailure";
inline constexpr const char* kScreenPermissionDomain = "ScreenPermissionRequired";
inline constexpr const char* kWindowExclusionDomain = "WindowExclusionUnsupported";
inline constexpr const char* kStreamScreenshotDomain = "VantrixScreenshot";
inline constexpr const char* kSuperResolutionDomain = "VantrixSuperResolution";
inline constexpr const char* kPortraitErrorDomain = "VantrixPortrait";
inline constexpr const char* kCutoutErrorDomain = "VantrixCutout";
// Anything else thrown (a library's own exception): code 1.
inline constexpr const char* kUnexpectedErrorDomain = "Clipvane";

}  // namespace clipvane::platform
