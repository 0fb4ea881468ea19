/*
 * Runs a blocking one-frame capture from a screen stream on virtual time and checks which frame
 * becomes the picture, which errors come back and how the stream is shut down. Work is queued on
 * the virtual dispatcher before capture is called, because capture holds its caller and moves the
 * clock while it waits. The queued work then acts on the newest fake stream, delivering frames or
 * stopping it. Afterwards the tests read the clock and the stream's counters, which show when the
 * wait ended and whether stop and remove were called. The last test takes the same path through
 * screenshot().
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "Capture/Screenshot.h"
#include "Capture/StreamScreenshot.h"
#include "fakes/FakePngWriter.h"
#include "fakes/FakeScreenCapture.h"
#include "fakes/VirtualDispatcher.h"

using namespace clipvane;
using namespace clipvane::platform;
using fakes::makeFrame;

namespace {

// Members are initialised in the order they are declared, so the dispatcher has to come before the
// screen and the capture that are built on it.
struct Rig {
  std::shared_ptr<fakes::VirtualDispatcher> d = std::make_shared<fakes::VirtualDispatcher>();
  std::shared_ptr<fakes::FakeScreenCapture> screen = std::make_shared<fakes::FakeScreenCapture>(d);
  std::shared_ptr<StreamScreenshot> shot = StreamScreenshot::make(d, screen);
  ContentFilter filter{Display{7, Rect{0, 0, 64, 48}}, {}, {}, Rect{0, 0, 64, 48}, 1};
  StreamConfiguration configuration = [] {
    StreamConfiguration c;
    c.width = 64;
    c.height = 48;
    c.queueDepth = 1;
    c.minimumFrameInterval = FrameInterval{1, 30};
    return c;
  }();

  // Valid once capture has made a stream: back() on the empty list before that is undefined
  // behaviour.
  fakes::FakeCaptureStream& stream() { return *screen->streams.back(); }
  // Work at virtual time t, on the stream the capture made by then.
  void at(double t, std::function<void(fakes::FakeCaptureStream&)> work) {
    // stream() is looked up when the work runs, since there is no stream yet when it is queued.
    // The lambda holds `this`, so the Rig must outlive the queued work.
    d->at(t, nullptr, [this, work] { work(stream()); });
  }
  // The capture's error, or a failure of the test when it returned a picture.
  ErrorInfo captureError() {
    try {
      shot->capture(filter, configuration);
    } catch (const PlatformError& e) {
      return e.info();
    }
    // ADD_FAILURE records the failure and goes on; ASSERT macros return without a value and would
    // not compile in this function.
    ADD_FAILURE() << "capture returned a picture";
    return {};
  }
};

// Starts from a valid, complete frame with an image, so the attachments are the sole reason to
// pass it over.
SampleBuffer withStatus(std::optional<std::vector<FrameAttachment>> attachments) {
  SampleBuffer s = makeFrame(64, 48, FrameStatus::Complete, 200);
  s.attachments = std::move(attachments);
  return s;
}

}  // namespace

TEST(StreamScreenshot, SkipsEveryFrameThatIsNotACompleteScreenFrameAndTakesTheFirstCompleteOne) {
  Rig rig;
  SampleBuffer invalid = makeFrame(64, 48, FrameStatus::Complete, 200);
  invalid.valid = false;
  SampleBuffer noImage = makeFrame(64, 48, FrameStatus::Complete, 200);
  noImage.imageBuffer = nullptr;
  // Three frames with another status, three whose attachments yield no status, one marked invalid
  // and one without an image. All are filled with 200, so taking one by mistake shows up in
  // pixels[0], where 1 is expected.
  std::vector<SampleBuffer> skipped = {
      makeFrame(64, 48, FrameStatus::Idle, 200),
      makeFrame(64, 48, FrameStatus::Blank, 200),
      makeFrame(64, 48, FrameStatus::Started, 200),
      withStatus(std::nullopt),
      withStatus(std::vector<FrameAttachment>{}),
      withStatus(std::vector<FrameAttachment>{FrameAttachment{std::nullopt}}),
      invalid,
      noImage,
  };
  rig.at(0.5, [&](auto& s) {
    for (const auto& frame : skipped) s.deliver(frame);
    // Complete and readable, but delivered as audio: the output type has to be checked as well as
    // the frame.
    s.deliver(makeFrame(64, 48, FrameStatus::Complete, 200), StreamOutputType::Audio);
  });
  rig.at(1.0, [](auto& s) {
    s.deliver(makeFrame(64, 48, FrameStatus::Complete, 1, 2, 3));
    // Arrives in the same callback as the frame that wins; a capture that kept the last frame
    // would return 9, 9, 9.
    s.deliver(makeFrame(64, 48, FrameStatus::Complete, 9, 9, 9));
  });
  Bitmap picture = rig.shot->capture(rig.filter, rig.configuration);
  // The wait outlasted the batch at 0.5 and ended with the first complete frame, well before the 8
  // second watchdog.
  EXPECT_DOUBLE_EQ(rig.d->now(), 1.0);
  ASSERT_EQ(picture.width, 64);
  ASSERT_EQ(picture.height, 48);
  EXPECT_EQ(picture.layout, PixelLayout::BGRA);
  EXPECT_EQ(picture.pixels[0], 1);
  EXPECT_EQ(picture.pixels[1], 2);
  EXPECT_EQ(picture.pixels[2], 3);
  EXPECT_EQ(rig.stream().stopCalls, 1);
  EXPECT_EQ(rig.stream().removeCalls, 1);
  EXPECT_FALSE(rig.stream().hasOutput());
  // The stream got exactly the configuration it was given.
  EXPECT_EQ(rig.stream().configuration.queueDepth, 1);
  EXPECT_EQ(rig.stream().configuration.minimumFrameInterval->timescale, 30);
}

TEST(StreamScreenshot, PictureHasTheDeliveredFramesSizeAndPaddedRowsAreDropped) {
  Rig rig;
  rig.at(0.1, [](auto& s) {
    auto bitmap = std::make_shared<Bitmap>(Bitmap::make(3, 2, PixelLayout::BGRA));
    // Three pixels take 12 bytes, so a stride of 16 leaves 4 over, and two rows need 32 bytes. Row
    // 1 starts at byte 16 here and at byte 12 in the packed picture, which is where 77 is
    // expected.
    bitmap->bytesPerRow = 16;  // 4 bytes of padding per row
    bitmap->pixels.assign(32, 0);
    bitmap->pixels[16] = 77;  // first pixel of row 1
    // Built at 1 × 1 and then given the 3 × 2 image, so the expected size can come from neither
    // this call nor the 64 × 48 configuration.
    SampleBuffer frame = makeFrame(1, 1);
    frame.imageBuffer = bitmap;
    s.deliver(frame);
  });
  Bitmap picture = rig.shot->capture(rig.filter, rig.configuration);
  EXPECT_EQ(picture.width, 3);
  EXPECT_EQ(picture.height, 2);
  EXPECT_EQ(picture.bytesPerRow, 12u);
  EXPECT_EQ(picture.pixels[12], 77);
}

TEST(StreamScreenshot, NoFrameAtAllTimesOutAfterEightSecondsAndStopsTheStream) {
  Rig rig;
  // Starting from 100 shows that the 8 seconds count from the capture and not from the clock's
  // zero: 100 + 8 = 108.
  rig.d->runUntil(100.0);
  ErrorInfo error = rig.captureError();
  EXPECT_EQ(error.domain, "VantrixScreenshot");
  EXPECT_EQ(error.code, 1);
  EXPECT_EQ(error.description, "截屏等待超时，请检查屏幕录制权限后重试。");
  EXPECT_DOUBLE_EQ(rig.d->now(), 108.0);
  EXPECT_EQ(rig.stream().startCalls, 1);
  EXPECT_EQ(rig.stream().stopCalls, 1);
  EXPECT_FALSE(rig.stream().running);
  EXPECT_EQ(rig.stream().removeCalls, 1);
}

TEST(StreamScreenshot, FramesAfterTheWatchdogAreIgnored) {
  Rig rig;
  // Queued behind the watchdog at the same instant, and later while the output
  // could not be removed.
  rig.d->at(1.0, nullptr, [&] {
    rig.stream().removeOutputError = ErrorInfo{"Fake", 5, "cannot remove"};
    // Queued from work at 1.0, when capture has already set its watchdog for 8.0, so the watchdog
    // runs first. Queued before capture, this frame would come first and become the picture.
    rig.d->at(8.0, nullptr, [&] { rig.stream().deliver(makeFrame(64, 48)); });
  });
  ErrorInfo error = rig.captureError();
  EXPECT_EQ(error.description, kStreamScreenshotTimeoutMessage);
  // The output is still attached because removing it failed, so this frame does reach the finished
  // capture. It must not cause a second stop.
  rig.stream().deliver(makeFrame(64, 48));
  rig.d->runUntilIdle();
  EXPECT_EQ(rig.stream().stopCalls, 1);
}

TEST(StreamScreenshot, AResultWhileTheStreamIsStillStartingStopsItOnceStarted) {
  Rig rig;
  // Start stays pending until completeStart(), yet the frame at 2.0 is delivered and ends the
  // capture.
  rig.screen->onMakeStream = [](fakes::FakeCaptureStream& s) { s.holdStart = true; };
  rig.at(2.0, [](auto& s) { s.deliver(makeFrame(64, 48, FrameStatus::Complete, 5)); });
  Bitmap picture = rig.shot->capture(rig.filter, rig.configuration);
  EXPECT_EQ(picture.pixels[0], 5);
  auto& stream = rig.stream();
  EXPECT_EQ(stream.stopCalls, 1);
  EXPECT_EQ(stream.removeCalls, 1);
  // The stop sent earlier came before the stream was running, so the late start leaves it running.
  // The second stop comes from queued work, which is why `running` is still true until the
  // dispatcher has been drained.
  stream.completeStart();
  EXPECT_TRUE(stream.running);
  rig.d->runUntilIdle();
  EXPECT_EQ(stream.stopCalls, 2);
  EXPECT_FALSE(stream.running);
}

TEST(StreamScreenshot, PlatformFailuresArePassedOnUnchanged) {
  ErrorInfo platformError{"SCStreamErrorDomain", -3801, "declined"};
  {
    SCOPED_TRACE("start fails: no watchdog fires later");
    Rig rig;
    rig.screen->onMakeStream = [&](fakes::FakeCaptureStream& s) { s.startError = platformError; };
    ErrorInfo error = rig.captureError();
    EXPECT_EQ(error.domain, platformError.domain);
    EXPECT_EQ(error.code, platformError.code);
    EXPECT_EQ(error.description, platformError.description);
    // A failed start has to end the wait at once instead of leaving it to the watchdog.
    EXPECT_LT(rig.d->now(), 1.0);
    rig.d->runUntilIdle();
    EXPECT_TRUE(rig.d->idle());
  }
  {
    SCOPED_TRACE("the stream stops by itself before a frame");
    Rig rig;
    rig.at(3.0, [&](auto& s) { s.stopByItself(platformError); });
    // A capture that missed the stop at 3.0 would take this frame and return a picture.
    rig.at(3.5, [](auto& s) { s.deliver(makeFrame(64, 48)); });
    EXPECT_EQ(rig.captureError().description, "declined");
    EXPECT_DOUBLE_EQ(rig.d->now(), 3.0);
  }
}

TEST(StreamScreenshot, AnOutputThatCannotBeAddedFailsAtOnceWithoutStarting) {
  Rig rig;
  rig.screen->onMakeStream = [](fakes::FakeCaptureStream& s) { s.addOutputError = ErrorInfo{"Fake", 2, "no output"}; };
  ErrorInfo error = rig.captureError();
  EXPECT_EQ(error.description, "no output");
  EXPECT_EQ(rig.stream().startCalls, 0);
  // Checked without draining the queue first: a watchdog set before the output was added would
  // still be waiting here.
  EXPECT_TRUE(rig.d->idle());
}

TEST(StreamScreenshot, UnreadableFrameFailsWithTheRenderMessage) {
  Rig rig;
  rig.at(0.2, [](auto& s) {
    SampleBuffer frame = makeFrame(64, 48);
    auto broken = std::make_shared<Bitmap>(Bitmap::make(64, 48, PixelLayout::BGRA));
    // 64 × 48 pixels at 4 bytes need 12,288 bytes. A complete frame that cannot be read ends the
    // capture with an error; it is not passed over like an idle one.
    broken->pixels.resize(100);  // fewer bytes than the size says
    frame.imageBuffer = broken;
    s.deliver(frame);
  });
  ErrorInfo error = rig.captureError();
  EXPECT_EQ(error.domain, "VantrixScreenshot");
  EXPECT_EQ(error.description, "无法读取截图画面，请重新截屏。");
}

TEST(StreamScreenshot, FailuresOfStoppingAndRemovingAfterwardsAreIgnored) {
  Rig rig;
  rig.screen->onMakeStream = [](fakes::FakeCaptureStream& s) {
    s.stopError = ErrorInfo{"Fake", 3, "stop"};
    s.removeOutputError = ErrorInfo{"Fake", 4, "remove"};
  };
  // The picture is already in hand when stopping and removing fail, so neither error may replace
  // it.
  rig.at(0.3, [](auto& s) { s.deliver(makeFrame(64, 48)); });
  EXPECT_EQ(rig.shot->capture(rig.filter, rig.configuration).width, 64);
}

TEST(StreamScreenshot, TheForcedStreamPathOfScreenshotsUsesItWithDepthOneAtThirtyFramesASecond) {
  auto d = std::make_shared<fakes::VirtualDispatcher>();
  auto screen = std::make_shared<fakes::FakeScreenCapture>(d);
  auto png = std::make_shared<fakes::FakePngWriter>();
  screen->addDisplay(7, Rect{0, 0, 1440, 900}, 2.0);
  Platform platform;
  platform.dispatcher = d;
  platform.screen = screen;
  platform.png = png;
  d->at(0.5, nullptr, [&] { screen->streams.back()->deliver(makeFrame(2880, 1800, FrameStatus::Complete, 42)); });
  std::vector<clipvane::Event> events;
  std::string out = testing::TempDir() + "clipvane-stream-shot/x.png";
  screenshot(platform, 7, out, 10, {}, true, [&](const clipvane::Event& e) { events.push_back(e); });
  // Zero one-shot captures and one stream show which path was taken.
  EXPECT_EQ(screen->captureCalls, 0);
  ASSERT_EQ(screen->streams.size(), 1u);
  const auto& c = screen->streams[0]->configuration;
  EXPECT_FALSE(c.sourceRect.has_value());
  // 1440 × 900 points at scale 2.0 make 2880 × 1800 pixels; the event's width is in pixels too.
  EXPECT_EQ(c.width, 2880);
  EXPECT_EQ(c.height, 1800);
  EXPECT_FALSE(c.showsCursor);
  EXPECT_EQ(c.queueDepth, 1);
  ASSERT_TRUE(c.minimumFrameInterval);
  EXPECT_EQ(c.minimumFrameInterval->value, 1);
  EXPECT_EQ(c.minimumFrameInterval->timescale, 30);
  EXPECT_EQ(screen->streams[0]->stopCalls, 1);
  ASSERT_EQ(png->written.size(), 1u);
  EXPECT_EQ(png->written[0].pixels[0], 42);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["width"], 2880);
  std::filesystem::remove_all(testing::TempDir() + "clipvane-stream-shot");
}
