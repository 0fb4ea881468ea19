#pragma once
// One screen recording: a region of one display into an MPEG-4 movie at a constant 30
// frames per second, controlled by lines on standard input.
//
// All recording state belongs to the media queue. The task that calls run() sets the
// writer and the stream up once, before frames can arrive, and then only waits; the
// stop task waits on the media queue too. Timers, the start-up watchdog and the input
// reader hold the recorder weakly.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Microphone.h"
#include "Platform/MovieWriter.h"
#include "Platform/Platform.h"
#include "Protocol/Events.h"
#include "Recorder/ControlInput.h"
#include "Records/Records.h"

namespace clipvane {

// Resolves a display and the content filter that leaves out the excluded process's
// windows except `include`. Throws like the display resolution of every capture.
using DisplayResolver = std::function<std::pair<platform::Display, platform::ContentFilter>(
    std::uint32_t displayId, std::int32_t excludePid, const std::set<std::uint32_t>& include)>;

// The recorder resolves its display like every capture, at start and on reconnection.
DisplayResolver displayResolver(platform::Platform& platform);

// What a recorder uses besides its configuration.
struct RecorderServices {
  platform::Platform& platform;
  DisplayResolver resolveDisplay;
  // The control lines' input; called once, on the reader's thread. Default: standard
  // input of the platform's process (empty when the platform has none).
  std::function<std::unique_ptr<platform::InputStream>()> controlInput;
  // Where events go. Default: emit.
  EventSink events;
};

inline constexpr const char* kRecorderMediaQueueLabel = "vantrix.capture.media";
inline constexpr const char* kRecorderMicrophoneQueueLabel = "vantrix.capture.microphone";
// The movie's constant frame rate: frame n (a "slot" of the grid) shows at n / 30 s.
inline constexpr std::int32_t kFramesPerSecond = 30;
inline constexpr std::int64_t kFrameTickNanos = 33'333'333;
inline constexpr std::int64_t kFrameTickLeewayNanos = 2'000'000;
inline constexpr double kStartupWatchdogSeconds = 10.0;
// How long stopping waits for the capture stream to confirm that it stopped.
inline constexpr double kStreamStopPatienceSeconds = 2.0;
inline constexpr std::int64_t kMinimumStartBytes = 268'435'456;      // 256 MiB
inline constexpr std::int64_t kMinimumRecordingBytes = 134'217'728;  // 128 MiB
// How far (in 1/30 s slots) the video may fall behind the clock while the encoder is
// busy before slots are left out: a little more than the writer's queue, so a short
// hiccup is caught up and pictures stay close to their sound.
inline constexpr std::int64_t kMaxVideoLagSlots = 6;

// The highest bit rate of the video track for a movie of this size.
std::int64_t videoBitRate(std::int64_t width, std::int64_t height);
// The picture quality the video track aims at, on H.264's quantiser scale.
inline constexpr double kRecordingQuality = 23;

class Recorder : public platform::StreamOutput,
                 public platform::StreamDelegate,
                 public platform::AudioSampleDelegate,
                 public std::enable_shared_from_this<Recorder> {
 public:
  Recorder(RecordingConfig config, RecorderServices services);
  ~Recorder() override;

  // Starts the recording and returns once it has been stopped and its final event
  // written. Throws only while starting, up to the start of the capture stream.
  void run();

  // Bytes free for the movie's folder; empty when unknown (then there is enough).
  std::optional<std::int64_t> availableDiskBytes();

  // Capture stream roles. Frames arrive on the media queue; a self-stop may be
  // reported on any thread.
  void streamDidOutput(platform::CaptureStream& stream, const platform::SampleBuffer& buffer,
                       platform::StreamOutputType type) override;
  void streamDidStop(platform::CaptureStream& stream, const platform::ErrorInfo& error) override;

  // Microphone role: sound buffers arrive on the media queue.
  void captureOutputDidOutput(const platform::AudioSampleBuffer& buffer) override;

  // Hands a control word to the media queue.
  void command(const std::string& word);

  // Media-queue operations, public for the tests that drive them in virtual time.
  void writeVideoTick();
  void scheduleStop(std::optional<std::string> notice);
  void finishResume();

  const std::shared_ptr<platform::SerialQueue>& mediaQueue() const { return mediaQueue_; }
  // What tests observe (media queue).
  std::int64_t frameCount() const { return frameCount_; }
  std::optional<double> firstHostTime() const { return firstHostTime_; }
  double pausedDuration() const { return pausedDuration_; }
  bool isStopping() const { return stopping_; }
  double audioWrittenUntil() const { return audioWrittenUntil_; }

 private:
  double now() const;
  void emitEvent(const Event& event);
  void emitStage(const char* stage);
  void emitNotice(const std::string& message);
  std::string folderOfOutput() const;

  // Start-up, in the order run takes it.
  void validateRegion(const platform::Display& display) const;
  void prepareOutputFile();
  void makeWriter();
  platform::StreamConfiguration makeStreamConfiguration() const;
  void installRecordingLoop(std::function<void()> completed);
  void startupWatchdogFired();
  void startInputReader();

  // Video path.
  void handleCommand(const std::string& word);
  std::optional<std::string> writerErrorText() const;
  // Seconds of movie at this host time: since the first frame, pauses left out.
  double recordingTime(double hostTime) const;
  // The grid slot that shows at this recording time.
  static std::int64_t slotAt(double recordingTime);
  // Appends `lastFrame_` in slot `frameCount_`; a failure schedules the stop.
  bool appendFrame();

  // Stopping: the task's steps and the media-queue steps they wait for.
  void stop();
  std::optional<std::shared_ptr<platform::CaptureStream>> freeze();
  void finish(std::function<void()> done);
  void finalEvent(const Event& event, const std::function<void()>& done);
  Event unfinishedMovie(const std::string& message);

  // Microphone sound: set up while the recording starts (permission, device, format,
  // the writer's sound input), silence written on each frame-grid tick while the
  // microphone is quiet, and the sound input ended when the recording stops or the
  // capture stream fails to start.
  void setUpMicrophone();
  void fillSilence(double now, double recordingTime);
  void endAudio();
  void prepareMicrophone();
  void observeMicrophone();
  void reattachMicrophone(const platform::CaptureDevice& device);
  void completeSoundTrack(platform::MediaTime end);

  // Stream interruption: the stopped-stream handling on the media queue, and the
  // rebuild that a "resume" starts after the stream stopped while paused.
  void streamStopped(const platform::ErrorInfo& error);
  void restoreStream(std::int64_t generation);

  const RecordingConfig config_;
  RecorderServices services_;
  std::shared_ptr<platform::Dispatcher> dispatcher_;
  std::shared_ptr<platform::SerialQueue> mediaQueue_;
  std::shared_ptr<platform::SerialQueue> audioQueue_;
  std::shared_ptr<platform::CaptureStream> stream_;
  std::optional<platform::StreamConfiguration> streamConfiguration_;
  bool streamNeedsRestart_ = false;
  bool resuming_ = false;
  std::int64_t resumeGeneration_ = 0;
  std::shared_ptr<platform::MovieWriter> writer_;
  std::shared_ptr<platform::MovieWriterInput> videoInput_;
  std::shared_ptr<platform::MovieWriterInput> audioInput_;
  std::shared_ptr<platform::PixelBufferAdaptor> adaptor_;
  std::shared_ptr<platform::TimerSource> timer_;
  platform::PixelBuffer lastFrame_;
  std::optional<double> firstHostTime_;
  std::optional<double> pauseStarted_;
  double pausedDuration_ = 0;
  double resumeHostTime_ = 0;
  std::int64_t frameCount_ = 0;
  bool stopping_ = false;
  bool stopScheduled_ = false;
  std::optional<std::string> stopReason_;
  std::exception_ptr startupFailure_;
  std::function<void()> completed_;
  double lastDiskCheck_ = 0;
  bool encoderBehindNoticed_ = false;
  double lastAudioReceiptHostTime_ = 0;
  double audioWrittenUntil_ = 0;
  std::shared_ptr<platform::WorkItem> startupWatchdog_;
  // Microphone: the session belongs to the audio queue, like `audioFinished_`.
  std::shared_ptr<platform::CaptureSession> audioSession_;
  std::optional<platform::LinearPCMFormat> silenceFormat_;
  std::shared_ptr<const std::vector<std::int16_t>> silenceBlock_;
  std::vector<platform::DeviceObserverToken> observers_;
  bool audioFinished_ = false;
};

}  // namespace clipvane
