// Microphone sound of a recording. The sound track must stay continuous and in step
// with the video whatever the microphone does: whenever no buffer has come for a
// quarter of a second, digital silence fills the track up to the present, and sound
// that would overlap what is written is left out. A microphone unplugged during the
// recording is attached again when the same device comes back.
#include <cmath>

#include "Protocol/Errors.h"
#include "Recorder/Recorder.h"

namespace clipvane {

using namespace platform;

namespace {

constexpr const char* kMicrophoneNotAuthorized = "麦克风未获授权，请选择“无”或在系统设置中授权。";
constexpr const char* kAudioInputFailed = "无法初始化麦克风编码器。";
constexpr const char* kMicrophoneGone = "选择的麦克风已断开，请重新选择。";
constexpr const char* kMicrophoneUnusable = "无法使用所选麦克风。";
constexpr const char* kMicrophoneUnreadable = "无法读取麦克风音频。";
constexpr const char* kAudioAppendFailed = "音频写入失败，正在保留已有录制。";
constexpr const char* kSilenceAppendFailed = "无声片段写入失败。";
constexpr const char* kMicrophoneDisconnected = "麦克风已断开，继续录制无声画面；原设备重新连接后恢复收音。";
constexpr const char* kMicrophoneReconnected = "原麦克风已重新连接；录制继续时恢复收音。";
constexpr const char* kMicrophoneReconnectFailed = "麦克风恢复失败，继续录制无声画面。";

constexpr double kSampleRate = 48000;
constexpr std::int64_t kSilenceFrames = 1024;
constexpr double kSilenceSeconds = double(kSilenceFrames) / kSampleRate;
constexpr double kOneSample = 1.0 / kSampleRate;
constexpr double kSilenceAfterSeconds = 0.25;

// What the microphone delivers and what silence is made of: 48 kHz mono signed
// 16-bit little-endian interleaved PCM.
LinearPCMFormat deliveryFormat() {
  LinearPCMFormat f;
  f.sampleRate = kSampleRate;
  f.channels = 1;
  f.bitDepth = 16;
  f.isFloat = false;
  f.isBigEndian = false;
  f.isNonInterleaved = false;
  return f;
}

}  // namespace

// ---------------------------------------------------------------------------
// Start-up: permission asked, the writer's sound input added, the microphone opened
// and watched for going away

void Recorder::setUpMicrophone() {
  auto microphones = services_.platform.microphones;
  if (!microphones) throw CaptureFailure(kMicrophoneGone);

  switch (microphones->authorizationStatus()) {
    case MicrophoneAuthorization::Authorized:
      break;
    case MicrophoneAuthorization::NotDetermined: {
      auto answer = std::make_shared<Continuation<bool>>();
      microphones->requestAccess([answer](bool granted) { answer->resume(granted); });
      if (!answer->await(*dispatcher_)) throw CaptureFailure(kMicrophoneNotAuthorized);
      break;
    }
    default:
      throw CaptureFailure(kMicrophoneNotAuthorized);
  }

  AudioOutputSettings settings;
  settings.formatId = kAudioFormatMPEG4AAC;
  settings.sampleRate = kSampleRate;
  settings.channels = 1;
  settings.bitRate = 128000;
  auto input = writer_->makeAudioInput(settings);
  input->setExpectsMediaDataInRealTime(true);
  if (!writer_->canAddInput(input)) throw CaptureFailure(kAudioInputFailed);
  writer_->addInput(input);
  audioInput_ = input;

  // A format description is a plain value here; making one cannot fail.
  silenceFormat_ = deliveryFormat();
  silenceBlock_ = std::make_shared<const std::vector<std::int16_t>>(std::size_t(kSilenceFrames), std::int16_t(0));

  prepareMicrophone();
  observeMicrophone();
}

void Recorder::prepareMicrophone() {
  auto microphones = services_.platform.microphones;
  std::exception_ptr failure;
  audioQueue_->sync([&] {
    try {
      auto device = microphones->deviceWithUniqueId(config_.microphone);
      if (!device || !device->hasAudio) throw CaptureFailure(kMicrophoneGone);
      std::shared_ptr<CaptureDeviceInput> input = microphones->makeDeviceInput(device);
      if (!audioSession_->canAddInput(input)) throw CaptureFailure(kMicrophoneUnusable);
      audioSession_->addInput(input);
      auto output = microphones->makeAudioDataOutput();
      output->setAudioSettings(deliveryFormat());
      output->setSampleBufferDelegate(weak_from_this(), mediaQueue_);
      if (!audioSession_->canAddOutput(output)) throw CaptureFailure(kMicrophoneUnreadable);
      audioSession_->addOutput(output);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
  std::optional<ErrorInfo> refused;
  audioQueue_->sync([&] {
    audioSession_->startRunning();
    refused = audioSession_->recordingError();
    if (refused) audioSession_->stopRunning();
  });
  // The device is there but gives no sound: the platform's reason fails the start.
  if (refused) throw PlatformError(*refused);
}

void Recorder::observeMicrophone() {
  auto microphones = services_.platform.microphones;
  std::weak_ptr<Recorder> weak = weak_from_this();
  // Both run on the thread that posts the notification: the disconnect only reads the
  // configuration, which never changes, and the reconnection moves to the audio queue.
  observers_.push_back(microphones->addDeviceObserver(DeviceChange::Disconnected, [weak](const CaptureDevice& device) {
    auto self = weak.lock();
    if (!self || device.uniqueId != self->config_.microphone) return;
    self->emitNotice(kMicrophoneDisconnected);
  }));
  observers_.push_back(microphones->addDeviceObserver(DeviceChange::Connected, [weak](const CaptureDevice& device) {
    auto self = weak.lock();
    if (!self || device.uniqueId != self->config_.microphone) return;
    self->audioQueue_->async([weak, device] {
      if (auto self = weak.lock()) self->reattachMicrophone(device);
    });
  }));
}

// On the audio queue. The data output and its settings stay as they were.
void Recorder::reattachMicrophone(const CaptureDevice& device) {
  if (audioFinished_) return;
  for (const auto& input : audioSession_->inputs()) audioSession_->removeInput(input);
  std::shared_ptr<CaptureDeviceInput> input;
  try {
    input = services_.platform.microphones->makeDeviceInput(std::make_shared<const CaptureDevice>(device));
  } catch (...) {
    input.reset();
  }
  if (input && audioSession_->canAddInput(input)) {
    audioSession_->addInput(input);
    if (!audioSession_->isRunning()) audioSession_->startRunning();
    // Attached but refused by the sound server: that is no reconnection.
    if (!audioSession_->recordingError()) {
      emitNotice(kMicrophoneReconnected);
      return;
    }
    emitNotice(kMicrophoneReconnectFailed);
    return;
  }
  emitNotice(kMicrophoneReconnectFailed);
}

// ---------------------------------------------------------------------------
// Buffers, on the media queue

void Recorder::captureOutputDidOutput(const AudioSampleBuffer& buffer) {
  lastAudioReceiptHostTime_ = now();
  if (stopping_ || pauseStarted_ || !firstHostTime_ || !audioInput_) return;
  if (!audioInput_->isReadyForMoreMediaData() || !buffer.dataReady) return;

  // The platform stamps sound on the host clock already.
  double t = buffer.presentationTime;
  if (!std::isfinite(t) || t < *firstHostTime_ || t < resumeHostTime_) return;

  MediaTime r = MediaTime::fromSeconds(t - *firstHostTime_ - pausedDuration_, std::int32_t(kSampleRate));
  if (!r.isValid() || r.value < 0 || r.seconds() < audioWrittenUntil_ - kOneSample) return;

  if (!buffer.samples || buffer.format.channels <= 0) return;
  AudioSamples retimed;
  retimed.samples = buffer.samples;
  retimed.sampleRate = buffer.format.sampleRate;
  retimed.channels = buffer.format.channels;
  retimed.presentationTime = r;

  if (audioInput_->appendAudio(retimed)) {
    audioWrittenUntil_ = r.seconds() + buffer.duration;
  } else {
    scheduleStop(writerErrorText().value_or(kAudioAppendFailed));
  }
}

// On each frame-grid tick: silence from the end of what was written up to recording time e, in
// whole blocks, once the microphone has been quiet for a quarter of a second.
void Recorder::fillSilence(double now, double e) {
  if (!(now - lastAudioReceiptHostTime_ > kSilenceAfterSeconds) || !audioInput_ || !silenceFormat_) return;
  while (audioWrittenUntil_ + kSilenceSeconds <= e && audioInput_->isReadyForMoreMediaData()) {
    if (!silenceBlock_) return;
    AudioSamples block;
    // Every block shares the same zeros: nobody writes into appended samples.
    block.samples = silenceBlock_;
    block.sampleRate = silenceFormat_->sampleRate;
    block.channels = silenceFormat_->channels;
    block.presentationTime = MediaTime::fromSeconds(audioWrittenUntil_, std::int32_t(kSampleRate));
    if (!block.presentationTime.isValid()) return;
    if (!audioInput_->appendAudio(block)) {
      scheduleStop(writerErrorText().value_or(kSilenceAppendFailed));
      return;
    }
    audioWrittenUntil_ += kSilenceSeconds;
  }
}

// Finishing, on the media queue before the session ends at `end`: the sound the
// microphone had not yet delivered when stopping began is silence, so the track lasts
// exactly as long as the picture instead of ending a little before it.
void Recorder::completeSoundTrack(MediaTime end) {
  if (!audioInput_ || !silenceFormat_) return;
  auto frames = std::llround((end.seconds() - audioWrittenUntil_) * kSampleRate);
  if (frames <= 0) return;
  AudioSamples tail;
  tail.samples = std::make_shared<const std::vector<std::int16_t>>(std::size_t(frames), std::int16_t(0));
  tail.sampleRate = silenceFormat_->sampleRate;
  tail.channels = silenceFormat_->channels;
  tail.presentationTime = MediaTime::fromSeconds(audioWrittenUntil_, std::int32_t(kSampleRate));
  // The file is being finished either way; a tail that cannot be taken is left out.
  if (audioInput_->appendAudio(tail)) audioWrittenUntil_ += double(frames) / kSampleRate;
}

// ---------------------------------------------------------------------------
// Shut-down: no more notifications, the session stopped for good.

void Recorder::endAudio() {
  if (auto microphones = services_.platform.microphones) {
    for (auto token : observers_) microphones->removeDeviceObserver(token);
  }
  observers_.clear();
  audioQueue_->sync([this] {
    audioFinished_ = true;
    if (audioSession_ && audioSession_->isRunning()) audioSession_->stopRunning();
  });
}

}  // namespace clipvane
