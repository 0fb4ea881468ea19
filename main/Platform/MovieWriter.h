#pragma once
// Movie files: a writer for one file of one container type, one input per track
// (video frames through a pixel-buffer adaptor, sound as PCM samples), a session on
// the movie's timeline, and an asynchronous finish.
//
// Encoding runs off the caller's queue: appends only hand media to a bounded queue
// that the writer's own thread drains. "Ready for more media data" means that queue
// has room; a caller that respects it never blocks.
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Error.h"
#include "Platform/ScreenCapture.h"

namespace clipvane::platform {

// A time on a rational timeline: value / timescale seconds. A timescale of 0 marks an
// invalid time.
struct MediaTime {
  std::int64_t value = 0;
  std::int32_t timescale = 0;

  bool isValid() const { return timescale > 0; }
  double seconds() const { return isValid() ? double(value) / double(timescale) : NAN; }
  static MediaTime zero() { return MediaTime{0, 1}; }
  static MediaTime invalid() { return MediaTime{}; }
  static MediaTime fromSeconds(double seconds, std::int32_t preferredTimescale) {
    if (!std::isfinite(seconds) || preferredTimescale <= 0) return invalid();
    return MediaTime{static_cast<std::int64_t>(std::llround(seconds * preferredTimescale)), preferredTimescale};
  }
  bool operator==(const MediaTime&) const = default;
};

inline constexpr const char* kFileTypeMPEG4 = "public.mpeg-4";

enum class MediaType { Video, Audio };

inline constexpr const char* kVideoCodecH264 = "avc1";
inline constexpr const char* kProfileH264HighAutoLevel = "H264_High_AutoLevel";
inline constexpr const char* kColorITU_R_709_2 = "ITU_R_709_2";

// Colour tags written into the stream and the container; empty strings: untagged.
struct VideoColorProperties {
  std::string primaries;
  std::string transferFunction;
  std::string yCbCrMatrix;
  bool operator==(const VideoColorProperties&) const = default;
};

struct VideoOutputSettings {
  std::string codec = kVideoCodecH264;
  std::int64_t width = 0;  // pixels
  std::int64_t height = 0;
  VideoColorProperties color;
  // Rate control. With a quality target the encoder spends on each picture what that
  // quality needs, so a still picture costs next to nothing, but never more than
  // `maxBitRate` over any `bitRateWindowSeconds`; without one it aims at
  // `averageBitRate`.
  std::int64_t averageBitRate = 0;  // bits per second
  std::optional<double> quality;    // on H.264's quantiser scale: 0 lossless ... 51, lower is better
  std::int64_t maxBitRate = 0;      // bits per second; 0: no ceiling
  double bitRateWindowSeconds = 2;
  double expectedSourceFrameRate = 30;
  std::int64_t maxKeyFrameInterval = 0;  // frames; 0 = the encoder's choice
  std::string profileLevel = kProfileH264HighAutoLevel;
};

inline constexpr std::uint32_t kAudioFormatMPEG4AAC = 0x61616320;  // 'aac '

struct AudioOutputSettings {
  std::uint32_t formatId = kAudioFormatMPEG4AAC;
  double sampleRate = 48000;
  int channels = 1;
  std::int64_t bitRate = 128000;
};

// Interleaved signed 16-bit sound placed on the movie's timeline. The samples are
// shared, never copied, when the same sound is handed on with other timing.
struct AudioSamples {
  std::shared_ptr<const std::vector<std::int16_t>> samples;
  double sampleRate = 48000;
  int channels = 1;
  MediaTime presentationTime;  // of the first sample frame

  std::int64_t frameCount() const {
    return samples && channels > 0 ? static_cast<std::int64_t>(samples->size()) / channels : 0;
  }
  double durationSeconds() const { return sampleRate > 0 ? double(frameCount()) / sampleRate : 0; }
};

// The source buffers an adaptor takes.
struct PixelBufferAttributes {
  std::uint32_t pixelFormat = kPixelFormatBGRA;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// One track of the movie. Every operation may be called from any thread.
class MovieWriterInput {
 public:
  virtual ~MovieWriterInput() = default;
  virtual MediaType mediaType() const = 0;
  virtual void setExpectsMediaDataInRealTime(bool realTime) = 0;
  virtual bool isReadyForMoreMediaData() const = 0;
  // Sound inputs only: queues the samples for encoding. False when they cannot be
  // taken (not writing, failed, finished, not a sound input, time going backwards).
  virtual bool appendAudio(const AudioSamples& samples) = 0;
  // No more media for this input.
  virtual void markAsFinished() = 0;
};

// Appends BGRA frames to a video input. The same buffer may be appended many times;
// the writer holds it until it has been encoded.
class PixelBufferAdaptor {
 public:
  virtual ~PixelBufferAdaptor() = default;
  // False when the frame cannot be taken (see appendAudio).
  virtual bool append(const PixelBuffer& buffer, MediaTime presentationTime) = 0;
};

enum class WriterStatus : int { Unknown = 0, Writing = 1, Completed = 2, Failed = 3, Cancelled = 4 };

// Writes one movie file. Set-up (inputs, options) happens before startWriting, from
// one thread; status, error and the appends may be used from any thread.
class MovieWriter {
 public:
  virtual ~MovieWriter() = default;
  // The file is written in fragments of this length of movie time, so that it stays
  // playable up to the last complete fragment if the process dies.
  virtual void setMovieFragmentInterval(MediaTime interval) = 0;

  virtual std::shared_ptr<MovieWriterInput> makeVideoInput(const VideoOutputSettings& settings) = 0;
  virtual std::shared_ptr<MovieWriterInput> makeAudioInput(const AudioOutputSettings& settings) = 0;
  virtual bool canAddInput(const std::shared_ptr<MovieWriterInput>& input) = 0;
  virtual void addInput(std::shared_ptr<MovieWriterInput> input) = 0;
  virtual std::shared_ptr<PixelBufferAdaptor> makePixelBufferAdaptor(std::shared_ptr<MovieWriterInput> videoInput,
                                                                     const PixelBufferAttributes& attributes) = 0;

  // Creates the file and prepares the encoders. False (and status Failed, with an
  // error) when that fails.
  virtual bool startWriting() = 0;
  // Media before the session's start and from its end on is left out of the movie.
  virtual void startSession(MediaTime sourceTime) = 0;
  virtual void endSession(MediaTime sourceTime) = 0;
  // Encodes what is queued, closes the file; `completion` then runs once, on a
  // thread of the writer's, with the status Completed or Failed.
  virtual void finishWriting(std::function<void()> completion) = 0;
  // Stops at once and removes the file. Returns when that is done.
  virtual void cancelWriting() = 0;

  virtual WriterStatus status() const = 0;
  // Seconds of movie the file holds whole: what plays if writing ends now, by a
  // failure or the process's death. 0 while no frame of it would play.
  virtual double playableSeconds() const = 0;
  // Set when the status is Failed.
  virtual std::optional<ErrorInfo> error() const = 0;
};

class MovieWriterFactory {
 public:
  virtual ~MovieWriterFactory() = default;
  // A writer for a new file at `path` of type `fileType` (kFileTypeMPEG4). Throws
  // PlatformError when no such writer can be made (a file already exists there, the
  // folder cannot be written, an unknown type). Nothing is created yet.
  virtual std::shared_ptr<MovieWriter> makeWriter(const std::string& path, const std::string& fileType) = 0;
};

}  // namespace clipvane::platform
