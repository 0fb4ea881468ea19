#include "Recorder/Recorder.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "Capture/FrameImage.h"
#include "Capture/OutputFolder.h"
#include "Capture/ShareableDisplay.h"
#include "Protocol/Errors.h"
#include "Protocol/LineReader.h"

namespace clipvane {

using namespace platform;
namespace fs = std::filesystem;

namespace {

constexpr const char* kRegionOutsideDisplay = "录制区域超出当前屏幕，请重新选择。";
constexpr const char* kOutputExists = "录制临时文件已存在，不能覆盖。";
constexpr const char* kNotEnoughSpaceToStart = "磁盘可用空间不足256 MB，请先清理空间。";
constexpr const char* kVideoInputFailed = "无法初始化视频编码器。";
constexpr const char* kEncodingDidNotStart = "无法开始视频编码。";
constexpr const char* kNoFrameInTime = "暂时无法获取屏幕画面，请重新开始录制。若仍失败，请重启 Mac 后再试。";
constexpr const char* kVideoAppendFailed = "视频写入失败，正在保留已有录制。";
constexpr const char* kDiskNearlyFull = "磁盘空间不足，已提前停止。请清理空间或导出到其他磁盘。";
constexpr const char* kEncodingFailed = "视频编码失败。";
constexpr const char* kUnknownCommand = "未知录制命令：";
constexpr const char* kPackagingFailed = "录制文件封装失败。";
constexpr const char* kNothingRecorded = "尚未录到可保存的画面，请重新开始录制。";
constexpr const char* kEncoderBehind = "电脑编码速度跟不上画面，部分画面将以前一帧代替；录像时长和声音不受影响。";

}  // namespace

// Five bits per pixel and second, but at least 2,000,000: 1920 × 1080 gives 10,368,000, while 640
// × 480 would give 1,536,000 and is raised to the minimum.
std::int64_t videoBitRate(std::int64_t width, std::int64_t height) {
  return std::max<std::int64_t>(width * height * 5, 2'000'000);
}

Recorder::Recorder(RecordingConfig config, RecorderServices services)
    : config_(std::move(config)), services_(std::move(services)), dispatcher_(services_.platform.dispatcher) {
  mediaQueue_ = dispatcher_->makeQueue(kRecorderMediaQueueLabel);
  audioQueue_ = dispatcher_->makeQueue(kRecorderMicrophoneQueueLabel);
  if (services_.platform.microphones) audioSession_ = services_.platform.microphones->makeSession();
  // Callers may supply their own event sink and control input; the defaults are emit() and the
  // process's standard input. Without a process the source yields null, and startInputReader then
  // ends without sending a stop.
  if (!services_.events) services_.events = [](const Event& event) { emit(event); };
  if (!services_.controlInput) {
    auto process = services_.platform.process;
    services_.controlInput = [process]() -> std::unique_ptr<InputStream> {
      return process ? process->standardInput() : nullptr;
    };
  }
}

Recorder::~Recorder() = default;

double Recorder::now() const { return dispatcher_->clock().now(); }

void Recorder::emitEvent(const Event& event) { services_.events(event); }

void Recorder::emitStage(const char* stage) { emitEvent(Event{{"type", "recording-stage"}, {"stage", stage}}); }

void Recorder::emitNotice(const std::string& message) { emitEvent(Event{{"type", "notice"}, {"message", message}}); }

std::string Recorder::folderOfOutput() const {
  std::error_code ignored;
  // Made absolute first, because a bare file name has an empty parent path; this way it yields the
  // current folder.
  fs::path path = fs::absolute(fs::path(config_.outputPath), ignored);
  return path.parent_path().string();
}

// Empty when there is no file system to ask; both callers then skip their space check instead of
// treating it as a full disk.
std::optional<std::int64_t> Recorder::availableDiskBytes() {
  auto fileSystem = services_.platform.fileSystem;
  if (!fileSystem) return std::nullopt;
  return fileSystem->availableBytes(folderOfOutput());
}

// ---------------------------------------------------------------------------
// Start-up

void Recorder::run() {
  requireValid(config_);
  emitStage("content-start");
  auto [display, filter] = services_.resolveDisplay(config_.displayId, config_.excludePid, {});
  emitStage("content-ready");
  validateRegion(display);
  prepareOutputFile();
  if (auto bytes = availableDiskBytes(); bytes && *bytes < kMinimumStartBytes) throw CaptureFailure(kNotEnoughSpaceToStart);
  makeWriter();
  if (config_.microphone != "none") setUpMicrophone();

  streamConfiguration_ = makeStreamConfiguration();
  auto stream = services_.platform.screen->makeStream(filter, *streamConfiguration_, weak_from_this());
  stream->addStreamOutput(weak_from_this(), StreamOutputType::Screen, mediaQueue_);
  // From the start of capture on, the media queue owns `stream_`; this task keeps its own handle.
  stream_ = stream;

  // The writer must be running, with its session opened at zero, before the first tick can append:
  // slot 0 carries time 0. Starting it ahead of the capture also means that a writer failure
  // leaves no running stream behind.
  if (!writer_->startWriting()) {
    if (auto error = writer_->error()) throw PlatformError(*error);
    throw CaptureFailure(kEncodingDidNotStart);
  }
  writer_->startSession(MediaTime::zero());
  emitStage("encoder-ready");
  emitStage("stream-start");

  auto started = std::make_shared<Continuation<std::optional<ErrorInfo>>>();
  stream->startCapture([started](std::optional<ErrorInfo> error) { started->resume(std::move(error)); });
  // No recording loop exists yet, so stop() would have nothing to finish. The audio and the writer
  // are closed here before the error goes to the caller.
  if (auto error = started->await(*dispatcher_)) {
    endAudio();
    writer_->cancelWriting();
    throw PlatformError(*error);
  }
  emitStage("stream-ready");

  // The installation is queued before the reader starts, so every command the reader
  // forwards is handled after it.
  auto done = std::make_shared<Continuation<bool>>();
  std::weak_ptr<Recorder> weak = weak_from_this();
  mediaQueue_->async([weak, done] {
    if (auto self = weak.lock()) self->installRecordingLoop([done] { done->resume(true); });
  });
  startInputReader();
  // Waits for the whole recording, not just for the installation: `done` is resumed through
  // completed_, which finalEvent calls after the last event.
  done->await(*dispatcher_);
}

// The region counts from the display's own corner, so the frame's origin is left out. Half a unit
// of slack on each side absorbs rounding: on a display 1440 wide, a right edge at 1440.3 passes
// and one at 1441 fails. The later test is in pixels: at scale 2 a width of 0.5 is one pixel and
// passes, while 0.4 is refused.
void Recorder::validateRegion(const Display& display) const {
  Rect screen = Rect{0, 0, display.frame.width, display.frame.height}.insetBy(-0.5, -0.5);
  Rect region{config_.region.x, config_.region.y, config_.region.width, config_.region.height};
  if (!screen.contains(region)) throw CaptureFailure(kRegionOutsideDisplay);
  // A region narrower or lower than one pixel of the display captures nothing; no
  // frame would ever come, so it is as invalid as one of size zero.
  if (!(region.width * display.scale >= 1 && region.height * display.scale >= 1))
    throw CaptureFailure(kInvalidRecordingConfig);
}

void Recorder::prepareOutputFile() {
  fs::path file(config_.outputPath);
  std::error_code code;
  createOutputFolder(config_.outputPath);
  // Anything at the path counts, a dangling symbolic link included: the movie is
  // never written through it.
  auto status = fs::symlink_status(file, code);
  if (fs::exists(status) || fs::is_symlink(status)) throw CaptureFailure(kOutputExists);
}

void Recorder::makeWriter() {
  if (!services_.platform.movieWriters)
    throw PlatformError(platform::kMovieWriterErrorDomain, platform::kMovieWriterUnknown, "此版本无法写入影片文件。");
  writer_ = services_.platform.movieWriters->makeWriter(config_.outputPath, kFileTypeMPEG4);
  writer_->setMovieFragmentInterval(MediaTime::fromSeconds(5.0, 600));

  VideoOutputSettings video;
  video.codec = kVideoCodecH264;
  video.width = config_.outputWidth;
  video.height = config_.outputHeight;
  video.color = VideoColorProperties{kColorITU_R_709_2, kColorITU_R_709_2, kColorITU_R_709_2};
  // The bit rate is a ceiling: a still or slowly changing screen costs a fraction of
  // it, and a busy one is held to it.
  video.quality = kRecordingQuality;
  video.maxBitRate = videoBitRate(config_.outputWidth, config_.outputHeight);
  video.bitRateWindowSeconds = 2;
  video.expectedSourceFrameRate = 30;
  video.maxKeyFrameInterval = 60;
  video.profileLevel = kProfileH264HighAutoLevel;
  videoInput_ = writer_->makeVideoInput(video);
  videoInput_->setExpectsMediaDataInRealTime(true);
  if (!writer_->canAddInput(videoInput_)) throw CaptureFailure(kVideoInputFailed);
  writer_->addInput(videoInput_);

  PixelBufferAttributes attributes;
  attributes.pixelFormat = kPixelFormatBGRA;
  attributes.width = config_.outputWidth;
  attributes.height = config_.outputHeight;
  adaptor_ = writer_->makePixelBufferAdaptor(videoInput_, attributes);
}

StreamConfiguration Recorder::makeStreamConfiguration() const {
  StreamConfiguration c;
  c.sourceRect = Rect{config_.region.x, config_.region.y, config_.region.width, config_.region.height};
  c.width = config_.outputWidth;
  c.height = config_.outputHeight;
  c.minimumFrameInterval = FrameInterval{1, 30};
  c.queueDepth = 3;
  c.pixelFormat = kPixelFormatBGRA;
  c.colorSpaceName = kColorSpaceSRGB;
  c.showsCursor = true;
  c.capturesAudio = false;
  c.scalesToFit = true;
  return c;
}

// Runs on the media queue. completed_ is set before anything here can schedule a stop, since
// finalEvent needs it to release run(); a failure noted earlier in startupFailure_ becomes a stop
// at this point.
void Recorder::installRecordingLoop(std::function<void()> completed) {
  completed_ = std::move(completed);
  if (startupFailure_) scheduleStop(describeError(startupFailure_).description);

  std::weak_ptr<Recorder> weak = weak_from_this();
  timer_ = dispatcher_->makeTimer(mediaQueue_);
  // The recorder owns the timer, so a strong reference in the handler would form a cycle and keep
  // both alive.
  timer_->setHandler([weak] {
    if (auto self = weak.lock()) self->writeVideoTick();
  });
  timer_->schedule(0, kFrameTickNanos, kFrameTickLeewayNanos);
  timer_->resume();

  startupWatchdog_ = std::make_shared<WorkItem>([weak] {
    if (auto self = weak.lock()) self->startupWatchdogFired();
  });
  mediaQueue_->asyncAfter(kStartupWatchdogSeconds, startupWatchdog_);
}

void Recorder::startupWatchdogFired() {
  if (firstHostTime_ || stopping_) return;
  // Missing frames have two likely causes; the access check decides whether the user is told to
  // grant permission or to start again.
  scheduleStop(services_.platform.screen->preflightAccess() ? kNoFrameInTime : kScreenPermissionMessage);
}

void Recorder::startInputReader() {
  std::weak_ptr<Recorder> weak = weak_from_this();
  auto makeSource = services_.controlInput;
  // The thread can sit in a blocking read for as long as the host is silent, so it holds the
  // recorder only while passing on a command. End of input counts as "stop", so a host that goes
  // away still gets its movie finished. After an explicit "stop" nothing more is read.
  dispatcher_->detachThread([weak, makeSource] {
    auto input = makeSource();
    if (!input) return;
    LineReader lines(std::move(input), kMaxControlLineBytes + 1);
    while (auto line = lines.next()) {
      if (line->length > kMaxControlLineBytes) continue;
      auto word = controlCommand(line->text);
      if (!word) continue;
      if (auto self = weak.lock()) self->command(*word);
      if (*word == "stop") return;
    }
    if (auto self = weak.lock()) self->command("stop");
  });
}

// ---------------------------------------------------------------------------
// Frames and the constant-rate grid

void Recorder::streamDidOutput(CaptureStream&, const SampleBuffer& buffer, StreamOutputType type) {
  if (stopping_ || !isCompleteScreenFrame(buffer, type) || !buffer.imageBuffer) return;
  // Only the newest frame is kept. The timeline starts at the clock's time when the first complete
  // frame arrives outside a pause; a frame arriving during a pause is stored but does not start
  // it.
  lastFrame_ = buffer.imageBuffer;
  if (!firstHostTime_ && !pauseStarted_) {
    firstHostTime_ = now();
    if (startupWatchdog_) startupWatchdog_->cancel();
    emitStage("first-frame");
    emitEvent(Event{{"type", "started"}});
  }
}

std::optional<std::string> Recorder::writerErrorText() const {
  if (!writer_) return std::nullopt;
  if (auto error = writer_->error()) return error->description;
  return std::nullopt;
}

double Recorder::recordingTime(double hostTime) const {
  return std::max(0.0, hostTime - *firstHostTime_ - pausedDuration_);
}

std::int64_t Recorder::slotAt(double recordingTime) {
  return static_cast<std::int64_t>(std::floor(recordingTime * kFramesPerSecond));
}

void Recorder::writeVideoTick() {
  if (stopping_ || pauseStarted_ || !firstHostTime_ || !lastFrame_) return;
  double t = now();
  const double elapsed = recordingTime(t);

  fillSilence(t, elapsed);

  const std::int64_t target = slotAt(elapsed);
  while (frameCount_ <= target) {
    if (!videoInput_->isReadyForMoreMediaData()) {
      // An encoder that stays behind must not shorten the movie: the slots it cannot
      // take are left out, and the frame before them stands in for them, so the
      // timeline (and the sound along it) keeps to the clock.
      if (target - frameCount_ >= kMaxVideoLagSlots) {
        frameCount_ = target;
        if (!encoderBehindNoticed_) {
          encoderBehindNoticed_ = true;
          emitNotice(kEncoderBehind);
        }
      }
      break;
    }
    if (!appendFrame()) return;
  }

  if (t - lastDiskCheck_ >= 1.0) {
    lastDiskCheck_ = t;
    if (auto bytes = availableDiskBytes(); bytes && *bytes < kMinimumRecordingBytes) scheduleStop(kDiskNearlyFull);
  }

  if (writer_->status() == WriterStatus::Failed) scheduleStop(writerErrorText().value_or(kEncodingFailed));
}

// ---------------------------------------------------------------------------
// Control

void Recorder::command(const std::string& word) {
  // May be called from any thread: the word is handled on the media queue, in order with frames
  // and ticks, so handleCommand needs no lock.
  std::weak_ptr<Recorder> weak = weak_from_this();
  mediaQueue_->async([weak, word] {
    if (auto self = weak.lock()) self->handleCommand(word);
  });
}

void Recorder::handleCommand(const std::string& word) {
  if (stopping_) return;
  if (word == "pause") {
    // Raised by every pause command, even a repeated one, so a resume already handed to
    // restoreStream carries an older number than the current one.
    ++resumeGeneration_;
    if (!pauseStarted_) {
      // Must come before pauseStarted_ is set, because the tick does nothing during a pause. It
      // fills the slots up to the moment of pausing.
      writeVideoTick();
      pauseStarted_ = now();
      emitEvent(Event{{"type", "paused"}});
    }
  } else if (word == "resume") {
    // A second resume is ignored while the first is still restoring the stream.
    if (!pauseStarted_ || resuming_) return;
    if (streamNeedsRestart_) {
      resuming_ = true;
      auto self = shared_from_this();
      std::int64_t generation = resumeGeneration_;
      dispatcher_->global([self, generation] { self->restoreStream(generation); });
    } else {
      finishResume();
    }
  } else if (word == "stop") {
    if (stopScheduled_) return;
    stopScheduled_ = true;
    stopReason_.reset();
    auto self = shared_from_this();
    // stop() waits for blocks on the media queue, so running it on that queue would deadlock. The
    // strong reference keeps the recorder alive until the movie is finished.
    dispatcher_->global([self] { self->stop(); });
  } else {
    emitNotice(kUnknownCommand + word);
  }
}

void Recorder::finishResume() {
  if (stopping_ || !pauseStarted_) return;
  double t = now();
  // Moves the pause out of the timeline. With a start at 100, a pause at 110 and a resume at 125,
  // pausedDuration_ grows by 15, so at 126 elapsed is 11. A pause before the first frame adds
  // nothing, as the timeline has not begun.
  if (firstHostTime_) pausedDuration_ += t - *pauseStarted_;
  resumeHostTime_ = t;
  pauseStarted_.reset();
  emitEvent(Event{{"type", "resumed"}});
}

// Stops for an internal reason. The first request wins and later ones are dropped with their
// notices. The reason is also kept for finish(), which reports it if no movie comes about and the
// writer has no error of its own.
void Recorder::scheduleStop(std::optional<std::string> notice) {
  if (stopping_ || stopScheduled_) return;
  stopScheduled_ = true;
  stopReason_ = notice;
  if (notice) emitNotice(*notice);
  auto self = shared_from_this();
  dispatcher_->global([self] { self->stop(); });
}

// ---------------------------------------------------------------------------
// Stopping

void Recorder::stop() {
  auto frozen = std::make_shared<Continuation<std::optional<std::shared_ptr<CaptureStream>>>>();
  auto self = shared_from_this();
  mediaQueue_->async([self, frozen] { frozen->resume(self->freeze()); });
  auto stream = frozen->await(*dispatcher_);
  // No value means that another stop() froze the recording first and will finish it. A null stream
  // inside a value is different: there is nothing to stop, but the movie must still be finished.
  if (!stream) return;

  emitStage("stop-start");
  if (*stream) {
    // A stream whose display server hangs may never answer, nor return: it is asked
    // from a task of its own, and the movie is finished without it after a while.
    auto stopped = std::make_shared<Continuation<bool>>();
    auto toStop = *stream;
    dispatcher_->global(
        [toStop, stopped] { toStop->stopCapture([stopped](std::optional<ErrorInfo>) { stopped->resume(true); }); });
    // Either the stream's answer or this timer ends the wait; the boolean is not read, as the
    // movie is finished the same way in both cases.
    auto patience = std::make_shared<WorkItem>([stopped] { stopped->resume(false); });
    mediaQueue_->asyncAfter(kStreamStopPatienceSeconds, patience);
    stopped->await(*dispatcher_);
    patience->cancel();
  }
  emitStage("stream-stopped");

  endAudio();

  auto finished = std::make_shared<Continuation<bool>>();
  // The writer is finished on the media queue, behind any block queued there before, and only
  // after endAudio() has returned.
  mediaQueue_->async([self, finished] { self->finish([finished] { finished->resume(true); }); });
  finished->await(*dispatcher_);
}

bool Recorder::appendFrame() {
  if (!adaptor_->append(lastFrame_, MediaTime{frameCount_, kFramesPerSecond})) {
    scheduleStop(writerErrorText().value_or(kVideoAppendFailed));
    return false;
  }
  ++frameCount_;
  return true;
}

// The stream to stop (possibly none), or nothing when stopping had begun already.
std::optional<std::shared_ptr<CaptureStream>> Recorder::freeze() {
  if (stopping_) return std::nullopt;
  writeVideoTick();
  // The last slot gets its frame even from an encoder that is behind (one frame over
  // its queue), so that the movie lasts to the moment of stopping.
  if (firstHostTime_ && !pauseStarted_ && lastFrame_) {
    const std::int64_t target = slotAt(recordingTime(now()));
    if (frameCount_ <= target) {
      frameCount_ = target;
      appendFrame();
    }
  }
  stopping_ = true;
  if (timer_) timer_->cancel();
  timer_.reset();
  if (startupWatchdog_) startupWatchdog_->cancel();
  return stream_;
}

void Recorder::finish(std::function<void()> done) {
  lastFrame_.reset();
  if (frameCount_ > 0 && writer_ && writer_->status() == WriterStatus::Writing) {
    MediaTime end{frameCount_, kFramesPerSecond};
    completeSoundTrack(end);
    writer_->endSession(end);
    videoInput_->markAsFinished();
    if (audioInput_) audioInput_->markAsFinished();
    auto self = shared_from_this();
    writer_->finishWriting([self, end, done] {
      self->mediaQueue_->async([self, end, done] {
        if (self->writer_->status() == WriterStatus::Completed) {
          self->finalEvent(Event{{"type", "finished"},
                                 {"path", self->config_.outputPath},
                                 {"duration", end.seconds()},
                                 {"width", self->config_.outputWidth},
                                 {"height", self->config_.outputHeight}},
                           done);
        } else {
          self->finalEvent(self->unfinishedMovie(self->writerErrorText().value_or(kPackagingFailed)), done);
        }
      });
    });
    return;
  }

  std::string message = writerErrorText().value_or(stopReason_.value_or(kNothingRecorded));
  finalEvent(unfinishedMovie(message), done);
}

// A movie that could not be finished: the host keeps the file when it plays (a full
// disk still leaves the fragments written before); a file without one playable frame
// is removed rather than left behind unplayable.
Event Recorder::unfinishedMovie(const std::string& message) {
  Event event{{"type", "error"}, {"message", message}};
  std::error_code ignored;
  bool kept = frameCount_ > 0 && writer_ && writer_->playableSeconds() > 0 &&
              fs::exists(fs::path(config_.outputPath), ignored);
  if (kept) {
    event["partialPath"] = config_.outputPath;
  } else if (writer_) {
    writer_->cancelWriting();
  }
  return event;
}

void Recorder::finalEvent(const Event& event, const std::function<void()>& done) {
  // The event goes out before the callbacks, since completed_ lets run() return and the caller may
  // then end the process. Moving completed_ out first ensures it is called at most once; done()
  // then releases the waiting stop().
  emitEvent(event);
  if (completed_) {
    auto completed = std::move(completed_);
    completed_ = nullptr;
    completed();
  }
  done();
}

DisplayResolver displayResolver(platform::Platform& platform) {
  // Holds the platform by reference, so the platform must outlive the resolver.
  return [&platform](std::uint32_t displayId, std::int32_t excludePid, const std::set<std::uint32_t>& include) {
    ShareableDisplay resolved = shareableDisplay(platform, displayId, excludePid, include);
    return std::make_pair(resolved.display, resolved.filter);
  };
}

}  // namespace clipvane
