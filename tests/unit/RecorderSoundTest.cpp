// The sound track of a recording in virtual time: microphone start-up, which buffers
// are written and where, silence filling, unplugging and plugging back, shut-down.
#include <cmath>

#include "RecorderHarness.h"

using namespace clipvane;
using namespace clipvane::platform;
using clipvane::testing::RecorderHarness;

namespace {

// Written times are rounded to 1/48000 s, so a join can be off by one sample, about 21
// microseconds; the tests tolerate that much.
constexpr double kSample = 1.0 / 48000;
constexpr double kBlock = 1024.0 / 48000;
constexpr const char* kDisconnected = "notice:麦克风已断开，继续录制无声画面；原设备重新连接后恢复收音。";
constexpr const char* kReconnected = "notice:原麦克风已重新连接；录制继续时恢复收音。";
constexpr const char* kReconnectFailed = "notice:麦克风恢复失败，继续录制无声画面。";

class RecorderSoundTest : public RecorderHarness {
 public:
  // Tests that call TearDown() and SetUp() for each case get the microphone and the event hook
  // again through this override.
  void SetUp() override {
    RecorderHarness::SetUp();
    config.microphone = "mic-1";
    // Stopping has frozen the recording by "stop-start"; only the silent tail that
    // completes the track comes after it.
    onEvent = [this](const Event& e) {
      // Counts the pieces at the moment stopping begins. A recording without a sound track has no
      // audioInput, hence the check.
      if (clipvane::testing::brief(e) == "stage:stop-start" && writer().audioInput) capturedCount = sound().size();
    };
  }

  // Dereferences audioInput, so it needs a recording whose writer has a sound track.
  const std::vector<AudioSamples>& sound() { return writer().audioInput->audio; }
  // The sound written while recording, without the tail added when finishing.
  std::vector<AudioSamples> captured() {
    auto all = sound();
    all.resize(std::min(all.size(), capturedCount));
    return all;
  }
  // Stays at SIZE_MAX until "stop-start", so that until then the minimum in captured() cuts
  // nothing off.
  std::size_t capturedCount = SIZE_MAX;

  // Calls `work` on the media queue at host time t, as a buffer delivery would run.
  void onMediaQueueAt(double t, std::function<void()> work) {
    // The recorder is looked up when the work falls due, not when the test writes its script.
    dispatcher->at(t, nullptr, [this, work] { recorder->mediaQueue()->async(work); });
  }
  // The time is in host seconds, not track time. 480 frames make 10 ms, and the value 1000 keeps
  // the buffer distinct from the zeros of filled silence.
  AudioSampleBuffer buffer(double presentationTime, int frames = 480, std::int16_t value = 1000) {
    AudioSampleBuffer b;
    b.samples = std::make_shared<const std::vector<std::int16_t>>(std::size_t(frames), value);
    b.presentationTime = presentationTime;
    b.duration = frames / 48000.0;
    return b;
  }

  // A single sample other than zero makes a piece count as sound; an empty piece counts as silent.
  static bool silent(const AudioSamples& s) {
    for (auto v : *s.samples)
      if (v != 0) return false;
    return true;
  }
  // Largest overlap and largest gap between consecutive pieces of sound, in seconds.
  std::pair<double, double> worstJoins(std::size_t from = 0, std::size_t to = SIZE_MAX) {
    // Both stay at 0 for exact joins and for fewer than two pieces. Pieces at 0 to 0.010 s and
    // 0.012 to 0.022 s give overlap 0 and gap 0.002. The range is half open: from 2 to 4 checks
    // the one join between pieces 2 and 3.
    double overlap = 0, gap = 0;
    to = std::min(to, sound().size());
    for (std::size_t i = from + 1; i < to; ++i) {
      double end = sound()[i - 1].presentationTime.seconds() + sound()[i - 1].durationSeconds();
      double start = sound()[i].presentationTime.seconds();
      overlap = std::max(overlap, end - start);
      gap = std::max(gap, start - end);
    }
    return {overlap, gap};
  }
};

// ---------------------------------------------------------------------------
// Start-up

TEST_F(RecorderSoundTest, TheTrackAndTheSessionGetTheirSettings) {
  framesBetween(100.0, 101.0);
  commandAt(101.0, "stop");
  ASSERT_EQ(run(), nullptr);
  auto& w = writer();
  ASSERT_TRUE(w.audioSettings);
  EXPECT_EQ(w.audioSettings->formatId, kAudioFormatMPEG4AAC);
  EXPECT_EQ(w.audioSettings->sampleRate, 48000);
  EXPECT_EQ(w.audioSettings->channels, 1);
  EXPECT_EQ(w.audioSettings->bitRate, 128000);
  EXPECT_TRUE(w.audioInput->expectsRealTime);
  EXPECT_TRUE(w.audioInput->finished);

  auto& s = session();
  EXPECT_EQ(microphones->sessionCalls, 1);
  ASSERT_EQ(s.inputList.size(), 1u);
  EXPECT_EQ(s.inputList[0]->device().uniqueId, "mic-1");
  ASSERT_EQ(s.outputs.size(), 1u);
  EXPECT_EQ(s.outputs[0]->settings, (LinearPCMFormat{48000, 1, 16, false, false, false}));
  EXPECT_EQ(s.outputs[0]->queue, recorder->mediaQueue());
  EXPECT_EQ(s.addCalls, 1);
  EXPECT_EQ(s.startCalls, 1);
  // Shut down with the recording: session stopped, no observers left.
  EXPECT_FALSE(s.running);
  EXPECT_EQ(microphones->observerCount(), 0u);
}

TEST_F(RecorderSoundTest, NoMicrophoneAsksNothingAndHasNoTrack) {
  config.microphone = "none";
  framesBetween(100.0, 101.0);
  commandAt(101.0, "stop");
  ASSERT_EQ(run(), nullptr);
  EXPECT_EQ(microphones->statusCalls, 0);
  EXPECT_EQ(microphones->lookupCalls, 0);
  EXPECT_EQ(session().addCalls, 0);
  EXPECT_EQ(session().startCalls, 0);
  EXPECT_FALSE(writer().audioSettings);
  EXPECT_EQ(microphones->observerCount(), 0u);
  EXPECT_EQ(briefs().back(), "finished");
}

TEST_F(RecorderSoundTest, PermissionNotYetDeterminedWaitsForTheAnswer) {
  microphones->authorization = MicrophoneAuthorization::NotDetermined;
  microphones->accessDelay = 3.0;
  framesBetween(100.0, 101.0);
  commandAt(101.0, "stop");
  ASSERT_EQ(run(), nullptr);
  EXPECT_EQ(microphones->requestCalls, 1);
  // The answer takes 3 s of virtual time, and the encoder may be ready only after it, since a
  // refusal would fail the start.
  EXPECT_GE(timeOf("stage:encoder-ready"), 98.0);
  EXPECT_EQ(briefs().back(), "finished");
}

TEST_F(RecorderSoundTest, StartUpFailures) {
  struct Case {
    const char* name;
    std::function<void(RecorderSoundTest&)> script;
    std::string message;
    bool asked = false;
  };
  const std::string notAuthorized = "麦克风未获授权，请选择“无”或在系统设置中授权。";
  const std::vector<Case> cases = {
      {"refused", [](RecorderSoundTest& t) {
         t.microphones->authorization = MicrophoneAuthorization::NotDetermined;
         t.microphones->accessAnswer = false;
       }, notAuthorized, true},
      {"denied", [](RecorderSoundTest& t) { t.microphones->authorization = MicrophoneAuthorization::Denied; },
       notAuthorized},
      {"restricted", [](RecorderSoundTest& t) { t.microphones->authorization = MicrophoneAuthorization::Restricted; },
       notAuthorized},
      {"writer refuses the track",
       [](RecorderSoundTest& t) { t.writers->configure = [](fakes::FakeMovieWriter& w) { w.refuseAudioInput = true; }; },
       "无法初始化麦克风编码器。"},
      {"unknown device", [](RecorderSoundTest& t) { t.config.microphone = "mic-9"; }, "选择的麦克风已断开，请重新选择。"},
      {"device without sound", [](RecorderSoundTest& t) { t.microphones->addDevice("mic-1", "Camera", false); },
       "选择的麦克风已断开，请重新选择。"},
      {"device cannot be opened",
       [](RecorderSoundTest& t) { t.microphones->inputError = ErrorInfo{"PulseAudio", 5, "无法打开麦克风“mic-1”。"}; },
       "无法打开麦克风“mic-1”。"},
      {"input refused", [](RecorderSoundTest& t) { t.microphones->sessionsAcceptInputs = false; }, "无法使用所选麦克风。"},
      {"output refused", [](RecorderSoundTest& t) { t.microphones->sessionsAcceptOutputs = false; },
       "无法读取麦克风音频。"},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    c.script(*this);
    EXPECT_EQ(failure(run()), c.message) << c.name;
    EXPECT_EQ(microphones->requestCalls, c.asked ? 1 : 0) << c.name;
    EXPECT_TRUE(screen->streams.empty()) << c.name << ": no stream before the microphone is ready";
    EXPECT_EQ(writer().status(), WriterStatus::Unknown) << c.name << ": the writer was never started";
    EXPECT_FALSE(session().running) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Buffers

TEST_F(RecorderSoundTest, SoundIsPlacedOnTheRecordingTimelineWithoutGaps) {
  microphones->streamBetween(95.0, 106.0);
  framesBetween(100.0, 106.0);
  commandAt(106.0, "stop");
  ASSERT_EQ(run(), nullptr);
  // Silence alone would make about 281 blocks in 6 s (288000 / 1024), so more than 500 pieces show
  // that the microphone's shorter buffers were written.
  ASSERT_GT(sound().size(), 500u);
  // Nothing recorded before the first frame; the first buffer starts at its time.
  EXPECT_NEAR(sound().front().presentationTime.seconds(), 0.0, kSample);
  EXPECT_EQ(sound().front().presentationTime.timescale, 48000);
  auto [overlap, gap] = worstJoins();
  EXPECT_LE(overlap, kSample);
  EXPECT_LE(gap, kSample);
  for (const auto& s : captured()) EXPECT_FALSE(silent(s)) << "a steady microphone needs no silence";
}

TEST_F(RecorderSoundTest, TheTrackEndsWithThePictureWhateverTheMicrophoneStillHolds) {
  // Sound arrives 80 ms after it was captured; what is in flight at the stop is lost.
  microphones->streamBetween(95.0, 112.0, 480, 0.08);
  framesBetween(100.0, 106.0);
  commandAt(106.01, "stop");
  ASSERT_EQ(run(), nullptr);
  ASSERT_FALSE(sound().empty());
  const auto& tail = sound().back();
  EXPECT_TRUE(silent(tail));
  // About 0.08 s of sound was in flight at the stop, and the last frame, number 180, ends at
  // 181/30 = 6.033 s, some 0.023 s after the stop. Together that is about 0.103 s, under the
  // limit.
  EXPECT_LT(tail.durationSeconds(), 0.12);
  ASSERT_TRUE(writer().sessionEnd);
  EXPECT_NEAR(tail.presentationTime.seconds() + tail.durationSeconds(), writer().sessionEnd->seconds(), kSample);
  auto [overlap, gap] = worstJoins();
  EXPECT_LE(overlap, kSample);
  EXPECT_LE(gap, kSample);
}

TEST_F(RecorderSoundTest, ABufferOverlappingWrittenSoundByMoreThanASampleIsDropped) {
  framesBetween(100.0, 102.0);
  struct Probe {
    double before;  // samples before the end of what is written
    bool written;
  };
  // Two samples of overlap lie beyond the tolerance, half a sample lies within it.
  const std::vector<Probe> probes = {{2.0, false}, {0.5, true}};
  double t = 101.0;
  for (const auto& p : probes) {
    // p is copied, because the lambda runs after the loop is over. w is read inside it, since
    // filled silence keeps moving the end of the track. An ASSERT that fails here leaves the
    // lambda, not the test.
    onMediaQueueAt(t, [this, p] {
      double w = recorder->audioWrittenUntil();
      ASSERT_GT(w, 0.5) << "silence has filled the track by now";
      auto before = sound().size();
      recorder->captureOutputDidOutput(buffer(100.0 + w - p.before * kSample));
      ASSERT_EQ(sound().size(), before + (p.written ? 1 : 0)) << p.before << " samples before";
      if (p.written) {
        // An accepted buffer keeps its own time, rounded to a sample; it is not pushed back to the
        // end of the written sound.
        EXPECT_EQ(sound().back().presentationTime, MediaTime::fromSeconds(w - p.before * kSample, 48000));
        EXPECT_NEAR(recorder->audioWrittenUntil(), sound().back().presentationTime.seconds() + 0.01, 1e-9);
      } else {
        EXPECT_EQ(recorder->audioWrittenUntil(), w);
      }
    });
    t += 0.5;
  }
  commandAt(102.0, "stop");
  ASSERT_EQ(run(), nullptr);
}

TEST_F(RecorderSoundTest, BuffersOutsideTheRunningClockAreDropped) {
  // Captured before the first frame, captured during a pause and delivered after it,
  // arriving during the pause, not finite: all left out; receipt still counts.
  framesBetween(100.0, 108.0);
  commandAt(103.0, "pause");
  commandAt(105.0, "resume");
  onMediaQueueAt(100.5, [this] {
    auto before = sound().size();
    recorder->captureOutputDidOutput(buffer(99.99));
    // NAN compares false with every number, so a plain "too early" comparison would not catch it.
    recorder->captureOutputDidOutput(buffer(NAN));
    EXPECT_EQ(sound().size(), before);
  });
  onMediaQueueAt(104.0, [this] {
    auto before = sound().size();
    recorder->captureOutputDidOutput(buffer(103.5));
    EXPECT_EQ(sound().size(), before) << "paused";
  });
  onMediaQueueAt(105.01, [this] {
    auto before = sound().size();
    // Runs from 104.995 to 105.005, across the resume, and is dropped whole rather than cut: its
    // start decides.
    recorder->captureOutputDidOutput(buffer(104.995));
    EXPECT_EQ(sound().size(), before) << "captured before the resume";
    // Starts after the resume, at 3.005 s of track time; times 48000 that is the 144240 expected
    // below.
    recorder->captureOutputDidOutput(buffer(105.005));
    ASSERT_EQ(sound().size(), before + 1);
    // 105.005 minus the first frame (100) and the pause (2 s).
    EXPECT_EQ(sound().back().presentationTime, (MediaTime{144240, 48000}));
  });
  commandAt(108.0, "stop");
  ASSERT_EQ(run(), nullptr);
}

TEST_F(RecorderSoundTest, SoundCapturedDuringAPauseNeverReachesTheTrack) {
  // With a delay of 0.1 s, sound captured at 104.95 arrives at 105.05, when the recording runs
  // again; the time of capture, not of arrival, has to keep it out.
  microphones->streamBetween(95.0, 110.0, 480, 0.1);
  framesBetween(100.0, 110.0);
  commandAt(103.0, "pause");
  commandAt(105.0, "resume");
  commandAt(110.0, "stop");
  ASSERT_EQ(run(), nullptr);
  // Track time 3.0 is the pause; sound before it comes from before the pause, sound
  // after it was captured after the resume (105.0 maps to 3.0 as well).
  bool sawResume = false;
  for (const auto& s : sound()) {
    double start = s.presentationTime.seconds();
    if (start >= 3.0 - 1e-9) {
      if (!sawResume) {
        EXPECT_NEAR(start, 3.0, kSample) << "first sound after the resume";
      }
      sawResume = true;
    }
  }
  EXPECT_TRUE(sawResume);
  // Checks the overlap alone: sound captured just before the pause arrives during it and is lost,
  // so a short gap before 3.0 is allowed here.
  EXPECT_LE(worstJoins().first, kSample);
}

TEST_F(RecorderSoundTest, AMicrophoneThatNeverDeliversGivesSilenceOverTheWholeRecording) {
  framesBetween(100.0, 110.0);
  commandAt(110.0, "stop");
  ASSERT_EQ(run(), nullptr);
  auto blocks = captured();
  ASSERT_FALSE(blocks.empty());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    ASSERT_EQ(blocks[i].presentationTime, (MediaTime{std::int64_t(i) * 1024, 48000})) << i;
    ASSERT_EQ(blocks[i].frameCount(), 1024);
    ASSERT_TRUE(silent(blocks[i]));
  }
  // Whole blocks up to the last tick at 10.0 s, then silence to the end of its frame.
  double end = blocks.back().presentationTime.seconds() + kBlock;
  // 10 s are 480000 samples and hold 468 whole blocks, ending at 9.984 s; a 469th would end at
  // about 10.005 s, past the stop.
  EXPECT_LE(end, 10.0 + 1e-9);
  EXPECT_GT(end, 10.0 - kBlock);
  ASSERT_EQ(sound().size(), blocks.size() + 1);
  EXPECT_TRUE(silent(sound().back()));
  // The frame at 10.0 s is number 300 and ends at 301/30 = 10.033 s, so the tail fills about 0.049
  // s.
  EXPECT_NEAR(sound().back().presentationTime.seconds() + sound().back().durationSeconds(), 301.0 / 30, kSample);
}

TEST_F(RecorderSoundTest, SilenceStartsOnlyAfterAQuarterSecondWithoutSound) {
  microphones->streamBetween(95.0, 102.0);
  framesBetween(100.0, 104.0);
  // The last buffer (sound up to 102.0) arrives at 102.01.
  onMediaQueueAt(102.2, [this] { EXPECT_TRUE(!sound().empty() && !silent(sound().back())) << "too early"; });
  // The last buffer arrived at 102.01, so the limit is reached at 102.26; one tick of 1/30 s later
  // is about 102.293, just before this check.
  onMediaQueueAt(102.31, [this] {
    ASSERT_FALSE(sound().empty());
    EXPECT_TRUE(silent(sound().back())) << "silence within a tick after the gap reached 0.25 s";
  });
  commandAt(104.0, "stop");
  ASSERT_EQ(run(), nullptr);
  auto [overlap, gap] = worstJoins();
  EXPECT_LE(overlap, kSample);
  EXPECT_LE(gap, kSample) << "silence continues from the end of the sound";
}

// ---------------------------------------------------------------------------
// Unplugging and plugging back

TEST_F(RecorderSoundTest, UnpluggedMicrophoneGivesSilenceAndComesBackWhenPluggedIn) {
  microphones->streamBetween(95.0, 112.0);
  framesBetween(100.0, 110.0);
  microphones->unplugAt(103.0, "mic-1");
  microphones->replugAt(106.0, "mic-1");
  commandAt(110.0, "stop");
  ASSERT_EQ(run(), nullptr);

  EXPECT_EQ(count(kDisconnected), 1);
  EXPECT_EQ(count(kReconnected), 1);
  EXPECT_DOUBLE_EQ(timeOf(kDisconnected), 103.0);
  EXPECT_DOUBLE_EQ(timeOf(kReconnected), 106.0);
  // Reattached: the old input out, a new one in, still running.
  auto& s = session();
  EXPECT_EQ(s.removeCalls, 1);
  ASSERT_EQ(s.inputList.size(), 1u);
  EXPECT_EQ(s.addCalls, 2);
  EXPECT_EQ(s.startCalls, 1);

  // Sound, then silence without a gap, then sound again.
  std::size_t firstSilent = SIZE_MAX, lastSilent = 0;
  for (std::size_t i = 0; i < captured().size(); ++i) {
    if (silent(sound()[i])) {
      firstSilent = std::min(firstSilent, i);
      lastSilent = i;
    }
  }
  ASSERT_NE(firstSilent, SIZE_MAX);
  EXPECT_NEAR(sound()[firstSilent].presentationTime.seconds(), 3.0, 0.03);
  EXPECT_NEAR(sound()[lastSilent].presentationTime.seconds(), 6.0, 0.05);
  ASSERT_LT(lastSilent + 1, captured().size());
  EXPECT_FALSE(silent(captured().back()));
  auto [overlap, gap] = worstJoins(0, lastSilent + 1);
  EXPECT_LE(overlap, kSample);
  EXPECT_LE(gap, kSample);
  // Coming back, sound never overlaps the silence and leaves at most a block free.
  auto back = worstJoins(lastSilent, lastSilent + 2);
  EXPECT_LE(back.first, kSample);
  EXPECT_LT(back.second, kBlock);
}

TEST_F(RecorderSoundTest, NotificationsAboutAnotherDeviceChangeNothing) {
  microphones->streamBetween(95.0, 106.0);
  framesBetween(100.0, 106.0);
  microphones->unplugAt(102.0, "mic-2");
  microphones->replugAt(103.0, "mic-2");
  microphones->notifyAt(104.0, DeviceChange::Connected, CaptureDevice{"usb-cam", "Camera", true});
  commandAt(106.0, "stop");
  ASSERT_EQ(run(), nullptr);
  EXPECT_TRUE(briefsOf("notice").empty());
  EXPECT_EQ(session().addCalls, 1);
  EXPECT_EQ(session().removeCalls, 0);
  for (const auto& s : captured()) EXPECT_FALSE(silent(s));
}

TEST_F(RecorderSoundTest, AFailedReattachmentIsReportedAndSilenceGoesOn) {
  framesBetween(100.0, 108.0);
  microphones->unplugAt(102.0, "mic-1");
  dispatcher->at(103.0, nullptr, [this] { microphones->inputError = ErrorInfo{"PulseAudio", 5, "busy"}; });
  microphones->replugAt(104.0, "mic-1");
  commandAt(108.0, "stop");
  ASSERT_EQ(run(), nullptr);
  EXPECT_EQ(briefsOf("notice"), (std::vector<std::string>{kDisconnected, kReconnectFailed}));
  EXPECT_TRUE(session().inputList.empty());
  EXPECT_EQ(briefs().back(), "finished");
}

TEST_F(RecorderSoundTest, AReconnectionAfterStoppingDoesNothing) {
  framesBetween(100.0, 104.0);
  microphones->unplugAt(102.0, "mic-1");
  commandAt(104.0, "stop");
  microphones->replugAt(106.0, "mic-1");
  ASSERT_EQ(run(), nullptr);
  dispatcher->runUntilIdle();
  EXPECT_EQ(count(kReconnected), 0);
  EXPECT_EQ(session().addCalls, 1);
  EXPECT_FALSE(session().running);
}

TEST_F(RecorderSoundTest, AReconnectionOnItsWayWhileStoppingDoesNothing) {
  framesBetween(100.0, 104.0);
  microphones->unplugAt(102.0, "mic-1");
  // Posted while the observers still existed, delivered after the microphone was shut down.
  microphones->notifyLateAt(103.9, 106.0, DeviceChange::Connected, "mic-1");
  commandAt(104.0, "stop");
  ASSERT_EQ(run(), nullptr);
  dispatcher->runUntilIdle();
  EXPECT_EQ(count(kReconnected), 0);
  EXPECT_EQ(session().addCalls, 1);
  EXPECT_FALSE(session().running);
}

// ---------------------------------------------------------------------------
// Write failures

TEST_F(RecorderSoundTest, WriteFailuresStopTheRecording) {
  struct Case {
    const char* name;
    // Decides which write meets the closed input first: a microphone buffer or a block of filled
    // silence.
    bool microphoneDelivers;
    std::string notice;
  };
  for (const auto& c : std::vector<Case>{{"sound", true, "音频写入失败，正在保留已有录制。"},
                                         {"silence", false, "无声片段写入失败。"}}) {
    TearDown();
    SetUp();
    if (c.microphoneDelivers) microphones->streamBetween(95.0, 110.0);
    framesBetween(100.0, 110.0);
    // From 102.0 on the sound input takes nothing more.
    dispatcher->at(102.0, nullptr, [this] { writer().audioInput->finished = true; });
    // No "stop" is scripted; the failed write alone ends the run.
    ASSERT_EQ(run(), nullptr);
    ASSERT_FALSE(briefsOf("notice").empty()) << c.name;
    EXPECT_EQ(briefsOf("notice").front(), "notice:" + c.notice) << c.name;
    // 0.1 s is three ticks of 1/30 s, enough for the next buffer or silent block to meet the
    // closed input.
    EXPECT_LT(timeOf("notice:" + c.notice), 102.1) << c.name;
    EXPECT_EQ(briefs().back(), "finished") << c.name << ": the video written so far is kept";
  }
}

}  // namespace
