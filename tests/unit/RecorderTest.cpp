// The recorder in virtual time: a fake screen with a scripted stream, a fake movie
// writer and scripted free space. Host times below are virtual seconds; start-up
// happens at 95.0, so a first frame at 100.0 comes well before the 10 s watchdog.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "Protocol/Errors.h"
#include "Recorder/Recorder.h"
#include "fakes/FakeFileSystem.h"
#include "fakes/FakeMovieWriter.h"
#include "fakes/LineInput.h"
#include "fakes/FakeScreenCapture.h"
#include "fakes/VirtualDispatcher.h"

using namespace clipvane;
using namespace clipvane::platform;
using clipvane::fakes::makeFrame;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

namespace {

// These texts are compared whole with the recorder's messages, so rewording one in the recorder
// means changing it here too.
constexpr const char* kNothingRecorded = "尚未录到可保存的画面，请重新开始录制。";
constexpr const char* kWatchdog = "暂时无法获取屏幕画面，请重新开始录制。若仍失败，请重启 Mac 后再试。";
constexpr const char* kDiskNearlyFull = "磁盘空间不足，已提前停止。请清理空间或导出到其他磁盘。";

// A screen whose new streams the test scripts before the recorder starts them.
class ScriptedScreen : public fakes::FakeScreenCapture {
 public:
  using FakeScreenCapture::FakeScreenCapture;
  // The base class makes the stream and appends it to `streams`; the hook then runs before the
  // recorder receives it. A fault set in the hook is therefore in place before outputs are added
  // or the start is requested.
  std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                            std::weak_ptr<StreamDelegate> delegate) override {
    auto s = FakeScreenCapture::makeStream(filter, configuration, std::move(delegate));
    // `s` has the platform interface type, so the hook gets the same stream through `streams`,
    // where the scripting fields of the fake are reachable.
    if (onStream) onStream(*streams.back());
    return s;
  }
  // May stay unset; then streams behave as the fake makes them. SetUp builds a new screen, which
  // drops a hook set earlier.
  std::function<void(fakes::FakeCaptureStream&)> onStream;
};

// Lines handed to the reader at once; `ends` says whether the input then ends.
// Each read hands over one line; `reads` counts the reads.
std::unique_ptr<InputStream> scriptedLines(std::vector<std::string> lines, std::shared_ptr<int> reads) {
  // The position lives behind a shared pointer because the lambda is not mutable and may be
  // copied; every copy goes on from the same line.
  auto next = std::make_shared<std::size_t>(0);
  return std::make_unique<fakes::LineInput>([lines, reads, next]() -> std::optional<std::string> {
    // Counted before the end check, so the read that finds the end counts too: one scripted line
    // gives two reads.
    ++*reads;
    if (*next >= lines.size()) return std::nullopt;
    return lines[(*next)++];
  });
}

// Describes an event briefly: "stage:content-start", "notice:<text>", "error:<text>", ...
std::string brief(const Event& e) {
  std::string type = e.at("type");
  if (type == "recording-stage") return "stage:" + e.at("stage").get<std::string>();
  if (type == "notice" || type == "error") return type + ":" + e.at("message").get<std::string>();
  // Events such as "started", "paused" and "finished" are told apart by type alone; their other
  // fields are checked separately where they matter.
  return type;
}

// A test first schedules frames, commands and faults, then calls run(), which plays them in
// virtual time until the recording is over. Afterwards it inspects `events` and the fakes. Nothing
// scheduled takes effect before run(), so a callback may rely on the recorder and stream that
// run() brings into being.
class RecorderTest : public ::testing::Test {
 protected:
  // Tests with several cases call this again by hand, so it must undo whatever an earlier case
  // left: events, scripted lines, the read count, changed settings and the hooks on the fakes. A
  // test that alters a new config field needs that field assigned here as well.
  void SetUp() override {
    // Empty on the first call. On a repeated call the previous folder must go now, since TearDown
    // removes just the latest one.
    if (!folder.empty()) fs::remove_all(folder);
    events.clear();
    lines.reset();
    *lineReads = 0;
    // Let go of the previous recorder while the dispatcher and fakes it was given still exist.
    recorder.reset();
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array, not
    // a pointer to a literal.
    char pattern[] = "/tmp/clipvane-recorder-XXXXXX";
    folder = mkdtemp(pattern);
    // With the clock at 95.0 during start-up, the 10 s watchdog is due at 105.0.
    dispatcher = std::make_shared<fakes::VirtualDispatcher>(95.0);
    screen = std::make_shared<ScriptedScreen>(dispatcher);
    // The display lies to the right of the origin on purpose: regions are relative to the display,
    // so the expected source rectangle still begins at 0,0 and not at 1920.
    screen->addDisplay(7, Rect{1920, 0, 1920, 1080});
    files = std::make_shared<fakes::FakeFileSystem>();
    writers = std::make_shared<fakes::FakeMovieWriterFactory>(dispatcher);
    platform.dispatcher = dispatcher;
    platform.screen = screen;
    platform.fileSystem = files;
    platform.movieWriters = writers;
    config.displayId = 7;
    config.region = Region{0, 0, 1920, 1080};
    config.outputWidth = 1920;
    config.outputHeight = 1080;
    // The "movies" folder does not exist yet. The recorder has to create it, and a test that wants
    // a file there must create the folder first.
    config.outputPath = folder + "/movies/take.mp4";
    config.microphone = "none";
    config.excludePid = 4242;
    config.fps = 30;
  }
  void TearDown() override { fs::remove_all(folder); }

  // The real display resolution, over the scripted screen.
  DisplayResolver resolver() { return displayResolver(platform); }

  // Runs the recording to its end; the error it threw, if any.
  std::exception_ptr run() {
    // The event callback appends in order of arrival, which lets tests compare the entire
    // sequence.
    RecorderServices services{platform, resolver(), {}, [this](const Event& e) { events.push_back(e); }};
    if (lines) {
      // The script and the counter are captured by value, so the factory does not depend on the
      // fixture's `lines` member afterwards.
      auto script = *lines;
      auto reads = lineReads;
      services.controlInput = [script, reads] { return scriptedLines(script, reads); };
    } else {
      // A null stream means there is no control input at all, which differs from input that ends
      // at once: the recording goes on until a command, a fault or the watchdog stops it.
      services.controlInput = [] { return std::unique_ptr<InputStream>(); };
    }
    // Kept in the fixture because scheduled commands reach the recorder through this member while
    // run() is under way, and tests read its counters afterwards.
    recorder = std::make_shared<Recorder>(config, services);
    try {
      // Failures during start-up arrive here as exceptions. Once the loop runs, a failed recording
      // ends with an "error" event and a normal return, so a null result from this helper does not
      // mean that a movie was saved.
      recorder->run();
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  // The placeholder makes a test that expected a failure print a readable mismatch when nothing
  // was thrown.
  std::string failure(std::exception_ptr e) { return e ? describeError(e).description : "(none)"; }

  // The newest stream. There must be one, so use this in callbacks that fire after start-up or in
  // checks after a run that got that far.
  fakes::FakeCaptureStream& stream() { return *screen->streams.back(); }
  fakes::FakeMovieWriter& writer() { return *writers->writers.back(); }

  // Frames delivered by the stream at host time t.
  void frameAt(double t, std::uint8_t blue = 0, FrameStatus status = FrameStatus::Complete) {
    // The stream is looked up when the callback fires, because at scheduling time it has not been
    // made yet.
    dispatcher->at(t, nullptr, [this, blue, status] {
      stream().deliver(makeFrame(int(config.outputWidth), int(config.outputHeight), status, blue));
    });
  }
  void commandAt(double t, std::string word) {
    // Goes straight to the recorder and skips the JSON parsing of the control input, so `word` is
    // the bare command.
    dispatcher->at(t, nullptr, [this, word] { recorder->command(word); });
  }
  // Work on the media queue at host time t.
  void onMediaQueueAt(double t, std::function<void()> work) {
    // Takes two steps: at time t the work is posted to the recorder's own queue, so calls such as
    // writeVideoTick() run where that queue's work runs.
    dispatcher->at(t, nullptr, [this, work] { recorder->mediaQueue()->async(work); });
  }

  std::vector<std::string> briefs() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(brief(e));
    return out;
  }
  // Keeps the events whose brief begins with `prefix`. "stage:stop" thus finds "stage:stop-start"
  // but not "stage:stream-stopped".
  std::vector<std::string> briefsOf(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& s : briefs())
      if (s.rfind(prefix, 0) == 0) out.push_back(s);
    return out;
  }
  // Needs at least one event; a run that fails validation has none.
  const Event& last() const { return events.back(); }

  std::string folder;
  std::shared_ptr<fakes::VirtualDispatcher> dispatcher;
  std::shared_ptr<ScriptedScreen> screen;
  std::shared_ptr<fakes::FakeFileSystem> files;
  std::shared_ptr<fakes::FakeMovieWriterFactory> writers;
  Platform platform;
  RecordingConfig config;
  std::shared_ptr<Recorder> recorder;
  std::vector<Event> events;
  // Unset gives the recorder no control input. An empty list would give it an input that ends on
  // the first read.
  std::optional<std::vector<std::string>> lines;
  // Shared with the scripted reader, so SetUp zeroes the number and keeps the pointer.
  std::shared_ptr<int> lineReads = std::make_shared<int>(0);
};

// What a successful start-up reports. "stage:first-frame" is left out because it depends on a
// frame arriving, and some recordings end without one.
const std::vector<std::string> kStartStages = {"stage:content-start", "stage:content-ready", "stage:encoder-ready",
                                               "stage:stream-start", "stage:stream-ready"};

// `a` is taken by value, so kStartStages can be passed and stays unchanged.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---------------------------------------------------------------------------
// Start-up

TEST_F(RecorderTest, AFullRecordingReportsEveryStageOnceAndFinishesTheMovie) {
  frameAt(100.0);
  commandAt(105.0, "pause");
  commandAt(106.0, "resume");
  commandAt(110.0, "stop");
  ASSERT_EQ(run(), nullptr);
  EXPECT_EQ(briefs(), concat(kStartStages, {"stage:first-frame", "started", "paused", "resumed", "stage:stop-start",
                                            "stage:stream-stopped", "finished"}));
  // 9 s of recording (10 s minus the 1 s pause): the slot holding 9.0 s is included.
  EXPECT_EQ(last(), (Event{{"type", "finished"}, {"path", config.outputPath}, {"duration", 271.0 / 30},
                           {"width", 1920}, {"height", 1080}}));
  // Slot k stands for k/30 s. Recording time 9.0 is slot 270, and slots 0 to 270 make 271 frames.
  EXPECT_EQ(writer().frames.size(), 271u);
  EXPECT_EQ(writer().sessionStart, MediaTime::zero());
  // The session ends where the last frame's slot ends, 271/30, not where it begins, 270/30. That
  // is why the duration is 1/30 s longer than the recorded time.
  EXPECT_EQ(writer().sessionEnd, (MediaTime{271, 30}));
  EXPECT_TRUE(writer().videoInput->finished);
  EXPECT_EQ(writer().status(), WriterStatus::Completed);
  EXPECT_FALSE(stream().running);
  EXPECT_EQ(stream().stopCalls, 1);
}

TEST_F(RecorderTest, WriterAndStreamGetTheRecordingsSettings) {
  commandAt(100.0, "stop");
  run();
  auto& w = writer();
  EXPECT_EQ(writers->fileTypes, std::vector<std::string>{kFileTypeMPEG4});
  EXPECT_EQ(w.path, config.outputPath);
  EXPECT_EQ(w.fragmentInterval, (MediaTime{3000, 600}));
  ASSERT_TRUE(w.videoSettings);
  EXPECT_EQ(w.videoSettings->codec, kVideoCodecH264);
  EXPECT_EQ(w.videoSettings->width, 1920);
  EXPECT_EQ(w.videoSettings->height, 1080);
  EXPECT_EQ(w.videoSettings->color, (VideoColorProperties{kColorITU_R_709_2, kColorITU_R_709_2, kColorITU_R_709_2}));
  EXPECT_EQ(w.videoSettings->quality, kRecordingQuality);
  EXPECT_EQ(w.videoSettings->maxBitRate, 10'368'000);
  EXPECT_EQ(w.videoSettings->bitRateWindowSeconds, 2);
  EXPECT_EQ(w.videoSettings->expectedSourceFrameRate, 30);
  EXPECT_EQ(w.videoSettings->maxKeyFrameInterval, 60);
  EXPECT_EQ(w.videoSettings->profileLevel, kProfileH264HighAutoLevel);
  EXPECT_TRUE(w.videoInput->expectsRealTime);
  EXPECT_FALSE(w.audioSettings) << "no sound track without a microphone";
  ASSERT_TRUE(w.adaptorAttributes);
  EXPECT_EQ(w.adaptorAttributes->pixelFormat, kPixelFormatBGRA);
  EXPECT_EQ(w.adaptorAttributes->width, 1920);
  EXPECT_EQ(w.adaptorAttributes->height, 1080);

  const auto& c = stream().configuration;
  EXPECT_EQ(c.sourceRect, (Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(c.width, 1920);
  EXPECT_EQ(c.height, 1080);
  ASSERT_TRUE(c.minimumFrameInterval);
  EXPECT_EQ(c.minimumFrameInterval->value, 1);
  EXPECT_EQ(c.minimumFrameInterval->timescale, 30);
  EXPECT_EQ(c.queueDepth, 3);
  EXPECT_EQ(c.pixelFormat, kPixelFormatBGRA);
  EXPECT_EQ(c.colorSpaceName, kColorSpaceSRGB);
  EXPECT_TRUE(c.showsCursor);
  EXPECT_FALSE(c.capturesAudio);
  EXPECT_TRUE(c.scalesToFit);
}

TEST(VideoBitRate, IsFivePerPixelWithAFloorOfTwoMegabits) {
  // 1920 x 1080 x 5 = 10,368,000, above the floor. For 640 x 480 the product is 1,536,000, so the
  // floor of 2,000,000 applies.
  EXPECT_EQ(videoBitRate(1920, 1080), 10'368'000);
  EXPECT_EQ(videoBitRate(640, 480), 2'000'000);
}

// Each case spoils one field of an otherwise valid configuration, so a failure points at that
// field's rule.
struct InvalidCase {
  const char* name;
  std::function<void(RecordingConfig&)> change;
};

TEST_F(RecorderTest, InvalidConfigurationsFailBeforeAnyEvent) {
  // The values separate the rules: 7682 is even and tests the upper limit, while 1281 is within
  // the range and tests for odd sizes. NaN has its own case because every ordered comparison with
  // it is false, so a plain "less than" check would let it pass.
  const std::vector<InvalidCase> cases = {
      {"fps 29", [](RecordingConfig& c) { c.fps = 29; }},
      {"fps 60", [](RecordingConfig& c) { c.fps = 60; }},
      {"width 0", [](RecordingConfig& c) { c.outputWidth = 0; }},
      {"width 7682", [](RecordingConfig& c) { c.outputWidth = 7682; }},
      {"odd width", [](RecordingConfig& c) { c.outputWidth = 1281; }},
      {"height 1", [](RecordingConfig& c) { c.outputHeight = 1; }},
      {"region width 0", [](RecordingConfig& c) { c.region.width = 0; }},
      {"region x infinite", [](RecordingConfig& c) { c.region.x = INFINITY; }},
      {"region height NaN", [](RecordingConfig& c) { c.region.height = NAN; }},
  };
  for (const auto& testCase : cases) {
    SetUp();
    testCase.change(config);
    EXPECT_EQ(failure(run()), kInvalidRecordingConfig) << testCase.name;
    // Validation comes before "stage:content-start", so a host sees no event from a rejected
    // configuration.
    EXPECT_TRUE(events.empty()) << testCase.name;
    EXPECT_TRUE(writers->writers.empty()) << testCase.name;
  }
}

TEST_F(RecorderTest, RegionMayExceedTheDisplayByHalfAPoint) {
  struct Case {
    Region region;
    bool passes;
  };
  // The half point applies at each edge. Passing: -0.5 + 1921 = 1920.5 and 100 + 1820.5 = 1920.5.
  // Failing: a left edge at -0.6, a bottom edge at 1080.6, and 1900 + 100 = 2000, which is well
  // past 1920.5.
  const std::vector<Case> cases = {
      {{0, 0, 1920, 1080}, true},
      {{-0.5, -0.5, 1921, 1081}, true},
      {{100, 100, 1820.5, 980.5}, true},
      {{-0.6, 0, 100, 100}, false},
      {{0, 0, 1920, 1080.6}, false},
      {{1900, 0, 100, 100}, false},
  };
  for (const auto& c : cases) {
    SetUp();
    // Must follow SetUp, which puts the full-screen region back.
    config.region = c.region;
    commandAt(100.0, "stop");
    auto error = run();
    if (c.passes) {
      // Passing means here that run() threw nothing. Without a frame, the recording still ends
      // with an error event.
      EXPECT_EQ(error, nullptr) << c.region.x << "," << c.region.width << ": " << failure(error);
    } else {
      EXPECT_EQ(failure(error), "录制区域超出当前屏幕，请重新选择。") << c.region.x << "," << c.region.width;
      // The region can be judged only once the display's size is known, so both content stages
      // come before this failure.
      EXPECT_EQ(briefs(), (std::vector<std::string>{"stage:content-start", "stage:content-ready"}));
    }
  }
}

TEST_F(RecorderTest, DisplayFailureLeavesContentStartAsTheOnlyStage) {
  // SetUp adds display 7 alone, so looking up 8 fails.
  config.displayId = 8;
  EXPECT_EQ(failure(run()), "所选显示器已断开，请重新选择屏幕。");
  EXPECT_EQ(briefs(), std::vector<std::string>{"stage:content-start"});
}

TEST_F(RecorderTest, AnExistingOutputFileIsNeverTouched) {
  fs::create_directories(folder + "/movies");
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // recorder looks.
  std::ofstream(config.outputPath) << "keep me";
  EXPECT_EQ(failure(run()), "录制临时文件已存在，不能覆盖。");
  EXPECT_TRUE(writers->writers.empty());
  std::ifstream in(config.outputPath);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep me");
}

TEST_F(RecorderTest, ADanglingSymbolicLinkCountsAsAnExistingFile) {
  fs::create_directories(folder + "/movies");
  // The link's target does not exist. A check that follows links, as fs::exists does, would report
  // no file here, so the recorder has to examine the link itself.
  fs::create_symlink(folder + "/elsewhere.mp4", config.outputPath);
  EXPECT_EQ(failure(run()), "录制临时文件已存在，不能覆盖。");
  // Nothing was written through the link either.
  EXPECT_FALSE(fs::exists(folder + "/elsewhere.mp4"));
}

TEST_F(RecorderTest, AMissingFolderIsCreatedWithItsParents) {
  config.outputPath = folder + "/a/b/c/take.mp4";
  commandAt(100.0, "stop");
  EXPECT_EQ(run(), nullptr);
  EXPECT_TRUE(fs::is_directory(folder + "/a/b/c"));
}

TEST_F(RecorderTest, StartNeedsAtLeast256MebibytesFree) {
  struct Case {
    std::optional<std::int64_t> bytes;
    bool passes;
  };
  // 268,435,456 is 256 x 1024 x 1024 and is still enough; one byte less is not. Unknown free space
  // does not prevent a recording.
  for (const auto& c : std::vector<Case>{{268'435'456, true}, {268'435'455, false}, {std::nullopt, true}}) {
    SetUp();
    files->bytes = c.bytes;
    commandAt(100.0, "stop");
    auto error = run();
    if (c.passes) {
      EXPECT_EQ(error, nullptr) << failure(error);
    } else {
      EXPECT_EQ(failure(error), "磁盘可用空间不足256 MB，请先清理空间。");
      EXPECT_TRUE(writers->writers.empty());
    }
    ASSERT_FALSE(files->queries.empty());
    // The question is asked about the folder, since the output file does not exist at that point.
    EXPECT_EQ(files->queries.front(), folder + "/movies");
  }
}

TEST_F(RecorderTest, WriterFailuresAtStartUp) {
  // Writer cannot be made: the platform error, unchanged.
  writers->makeError = ErrorInfo{"AVFoundationErrorDomain", -11800, "无法创建录制文件。"};
  EXPECT_EQ(failure(run()), "无法创建录制文件。");

  // A new set of fakes, so the fault of the previous step cannot answer for this one.
  SetUp();
  writers->configure = [](fakes::FakeMovieWriter& w) { w.refuseVideoInput = true; };
  EXPECT_EQ(failure(run()), "无法初始化视频编码器。");
  // The video input is added before any stream is made, so a refusal leaves no stream to clean up.
  EXPECT_TRUE(screen->streams.empty());

  SetUp();
  writers->configure = [](fakes::FakeMovieWriter& w) {
    w.failStart = true;
    w.startError = ErrorInfo{"AVFoundationErrorDomain", -11821, "编码器无法启动。"};
  };
  EXPECT_EQ(failure(run()), "编码器无法启动。");

  SetUp();
  // Here the writer fails to start without giving a reason, so the recorder's own text is
  // expected.
  writers->configure = [](fakes::FakeMovieWriter& w) { w.failStart = true; };
  EXPECT_EQ(failure(run()), "无法开始视频编码。");
  // "stage:encoder-ready" is reported after the writer has started, so it is absent here.
  EXPECT_EQ(briefs(), (std::vector<std::string>{"stage:content-start", "stage:content-ready"}));
}

TEST_F(RecorderTest, StreamThatCannotStartCancelsTheWriter) {
  screen->onStream = [](fakes::FakeCaptureStream& s) {
    s.startError = ErrorInfo{"SCStreamErrorDomain", -3802, "无法开始屏幕捕捉。"};
  };
  EXPECT_EQ(failure(run()), "无法开始屏幕捕捉。");
  // By now the writer has been started, so it must be cancelled for the failed start to leave no
  // file behind.
  EXPECT_EQ(writer().cancelCalls, 1);
  EXPECT_FALSE(fs::exists(config.outputPath));
  EXPECT_EQ(briefs(), (std::vector<std::string>{"stage:content-start", "stage:content-ready", "stage:encoder-ready",
                                                "stage:stream-start"}));
}

TEST_F(RecorderTest, StreamOutputThatCannotBeAddedFailsWithThePlatformError) {
  screen->onStream = [](fakes::FakeCaptureStream& s) {
    s.addOutputError = ErrorInfo{"SCStreamErrorDomain", -3812, "无法添加输出。"};
  };
  EXPECT_EQ(failure(run()), "无法添加输出。");
  // Outputs are added to the stream before the writer starts. This order means that a refused
  // output leaves no started writer.
  EXPECT_EQ(writer().status(), WriterStatus::Unknown) << "the writer was never started";
}

TEST_F(RecorderTest, WithoutPermissionNothingIsResolved) {
  screen->access = false;
  auto error = run();
  // The recorder throws this error and does not send it as an event itself; errorEvent() turns it
  // into the form a host receives.
  EXPECT_EQ(errorEvent(error), (Event{{"type", "error"}, {"code", "SCREEN_PERMISSION_REQUIRED"},
                                      {"message", kScreenPermissionMessage}}));
  EXPECT_EQ(briefs(), std::vector<std::string>{"stage:content-start"});
}

// ---------------------------------------------------------------------------
// The watchdog

TEST_F(RecorderTest, NoFrameWithinTenSecondsStopsWithTheWatchdogNotice) {
  // No command and no frame are scheduled, so the watchdog is what ends this run.
  ASSERT_EQ(run(), nullptr);
  // The text appears twice: as a notice when the stop is requested, and as the final error because
  // nothing was recorded.
  EXPECT_EQ(briefs(), concat(kStartStages, {std::string("notice:") + kWatchdog, "stage:stop-start",
                                            "stage:stream-stopped", std::string("error:") + kWatchdog}));
  EXPECT_DOUBLE_EQ(dispatcher->now(), 105.0);
  EXPECT_FALSE(last().contains("partialPath"));
  EXPECT_EQ(writer().cancelCalls, 1);
}

TEST_F(RecorderTest, TheWatchdogReportsMissingScreenAccessInstead) {
  // Access is taken away after the start-up check and before 105.0, so the notice shows that the
  // watchdog asks again when it fires.
  dispatcher->at(101.0, nullptr, [this] { screen->access = false; });
  ASSERT_EQ(run(), nullptr);
  EXPECT_EQ(briefsOf("notice"), std::vector<std::string>{std::string("notice:") + kScreenPermissionMessage});
  EXPECT_EQ(brief(last()), std::string("error:") + kScreenPermissionMessage);
}

TEST_F(RecorderTest, TheFirstFrameDisarmsTheWatchdog) {
  // 0.1 s before the watchdog is due. The stop at 120.0 leaves it ample time to fire if the frame
  // had not disarmed it.
  frameAt(104.9);
  commandAt(120.0, "stop");
  ASSERT_EQ(run(), nullptr);
  EXPECT_TRUE(briefsOf("notice").empty());
  EXPECT_EQ(last().at("type"), "finished");
}

// ---------------------------------------------------------------------------
// Frames on the 1/30 s grid

TEST_F(RecorderTest, FirstTickWritesFrameZeroAndOneSecondLaterThirtyOneFrames) {
  frameAt(100.0);
  std::vector<std::int64_t> counts;
  // Capturing by reference is fine because the callbacks run inside run(), while `counts` still
  // exists.
  onMediaQueueAt(100.0, [&] {
    recorder->writeVideoTick();
    counts.push_back(recorder->frameCount());
  });
  onMediaQueueAt(101.0, [&] {
    recorder->writeVideoTick();
    counts.push_back(recorder->frameCount());
  });
  commandAt(101.0, "stop");
  ASSERT_EQ(run(), nullptr);
  // A tick fills every slot up to the present. At recording time 0 that is slot 0 alone; at 1.0 it
  // is slots 0 to 30. Ticks the recorder makes itself do not change the totals, since a slot is
  // written once.
  EXPECT_EQ(counts, (std::vector<std::int64_t>{1, 31}));
  ASSERT_GE(writer().frames.size(), 31u);
  for (std::size_t k = 0; k < writer().frames.size(); ++k) EXPECT_EQ(writer().frames[k].time, (MediaTime{std::int64_t(k), 30}));
}

TEST_F(RecorderTest, AStillScreenIsRecordedAsCopiesOfTheLastCompleteFrame) {
  frameAt(100.0, 10);
  // 59 idle frames with another colour, one per slot. Any of them taken as a picture would show up
  // as 99.
  for (int i = 1; i < 60; ++i) frameAt(100.0 + i / 30.0, 99, FrameStatus::Idle);
  frameAt(100.5, 99, FrameStatus::Blank);
  commandAt(102.0, "stop");
  ASSERT_EQ(run(), nullptr);
  // 2.0 s reaches slot 60, which makes 61 frames.
  ASSERT_EQ(writer().frames.size(), 61u);
  for (const auto& f : writer().frames) {
    // The frames refer to one and the same buffer; the picture is appended again, not duplicated
    // in memory.
    EXPECT_EQ(f.buffer, writer().frames[0].buffer);
    EXPECT_EQ(f.buffer->pixels[0], 10) << "idle and blank frames never replace the last frame";
  }
  EXPECT_DOUBLE_EQ(last().at("duration").get<double>(), 61.0 / 30);
}

TEST_F(RecorderTest, FramesWithoutCompleteStatusOrImageAreDropped) {
  // Each of the next samples lacks one thing and is otherwise complete, so every condition for
  // accepting a frame is tested alone.
  auto noAttachments = makeFrame(16, 16);
  noAttachments.attachments.reset();
  auto noStatus = makeFrame(16, 16);
  noStatus.attachments = std::vector<FrameAttachment>{FrameAttachment{}};
  auto noImage = makeFrame(16, 16);
  noImage.imageBuffer.reset();
  auto invalid = makeFrame(16, 16);
  invalid.valid = false;
  // A complete frame, delivered below as audio output; its type must keep it from counting as a
  // picture.
  auto audio = makeFrame(16, 16);
  dispatcher->at(100.0, nullptr, [&, this] {
    for (const auto& f : {noAttachments, noStatus, noImage, invalid}) stream().deliver(f);
    stream().deliver(audio, StreamOutputType::Audio);
    for (auto status : {FrameStatus::Idle, FrameStatus::Blank, FrameStatus::Suspended, FrameStatus::Started,
                        FrameStatus::Stopped})
      stream().deliver(makeFrame(16, 16, status));
  });
  // No stop is scheduled. If one of the samples were accepted, the watchdog would be disarmed and
  // the expected ending would not come.
  ASSERT_EQ(run(), nullptr);
  EXPECT_EQ(briefsOf("stage:first-frame"), std::vector<std::string>{});
  EXPECT_EQ(brief(last()), std::string("error:") + kWatchdog);
}

TEST_F(RecorderTest, AShortlyBusyWriterIsCaughtUpWithGridTimesAndTheNewestFrame) {
  frameAt(100.0, 1);
  // Busy from 101.0 to 101.15, which covers slots 31 to 34. Frame 2 arrives in the middle, at
  // 101.1.
  dispatcher->at(101.0, nullptr, [this] { writer().videoInput->ready = false; });
  frameAt(101.1, 2);
  dispatcher->at(101.15, nullptr, [this] { writer().videoInput->ready = true; });
  commandAt(103.0, "stop");
  ASSERT_EQ(run(), nullptr);
  const auto& frames = writer().frames;
  // 3.0 s reaches slot 90, so 91 frames means that no slot was lost to the delay.
  ASSERT_EQ(frames.size(), 91u);
  for (std::size_t k = 0; k < frames.size(); ++k) EXPECT_EQ(frames[k].time, (MediaTime{std::int64_t(k), 30}));
  // The slots of the busy moment were written once the writer was ready again, with the newest frame.
  EXPECT_EQ(frames[29].buffer->pixels[0], 1);
  // Slot 31 belongs to 1.033 s, before frame 2 arrived, yet it shows that frame: slots filled late
  // take the newest picture but keep their own time.
  EXPECT_EQ(frames[31].buffer->pixels[0], 2);
  EXPECT_TRUE(briefsOf("notice").empty());
}

TEST_F(RecorderTest, AWriterThatStaysBehindLeavesSlotsOutButNeverShortensTheMovie) {
  frameAt(100.0, 1);
  // From 101 s on the encoder takes one frame in three; at 102 s it stops taking any.
  for (double t = 101.0; t < 102.0; t += 0.1)
    dispatcher->at(t, nullptr, [this, t] { writer().videoInput->ready = std::lround(t * 10) % 3 == 0; });
  dispatcher->at(102.0, nullptr, [this] { writer().videoInput->ready = false; });
  // Arrives while the writer takes nothing, so it can reach the movie only through the final slot.
  frameAt(102.5, 2);
  commandAt(104.0, "stop");
  ASSERT_EQ(run(), nullptr);
  const auto& frames = writer().frames;
  // 4 s would fill 121 slots; some have to be missing.
  ASSERT_LT(frames.size(), 121u);
  // Slots may be left out, but times must still rise strictly, with none repeated or written late.
  for (std::size_t k = 1; k < frames.size(); ++k) EXPECT_LT(frames[k - 1].time.value, frames[k].time.value);
  // The stop still gets the last slot, with the newest picture: the movie lasts 4 s.
  EXPECT_EQ(frames.back().time, (MediaTime{120, 30}));
  EXPECT_EQ(frames.back().buffer->pixels[0], 2);
  // The duration follows the last slot, 120, plus one, and not the number of frames appended.
  EXPECT_EQ(last().at("duration"), 121.0 / 30);
  // Exactly one notice, however many slots are left out.
  EXPECT_EQ(briefsOf("notice"), std::vector<std::string>{"notice:电脑编码速度跟不上画面，部分画面将以前一帧代替；录像时长和声音不受影响。"});
}

TEST_F(RecorderTest, PausingStopsTheClockAndTheTrackGoesOnWithoutAGap) {
  frameAt(100.0);
  commandAt(105.0, "pause");
  // Arrives during the pause: it is kept as the newest picture but does not move the clock.
  frameAt(108.0, 5);
  commandAt(112.0, "resume");
  // Stays empty if the callback does not run, in which case the comparison below fails.
  std::optional<std::int64_t> countAt113;
  onMediaQueueAt(113.0, [&] {
    EXPECT_DOUBLE_EQ(recorder->pausedDuration(), 7.0);
    recorder->writeVideoTick();
    countAt113 = recorder->frameCount();
  });
  commandAt(113.0, "stop");
  ASSERT_EQ(run(), nullptr);
  // Recording time 6.0 at 113: slots 0..180.
  EXPECT_EQ(countAt113, 181);
  const auto& frames = writer().frames;
  ASSERT_EQ(frames.size(), 181u);
  for (std::size_t k = 0; k < frames.size(); ++k) EXPECT_EQ(frames[k].time, (MediaTime{std::int64_t(k), 30}));
  // Slot 150 is 5.0 s, the moment of the pause, and must be filled before the picture from the
  // pause arrives.
  EXPECT_EQ(frames[150].buffer->pixels[0], 0) << "grid completed up to the pause";
  EXPECT_EQ(frames[152].buffer->pixels[0], 5) << "a frame that came while paused is the newest after it";
}

TEST_F(RecorderTest, StopWhilePausedKeepsTheTimeBeforeThePause) {
  frameAt(100.0);
  commandAt(104.0, "pause");
  commandAt(109.0, "stop");
  ASSERT_EQ(run(), nullptr);
  EXPECT_EQ(briefs(), concat(kStartStages, {"stage:first-frame", "started", "paused", "stage:stop-start",
                                            "stage:stream-stopped", "finished"}));
  // The 4 s before the pause reach slot 120, hence 121/30. The 5 s between pause and stop count
  // for nothing.
  EXPECT_DOUBLE_EQ(last().at("duration").get<double>(), 121.0 / 30);
}

TEST_F(RecorderTest, PauseAndResumeBeforeTheFirstFrameLeaveTheClockAlone) {
  commandAt(96.0, "pause");
  frameAt(97.0);  // while paused: kept, but the clock does not start
  commandAt(98.0, "resume");
  frameAt(100.0);
  commandAt(101.0, "stop");
  ASSERT_EQ(run(), nullptr);
  EXPECT_EQ(briefs(), concat(kStartStages, {"paused", "resumed", "stage:first-frame", "started", "stage:stop-start",
                                            "stage:stream-stopped", "finished"}));
  // The clock starts at the first frame accepted while not paused, 100.0, and not at the one from
  // 97.0.
  EXPECT_EQ(*recorder->firstHostTime(), 100.0);
  // A pause that ends before the clock starts has nothing to subtract from; counting its 2 s would
  // shorten the movie.
  EXPECT_EQ(recorder->pausedDuration(), 0.0);
  EXPECT_EQ(writer().frames.size(), 31u);
}

TEST_F(RecorderTest, ALastTickAtTenSecondsGives301Frames) {
  frameAt(100.0);
  commandAt(110.0, "stop");
  ASSERT_EQ(run(), nullptr);
  EXPECT_EQ(writer().frames.size(), 301u);
  EXPECT_EQ(last().at("duration").get<double>(), 301.0 / 30);
}

// ---------------------------------------------------------------------------
// Free space and the writer's health

TEST_F(RecorderTest, FreeSpaceBelow128MebibytesStopsWithinASecond) {
  // The answer depends on virtual time: 1 TiB until 103.0, then one byte less than 128 MiB.
  files->provider = [this]() -> std::optional<std::int64_t> {
    return dispatcher->now() < 103.0 ? std::int64_t(1) << 40 : 134'217'727;
  };
  frameAt(100.0);
  // A backstop. If low space did not stop the recording, the duration would be about 20 s and fail
  // the limit below.
  commandAt(120.0, "stop");
  ASSERT_EQ(run(), nullptr);
  EXPECT_EQ(briefsOf("notice"), std::vector<std::string>{std::string("notice:") + kDiskNearlyFull});
  EXPECT_EQ(last().at("type"), "finished");
  double duration = last().at("duration");
  EXPECT_GT(duration, 3.0);
  // The shortage at 103.0 is found by 104.0 at the latest. That gives 4 s plus the last slot's
  // 1/30 s, about 4.033.
  EXPECT_LE(duration, 4.05);
}

TEST_F(RecorderTest, ExactlyOneHundredTwentyEightMebibytesDoNotStop) {
  files->provider = [this]() -> std::optional<std::int64_t> {
    return dispatcher->now() < 101.0 ? std::int64_t(1) << 40 : 134'217'728;
  };
  frameAt(100.0);
  commandAt(104.0, "stop");
  ASSERT_EQ(run(), nullptr);
  EXPECT_TRUE(briefsOf("notice").empty());
  // Checked once per second, starting with the first tick after the first frame.
  EXPECT_GE(files->queries.size(), 5u);
  EXPECT_LE(files->queries.size(), 6u);
}

TEST_F(RecorderTest, AnAppendFailureOfAFailedWriterGivesOnlyItsNotice) {
  frameAt(100.0);
  // Both faults are set together, so a failed append and a failed writer status could each raise a
  // notice; one is expected.
  dispatcher->at(102.0, nullptr, [this] {
    writer().failAppends = true;
    writer().fail(ErrorInfo{"AVFoundationErrorDomain", -11800, "写入失败：磁盘已满。"});
  });
  ASSERT_EQ(run(), nullptr);
  EXPECT_EQ(briefsOf("notice"), std::vector<std::string>{"notice:写入失败：磁盘已满。"});
  // Frames were written and the file exists: the host can keep it.
  EXPECT_EQ(last(), (Event{{"type", "error"}, {"message", "写入失败：磁盘已满。"}, {"partialPath", config.outputPath}}));
  // Cancelling would discard the file, and a failed writer cannot be finished, so neither may be
  // called.
  EXPECT_EQ(writer().cancelCalls, 0);
  EXPECT_EQ(writer().finishCalls, 0);
}

TEST_F(RecorderTest, AnAppendFailureWithoutAWriterErrorUsesTheFallbackText) {
  frameAt(100.0);
  // Appends fail while the writer's status stays as it was, so no platform text is available.
  dispatcher->at(102.0, nullptr, [this] { writer().failAppends = true; });
  ASSERT_EQ(run(), nullptr);
  EXPECT_EQ(briefsOf("notice"), std::vector<std::string>{"notice:视频写入失败，正在保留已有录制。"});
  // The writer still writes, so the file is finished with what was appended.
  EXPECT_EQ(last().at("type"), "finished");
  EXPECT_EQ(last().at("duration").get<double>(), double(writer().frames.size()) / 30);
  // Slots 0 to 59 were written before 102.0 and slot 60 is refused, so the duration is 60/30 = 2
  // s.
  EXPECT_EQ(writer().frames.size(), 60u);
}

TEST_F(RecorderTest, AWriterThatFailsOnItsOwnStopsTheRecording) {
  frameAt(100.0);
  // It fails while its input is not ready, so no append notices it first.
  dispatcher->at(102.0, nullptr, [this] {
    writer().videoInput->ready = false;
    // Without an error from the writer, the recorder falls back to its own text.
    writer().fail(std::nullopt);
  });
  ASSERT_EQ(run(), nullptr);
  EXPECT_EQ(briefsOf("notice"), std::vector<std::string>{"notice:视频编码失败。"});
  EXPECT_EQ(brief(last()), "error:视频编码失败。");
  EXPECT_TRUE(last().contains("partialPath"));
}

TEST_F(RecorderTest, AMovieThatCannotBeFinishedIsKeptWhenItPlaysAndRemovedWhenNot) {
  struct Case {
    const char* name;
    bool failWhileRecording;  // else finishing fails
    double playable;
  };
  // All four combinations of where the failure occurs and whether the file plays. `playable` is
  // the number of playable seconds the fake gives the unfinished file.
  for (const auto& c : std::vector<Case>{{"finish fails, nothing plays", false, 0},
                                         {"finish fails, fragments play", false, 5.0},
                                         {"writing fails, nothing plays", true, 0},
                                         {"writing fails, fragments play", true, 5.0}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    writers->configure = [c](fakes::FakeMovieWriter& w) {
      w.finishFails = !c.failWhileRecording;
      w.playable = c.playable;
    };
    frameAt(100.0);
    if (c.failWhileRecording)
      dispatcher->at(106.0, nullptr, [this] { writer().fail(ErrorInfo{"AVFoundationErrorDomain", -11800, "磁盘已满。"}); });
    else
      commandAt(106.0, "stop");
    ASSERT_EQ(run(), nullptr);
    Event expected{{"type", "error"}, {"message", c.failWhileRecording ? "磁盘已满。" : "录制文件封装失败。"}};
    // The path is offered exactly when something plays, and the check on the file below must
    // agree: a host is not pointed at a removed file, and no unplayable one stays behind.
    if (c.playable > 0) expected["partialPath"] = config.outputPath;
    EXPECT_EQ(last(), expected);
    EXPECT_EQ(fs::exists(config.outputPath), c.playable > 0);
  }
}

// ---------------------------------------------------------------------------
// Control and stopping

TEST_F(RecorderTest, StopBeforeAnyFrameCancelsTheWriter) {
  commandAt(100.0, "stop");
  ASSERT_EQ(run(), nullptr);
  EXPECT_EQ(briefs(), concat(kStartStages, {"stage:stop-start", "stage:stream-stopped",
                                            std::string("error:") + kNothingRecorded}));
  EXPECT_FALSE(last().contains("partialPath"));
  EXPECT_EQ(writer().cancelCalls, 1);
  // Cancelling also leaves no empty movie at the output path.
  EXPECT_FALSE(fs::exists(config.outputPath));
}

TEST_F(RecorderTest, PauseAndResumeAreCountedOnce) {
  frameAt(100.0);
  commandAt(101.0, "resume");  // without a pause: nothing
  commandAt(102.0, "pause");
  // A second pause must not restart the pause at 102.5; the length is measured from 102.0.
  commandAt(102.5, "pause");
  commandAt(103.0, "resume");
  commandAt(103.5, "resume");
  // Commands are case-sensitive, and an empty word is unknown like any other. Both give a notice
  // and leave the recording running.
  commandAt(104.0, "Pause");
  commandAt(104.5, "");
  commandAt(105.0, "stop");
  ASSERT_EQ(run(), nullptr);
  EXPECT_EQ(briefs(), concat(kStartStages, {"stage:first-frame", "started", "paused", "resumed",
                                            "notice:未知录制命令：Pause", "notice:未知录制命令：", "stage:stop-start",
                                            "stage:stream-stopped", "finished"}));
  // From the first pause at 102.0 to the first resume at 103.0.
  EXPECT_DOUBLE_EQ(recorder->pausedDuration(), 1.0);
}

TEST_F(RecorderTest, TwoStopRequestsGiveOneSequenceAndTheFirstReason) {
  // The host's stop comes first: no notice, and the low-disk request is ignored.
  frameAt(100.0);
  commandAt(102.0, "stop");
  // Due at the same moment as the host's stop but arriving after it, so its reason must be
  // dropped.
  onMediaQueueAt(102.0, [this] { recorder->scheduleStop(std::string(kDiskNearlyFull)); });
  ASSERT_EQ(run(), nullptr);
  EXPECT_EQ(briefsOf("stage:stop"), std::vector<std::string>{"stage:stop-start"});
  EXPECT_TRUE(briefsOf("notice").empty());
  EXPECT_EQ(last().at("type"), "finished");

  // The other way round, before any frame: the low-disk reason is the final message.
  SetUp();
  // Three requests in one piece of queue work: the first sets the reason, and the later ones
  // neither replace it nor start a second stop.
  onMediaQueueAt(100.0, [this] {
    recorder->scheduleStop(std::string(kDiskNearlyFull));
    recorder->command("stop");
    recorder->scheduleStop(std::string("其他原因"));
  });
  ASSERT_EQ(run(), nullptr);
  EXPECT_EQ(briefsOf("stage:stop"), std::vector<std::string>{"stage:stop-start"});
  EXPECT_EQ(briefsOf("notice"), (std::vector<std::string>{std::string("notice:") + kDiskNearlyFull}));
  // Nothing was recorded, yet the final error gives the reason for the stop and not the general
  // kNothingRecorded text.
  EXPECT_EQ(brief(last()), std::string("error:") + kDiskNearlyFull);
}

TEST_F(RecorderTest, CommandsAfterStopStartGiveNoEvents) {
  // Finishing lasts from about 101 to 103, so the commands at 101.5 arrive while the recorder is
  // still busy with the stop.
  writers->configure = [](fakes::FakeMovieWriter& w) { w.finishDelay = 2.0; };
  frameAt(100.0);
  commandAt(101.0, "stop");
  // Even the unknown word must give no notice here, though it would during recording.
  for (const char* word : {"pause", "resume", "stop", "bogus"}) commandAt(101.5, word);
  ASSERT_EQ(run(), nullptr);
  EXPECT_EQ(briefs(), concat(kStartStages, {"stage:first-frame", "started", "stage:stop-start",
                                            "stage:stream-stopped", "finished"}));
  EXPECT_EQ(writer().finishCalls, 1);
}

TEST_F(RecorderTest, AStreamThatWillNotStopStillReportsStreamStopped) {
  // The error from stopping is swallowed: it produces no notice, and the movie is still finished.
  screen->onStream = [](fakes::FakeCaptureStream& s) { s.stopError = ErrorInfo{"SCStreamErrorDomain", -3808, "x"}; };
  frameAt(100.0);
  commandAt(101.0, "stop");
  ASSERT_EQ(run(), nullptr);
  EXPECT_EQ(briefsOf("stage:stream-stopped").size(), 1u);
  EXPECT_EQ(last().at("type"), "finished");
}

// ---------------------------------------------------------------------------
// Standard input

TEST(ControlCommand, TakesJsonObjectsWithAStringCommandOnly) {
  // The word is returned exactly as written, without trimming or change of case. Whether it is a
  // known command is decided later, in Recorder::command().
  EXPECT_EQ(controlCommand(R"({"command": "stop"})"), "stop");
  EXPECT_EQ(controlCommand(R"({"command":"pause","id":3})"), "pause");
  EXPECT_EQ(controlCommand(R"(  {"command":"Pause"}  )"), "Pause");
  EXPECT_EQ(controlCommand(R"({"command":" stop"})"), " stop");
  // Rejected are bare words, values that are not strings, other JSON types, a key in different
  // case, text after the object, and a byte that is not valid UTF-8.
  for (const char* line : {"stop", "", R"({"command": 1})", R"({"command": null})", R"(["stop"])", R"("stop")",
                           R"({"Command":"stop"})", R"({"command":"stop"} x)", "{\"command\":\"\xff\"}"})
    EXPECT_EQ(controlCommand(line), std::nullopt) << line;
}

TEST_F(RecorderTest, TheReaderStopsAtStopAndIgnoresWhatIsNotACommand) {
  // The first line is a bare word and not JSON, so it does not stop the recording. The fourth
  // does, and the pause after it must stay unread.
  lines = std::vector<std::string>{"stop", R"({"command": 1})", R"({"command":"bogus"})", R"({"command":"stop"})",
                                   R"({"command":"pause"})"};
  ASSERT_EQ(run(), nullptr);
  // "bogus" is well-formed and reaches the recorder, which gives a notice; the first two lines are
  // dropped silently.
  EXPECT_EQ(briefs(), concat(kStartStages, {"notice:未知录制命令：bogus", "stage:stop-start", "stage:stream-stopped",
                                            std::string("error:") + kNothingRecorded}));
  EXPECT_EQ(*lineReads, 4) << "nothing is read after the stop line";
}

TEST_F(RecorderTest, TheEndOfInputStops) {
  lines = std::vector<std::string>{R"({"command":"pause"})"};
  ASSERT_EQ(run(), nullptr);
  // The end of input acts like a stop, even while paused, and no "resumed" is reported on the way.
  EXPECT_EQ(briefs(), concat(kStartStages, {"paused", "stage:stop-start", "stage:stream-stopped",
                                            std::string("error:") + kNothingRecorded}));
  // One read for the line and one that finds the end.
  EXPECT_EQ(*lineReads, 2);
}

// ---------------------------------------------------------------------------
// A stream that stops by itself

TEST_F(RecorderTest, AStreamLostWhileRecordingStopsAndKeepsTheMovie) {
  frameAt(100.0);
  dispatcher->at(102.0, nullptr, [this] { stream().stopByItself(ErrorInfo{"X11Capture", 1, "显示器已断开。"}); });
  ASSERT_EQ(run(), nullptr);
  // During recording the platform's text is put behind a fixed introduction.
  EXPECT_EQ(briefsOf("notice"), std::vector<std::string>{"notice:屏幕捕捉已停止：显示器已断开。"});
  EXPECT_EQ(stream().stopCalls, 0) << "a stopped stream is not stopped again";
  EXPECT_EQ(last().at("type"), "finished");
}

TEST_F(RecorderTest, AUserEndingTheSharingWhileRecordingKeepsTheMovie) {
  frameAt(100.0);
  dispatcher->at(102.0, nullptr, [this] {
    // Domain and code together mark this as the user's own choice, so the platform's text gives
    // way to a message of the recorder's.
    stream().stopByItself(ErrorInfo{kStreamErrorDomain, kStreamErrorUserStopped, "用户停止了共享。"});
  });
  ASSERT_EQ(run(), nullptr);
  EXPECT_EQ(briefsOf("notice"), std::vector<std::string>{"notice:已停止屏幕共享，正在保留已有录像。"});
  EXPECT_EQ(last().at("type"), "finished");
}

TEST_F(RecorderTest, AStreamLostDuringStartUpStopsOnceTheLoopIsInstalled) {
  struct Case {
    ErrorInfo error;
    std::string message;
  };
  // Before anything is recorded, the user's stop asks for a new recording instead of promising to
  // keep one, and other errors are shown as they are, without the introduction used during
  // recording.
  for (const auto& c : std::vector<Case>{
           {{kStreamErrorDomain, kStreamErrorUserStopped, "用户停止了共享。"}, "已停止屏幕共享，请重新开始录制。"},
           {{"X11Capture", 2, "X 连接已断开。"}, "X 连接已断开。"}}) {
    SetUp();
    screen->onStream = [this, c](fakes::FakeCaptureStream& s) {
      // The stream fails, then its start completes: both before the loop is installed.
      s.holdStart = true;
      // The start is held, so the loss is reported while the recorder still waits for the stream
      // to begin.
      s.stopByItself(c.error);
      dispatcher->at(dispatcher->now(), nullptr, [this] { stream().completeStart(); });
    };
    ASSERT_EQ(run(), nullptr);
    // Start-up runs through all its stages before the notice: the loss is remembered and acted on
    // once the loop can carry out a stop.
    EXPECT_EQ(briefs(), concat(kStartStages, {"notice:" + c.message, "stage:stop-start", "stage:stream-stopped",
                                              "error:" + c.message}));
  }
}

}  // namespace
