// A capture stream that stops by itself, in virtual time: before the recording loop
// exists, while recording, while paused; the rebuild a "resume" starts afterwards,
// with its generation guard, its failures and its race with stopping.
#include "RecorderHarness.h"

using namespace clipvane;
using namespace clipvane::platform;
using clipvane::testing::brief;
using clipvane::testing::RecorderHarness;

namespace {

// The two errors share a domain and differ by code. The user's own ending stops the recording even
// while it is paused; the other failure ends a running recording, but leaves a paused one open for
// a rebuild on "resume".
const ErrorInfo kUserStopped{kStreamErrorDomain, kStreamErrorUserStopped, "用户停止了共享。"};
const ErrorInfo kDisplayGone{kStreamErrorDomain, -3815, "显示器已断开。"};
constexpr const char* kInterrupted = "notice:屏幕捕捉暂时中断，已保留录像并保持暂停；手动继续时重新连接屏幕。";
// Ends in a colon because the cause follows it; a std::string, so the tests can join the expected
// cause with +.
const std::string kRestoreFailed = "notice:屏幕暂时无法恢复，已保持暂停。请检查权限和显示器，然后再继续：";
constexpr const char* kRegionMessage = "显示器尺寸已改变，原录制区域超出屏幕；请停止并保留已有录像。";

// What a start emits up to the running stream, before the first frame: the common prefix of the
// expected lists.
const std::vector<std::string> kStart = {"stage:content-start", "stage:content-ready", "stage:encoder-ready",
                                         "stage:stream-start", "stage:stream-ready"};
// Takes a by value and extends that copy, so kStart stays as it is for the next test or loop pass.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class RecorderInterruptionTest : public RecorderHarness {
 public:
  // How many frames of the movie have this blue value.
  std::size_t framesOfColour(std::uint8_t blue) {
    std::size_t n = 0;
    // Looks at the first byte of a frame alone, so a frame has to be of one solid colour. The
    // comparison adds 1 or 0.
    for (const auto& f : writer().frames) n += f.buffer->pixels[0] == blue;
    return n;
  }
};

// ---------------------------------------------------------------------------
// The user ends the sharing

TEST_F(RecorderInterruptionTest, UserEndingTheSharingStopsAndKeepsTheRecording) {
  for (bool paused : {false, true}) {
    // The fixture is already set up when the body starts, so each pass discards it and builds a
    // new one; otherwise the second variant would inherit the script and events of the first.
    TearDown();
    SetUp();
    framesBetween(100.0, 110.0);
    if (paused) commandAt(103.0, "pause");
    stopByItselfAt(104.0, kUserStopped);
    // Comes two seconds after the stream ended and must not start a rebuild, which the stream
    // count of 1 below confirms.
    commandAt(106.0, "resume");
    ASSERT_EQ(run(), nullptr);
    std::vector<std::string> expected = concat(kStart, {"stage:first-frame", "started"});
    if (paused) expected.push_back("paused");
    expected = concat(expected, {"notice:已停止屏幕共享，正在保留已有录像。", "stage:stop-start",
                                 "stage:stream-stopped", "finished"});
    EXPECT_EQ(briefs(), expected) << (paused ? "paused" : "recording");
    EXPECT_EQ(screen->streams.size(), 1u) << "no rebuild is offered";
    EXPECT_EQ(stream(0).stopCalls, 0) << "a stream that stopped by itself is not stopped again";
    // The grid has 30 frames a second and includes both ends: stopping at 104.0 gives 4 × 30 + 1 =
    // 121 frames, a pause at 103.0 gives 3 × 30 + 1 = 91.
    EXPECT_DOUBLE_EQ(events.back().at("duration").get<double>(), (paused ? 91.0 : 121.0) / 30);
  }
}

TEST_F(RecorderInterruptionTest, UserEndingTheSharingBeforeTheLoopIsInstalled) {
  // The stream reports the end of sharing right after "stream-ready", before the
  // installation reaches the media queue.
  onEvent = [this](const Event& e) {
    if (brief(e) == "stage:stream-ready") recorder->streamDidStop(stream(0), kUserStopped);
  };
  ASSERT_EQ(run(), nullptr);
  // No first frame was recorded, so the run ends in "error" without a partialPath instead of
  // "finished".
  EXPECT_EQ(briefs(), concat(kStart, {"notice:已停止屏幕共享，请重新开始录制。", "stage:stop-start",
                                      "stage:stream-stopped", "error:已停止屏幕共享，请重新开始录制。"}));
  EXPECT_FALSE(events.back().contains("partialPath"));
}

// ---------------------------------------------------------------------------
// Other failures

TEST_F(RecorderInterruptionTest, AFailureWhileRecordingStopsWithItsReason) {
  framesBetween(100.0, 110.0);
  stopByItselfAt(104.0, kDisplayGone);
  // No "stop" is scripted, so the failure alone ends this run.
  ASSERT_EQ(run(), nullptr);
  EXPECT_EQ(briefs(), concat(kStart, {"stage:first-frame", "started", "notice:屏幕捕捉已停止：显示器已断开。",
                                      "stage:stop-start", "stage:stream-stopped", "finished"}));
  EXPECT_EQ(stream(0).stopCalls, 0);
}

TEST_F(RecorderInterruptionTest, AFailureBeforeTheLoopIsInstalledBecomesTheStopReason) {
  // Reported while the start is still under way.
  screen->onStream = [](fakes::FakeCaptureStream& s, std::size_t) { s.holdStart = true; };
  stopByItselfAt(96.0, kDisplayGone);
  // The start itself succeeds half a second after the stream reported its end, so the reason from
  // 96.0 has to be kept until the loop can act on it. The lambda looks up stream(0) when it runs,
  // because the stream does not exist before run().
  dispatcher->at(96.5, nullptr, [this] { stream(0).completeStart(); });
  ASSERT_EQ(run(), nullptr);
  EXPECT_EQ(briefs(), concat(kStart, {"notice:显示器已断开。", "stage:stop-start", "stage:stream-stopped",
                                      "error:显示器已断开。"}));
}

TEST_F(RecorderInterruptionTest, AFailureWhilePausedIsRebuiltOnResumeWithoutAGap) {
  // The frames after 103.0 arrive during the pause and must not raise the count of 91 checked
  // below.
  framesBetween(100.0, 103.9, 10);
  commandAt(103.0, "pause");
  stopByItselfAt(104.0, kDisplayGone);
  commandAt(106.0, "resume");
  // The rebuilt stream's frames, in another colour.
  framesBetween(106.5, 110.0, 20);
  commandAt(110.0, "stop");
  ASSERT_EQ(run(), nullptr);

  // A successful rebuild reports nothing but "resumed"; the stages of the start are not repeated.
  EXPECT_EQ(briefs(), concat(kStart, {"stage:first-frame", "started", "paused", kInterrupted, "resumed",
                                      "stage:stop-start", "stage:stream-stopped", "finished"}));
  ASSERT_EQ(screen->streams.size(), 2u);
  // Rebuilt with the configuration of the start and the display looked up anew.
  EXPECT_EQ(stream(1).configuration.sourceRect, stream(0).configuration.sourceRect);
  EXPECT_EQ(stream(1).configuration.width, stream(0).configuration.width);
  EXPECT_EQ(stream(1).filter.display.displayId, 7u);
  EXPECT_EQ(screen->contentCalls, 2);
  EXPECT_EQ(stream(1).stopCalls, 1) << "the rebuilt stream is the one stopped at the end";
  // 3 s before the pause, 4 s after the resume: one timeline, no gap, no jump.
  EXPECT_EQ(writer().frames.size(), 211u);
  for (std::size_t i = 0; i < writer().frames.size(); ++i) ASSERT_EQ(writer().frames[i].time, (MediaTime{std::int64_t(i), 30}));
  EXPECT_EQ(framesOfColour(10), 91u);
  // The new colour first arrives at 106.5, yet it owns all 4 × 30 = 120 positions since the resume
  // at 106.0, so the half second of waiting does not show the old picture. With the 91 before the
  // pause this makes 211.
  EXPECT_EQ(framesOfColour(20), 120u) << "the first new frame fills the grid from the resume on";
  EXPECT_EQ(count("stage:first-frame"), 1);
}

TEST_F(RecorderInterruptionTest, APauseDuringTheRebuildKeepsTheRecordingPaused) {
  framesBetween(100.0, 103.0);
  commandAt(103.0, "pause");
  stopByItselfAt(104.0, kDisplayGone);
  // n counts the streams from 1, so n == 2 is stream(1), the rebuilt one. Its start stays pending
  // until completeStart().
  screen->onStream = [](fakes::FakeCaptureStream& s, std::size_t n) { s.holdStart = n == 2; };
  commandAt(106.0, "resume");
  // Withdraws the resume while the stream is still starting. The rebuilt stream is kept at 107.0,
  // but the recording waits for the next "resume".
  commandAt(106.5, "pause");
  dispatcher->at(107.0, nullptr, [this] { stream(1).completeStart(); });
  dispatcher->at(107.5, nullptr, [this] { EXPECT_EQ(count("resumed"), 0) << "the rebuild must not resume"; });
  commandAt(108.0, "resume");
  commandAt(110.0, "stop");
  ASSERT_EQ(run(), nullptr);
  EXPECT_EQ(count("resumed"), 1);
  EXPECT_DOUBLE_EQ(timeOf("resumed"), 108.0) << "the second resume ends the pause at once";
  EXPECT_EQ(screen->streams.size(), 2u) << "without another rebuild";
  EXPECT_EQ(count("paused"), 1) << "a pause while paused emits nothing";
}

TEST_F(RecorderInterruptionTest, TwoResumesDuringARebuildStartOneRebuild) {
  framesBetween(100.0, 103.0);
  commandAt(103.0, "pause");
  stopByItselfAt(104.0, kDisplayGone);
  screen->onStream = [](fakes::FakeCaptureStream& s, std::size_t n) { s.holdStart = n == 2; };
  commandAt(106.0, "resume");
  // The rebuild from 106.0 is still pending, so this resume adds nothing; "resumed" comes when the
  // stream starts at 107.0.
  commandAt(106.2, "resume");
  dispatcher->at(107.0, nullptr, [this] { stream(1).completeStart(); });
  commandAt(110.0, "stop");
  ASSERT_EQ(run(), nullptr);
  EXPECT_EQ(screen->streams.size(), 2u);
  EXPECT_EQ(stream(1).startCalls, 1);
  EXPECT_EQ(count("resumed"), 1);
  EXPECT_DOUBLE_EQ(timeOf("resumed"), 107.0);
}

TEST_F(RecorderInterruptionTest, AFailedRebuildStaysPausedAndASecondResumeTriesAgain) {
  framesBetween(100.0, 103.0);
  commandAt(103.0, "pause");
  stopByItselfAt(104.0, kDisplayGone);
  screen->onStream = [](fakes::FakeCaptureStream& s, std::size_t n) {
    // Fails the second stream alone, so the resume at 108.0 gets a third one that works.
    if (n == 2) s.startError = ErrorInfo{kStreamErrorDomain, -3802, "无法开始屏幕捕捉。"};
  };
  commandAt(106.0, "resume");
  commandAt(108.0, "resume");
  framesBetween(108.5, 110.0, 30);
  commandAt(110.0, "stop");
  ASSERT_EQ(run(), nullptr);
  // A failed rebuild emits its notice and then "paused" once more, which tells the listener that
  // the resume did not take effect.
  EXPECT_EQ(briefs(), concat(kStart, {"stage:first-frame", "started", "paused", kInterrupted,
                                      kRestoreFailed + "无法开始屏幕捕捉。", "paused", "resumed", "stage:stop-start",
                                      "stage:stream-stopped", "finished"}));
  EXPECT_EQ(screen->streams.size(), 3u);
  EXPECT_DOUBLE_EQ(timeOf("resumed"), 108.0);
  EXPECT_GT(framesOfColour(30), 0u);
}

TEST_F(RecorderInterruptionTest, ADisplayLookupFailureIsReportedInsideTheNotice) {
  framesBetween(100.0, 103.0);
  commandAt(103.0, "pause");
  stopByItselfAt(104.0, kDisplayGone);
  // Falls after the start has read the displays and before the resume looks them up again. The
  // lookup fails before a stream is made, so the count stays at 1.
  dispatcher->at(105.0, nullptr, [this] { screen->content.displays.clear(); });
  commandAt(106.0, "resume");
  commandAt(110.0, "stop");
  ASSERT_EQ(run(), nullptr);
  EXPECT_EQ(count(kRestoreFailed + "所选显示器已断开，请重新选择屏幕。"), 1);
  EXPECT_EQ(screen->streams.size(), 1u);
  EXPECT_EQ(briefs().back(), "finished");
}

TEST_F(RecorderInterruptionTest, ARegionThatNoLongerFitsFailsEveryResumeAndStopStillFinishes) {
  framesBetween(100.0, 103.0);
  commandAt(103.0, "pause");
  stopByItselfAt(104.0, kDisplayGone);
  // The display comes back smaller than the region.
  dispatcher->at(105.0, nullptr, [this] { screen->content.displays[0].frame = Rect{0, 0, 1024, 768}; });
  // The start reads this in run(), while the display still has its first size. Later the height of
  // 720 fits into 768, but the width of 1280 exceeds 1024.
  config.region = Region{0, 0, 1280, 720};
  commandAt(106.0, "resume");
  commandAt(107.0, "resume");
  commandAt(108.0, "resume");
  commandAt(110.0, "stop");
  ASSERT_EQ(run(), nullptr);
  EXPECT_EQ(count(kRestoreFailed + kRegionMessage), 3);
  // One for the command at 103.0 and one after each of the three failed resumes.
  EXPECT_EQ(count("paused"), 4);
  EXPECT_EQ(count("resumed"), 0);
  EXPECT_EQ(screen->streams.size(), 1u);
  ASSERT_EQ(briefs().back(), "finished");
  EXPECT_DOUBLE_EQ(events.back().at("duration").get<double>(), 91.0 / 30) << "what was recorded before the pause";
}

TEST_F(RecorderInterruptionTest, ARebuildEndingAfterStoppingBeganReportsNothing) {
  for (bool succeeds : {false, true}) {
    TearDown();
    SetUp();
    framesBetween(100.0, 103.0);
    commandAt(103.0, "pause");
    stopByItselfAt(104.0, kDisplayGone);
    screen->onStream = [](fakes::FakeCaptureStream& s, std::size_t n) { s.holdStart = n == 2; };
    commandAt(106.0, "resume");
    commandAt(107.0, "stop");
    dispatcher->at(108.0, nullptr, [this, succeeds] {
      stream(1).completeStart(succeeds ? std::nullopt : std::optional<ErrorInfo>(kDisplayGone));
    });
    ASSERT_EQ(run(), nullptr);
    // Plays the events left over when run() returns, so that the late completion at 108.0 has
    // happened before the checks.
    dispatcher->runUntilIdle();
    EXPECT_EQ(briefs(), concat(kStart, {"stage:first-frame", "started", "paused", kInterrupted, "stage:stop-start",
                                        "stage:stream-stopped", "finished"}))
        << (succeeds ? "succeeds" : "fails");
    // A start that failed left nothing running, hence 0 in that case.
    EXPECT_EQ(stream(1).stopCalls, succeeds ? 1 : 0) << "a stream that started too late is stopped again";
  }
}

TEST_F(RecorderInterruptionTest, AFailureAfterStoppingBeganIsIgnored) {
  framesBetween(100.0, 105.0);
  // Finishing the file takes a moment; the stream fails meanwhile.
  commandAt(105.0, "stop");
  stopByItselfAt(105.05, kDisplayGone);
  ASSERT_EQ(run(), nullptr);
  EXPECT_TRUE(briefsOf("notice").empty());
  EXPECT_EQ(briefs().back(), "finished");
}

}  // namespace
