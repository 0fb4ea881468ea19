/*
 * Drives a scroll capture through scripted input lines and scripted frames, both placed on one
 * virtual clock, and checks the events and pictures that come out. A test fills in the lines and
 * schedules the stream's deliveries first, then calls run, which returns when a stop line or the
 * end of input is reached. Because reading a line waits in virtual time, frames due earlier are
 * delivered before the line is handled, and the order of events is exact.
 */
#include <gtest/gtest.h>

#include <deque>

#include "Scroll/ScrollCapture.h"
#include "fakes/FakePngWriter.h"
#include "fakes/FakeScreenCapture.h"
#include "fakes/LineInput.h"
#include "fakes/VirtualDispatcher.h"

using namespace clipvane;
using namespace clipvane::platform;
using fakes::makeFrame;

namespace {

// One line of input and the virtual second at which it reaches the reader.
struct Line {
  double at;
  std::string text;
};

// Holds everything for one capture. The callbacks given to the capture keep a pointer to the rig,
// so a rig must stay where it was built and outlive the run. The capture is declared after the
// clock, screen and writer because its initializer copies them.
struct Rig {
  std::shared_ptr<fakes::VirtualDispatcher> d = std::make_shared<fakes::VirtualDispatcher>();
  std::shared_ptr<fakes::FakeScreenCapture> screen = std::make_shared<fakes::FakeScreenCapture>(d);
  std::shared_ptr<fakes::FakePngWriter> png = std::make_shared<fakes::FakePngWriter>();
  std::deque<Line> lines;
  // When the lines have run out, the reader waits until this moment and then gets no value, which
  // stands for a closed pipe. A run that ends at 100 was therefore not ended by a line.
  double endOfInput = 100;
  int linesRead = 0;
  std::vector<std::pair<double, Event>> events;
  StreamConfiguration configuration = [] {
    StreamConfiguration c;
    c.sourceRect = Rect{10, 20, 300, 400};
    c.width = 30;
    c.height = 40;
    c.queueDepth = 3;
    c.minimumFrameInterval = FrameInterval{1, 12};
    return c;
  }();

  // Blocks the reader in virtual time until the line's moment, like a real pipe.
  std::optional<std::string> nextLine() {
    // Only the front line is looked at, so tests list their lines in order of time.
    double t = lines.empty() ? endOfInput : lines.front().at;
    Signal arrived;
    // The callback refers to a local signal; waiting for it right after keeps the signal alive
    // until the callback has run.
    d->at(t, nullptr, [&] { arrived.notify(); });
    d->wait(arrived);
    if (lines.empty()) return std::nullopt;
    ++linesRead;
    std::string text = lines.front().text;
    lines.pop_front();
    return text;
  }

  std::shared_ptr<ScrollCapture> capture = std::make_shared<ScrollCapture>(
      "/tmp/scroll/out.png", [this](const Event& e) { events.emplace_back(d->now(), e); },
      ScrollCapture::Services{d, screen, png, [this] {
        return std::make_unique<fakes::LineInput>([this] { return nextLine(); });
      }});

  fakes::FakeCaptureStream& stream() { return *screen->streams.back(); }
  // Looks the stream up when the moment comes, not when the work is scheduled: before run there is
  // no stream yet and stream() would read from an empty list.
  void at(double t, std::function<void(fakes::FakeCaptureStream&)> work) {
    d->at(t, nullptr, [this, work] { work(stream()); });
  }
  void run() { capture->run(ContentFilter{}, configuration); }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& [t, e] : events) out.push_back(e["type"].get<std::string>());
    return out;
  }
};

Event error(const std::string& message) { return Event{{"type", "error"}, {"message", message}}; }

}  // namespace

TEST(ScrollCapture, SamplesWriteTheNewestCompleteFrameAndReadyComesOnceBeforeTheFirstFrame) {
  Rig rig;
  // The sample at 1 comes before any frame and gets an error; the ready event follows only with
  // the complete frame at 2. The idle and blank frames carry the marks 99, 98 and 97, so a picture
  // taken from one of them would show in the values compared below.
  rig.lines = {{1, "sample"}, {3, "sample"}, {5, "sample"}, {6, "sample"}, {8, "sample"}, {9, "stop"}};
  rig.at(2, [](auto& s) { s.deliver(makeFrame(30, 40, FrameStatus::Complete, 1)); });
  rig.at(4, [](auto& s) {
    s.deliver(makeFrame(30, 40, FrameStatus::Idle, 99));
    s.deliver(makeFrame(30, 40, FrameStatus::Complete, 2));
    s.deliver(makeFrame(30, 40, FrameStatus::Blank, 98));
  });
  rig.at(7, [](auto& s) {
    s.deliver(makeFrame(30, 40, FrameStatus::Idle, 97));
    s.deliver(makeFrame(30, 40, FrameStatus::Complete, 3));
  });
  rig.run();

  EXPECT_EQ(rig.types(), (std::vector<std::string>{"error", "ready", "frame", "frame", "frame", "frame"}));
  EXPECT_EQ(rig.events[0].second, error("尚未取得画面，请重试。"));
  EXPECT_EQ(rig.events[2].second, (Event{{"type", "frame"}, {"width", 30}, {"height", 40}}));
  // The frames at 2, 4, 4 (no new frame in between: the same picture twice), then 7.
  ASSERT_EQ(rig.png->written.size(), 4u);
  std::vector<int> blues;
  // The first byte of a picture carries the mark given to makeFrame, which tells the frames apart.
  for (const auto& b : rig.png->written) blues.push_back(b.pixels[0]);
  EXPECT_EQ(blues, (std::vector<int>{1, 2, 2, 3}));
  EXPECT_EQ(rig.png->written[1].pixels, rig.png->written[2].pixels);
  for (const auto& p : rig.png->paths) EXPECT_EQ(p, "/tmp/scroll/out.png");
  // Ended by "stop": the stream was stopped once, at that moment.
  EXPECT_EQ(rig.stream().stopCalls, 1);
  EXPECT_DOUBLE_EQ(rig.d->now(), 9.0);
}

TEST(ScrollCapture, OnlyExactControlLinesCount) {
  struct Case {
    std::string line;
    bool samples;
  };
  // One trailing carriage return is dropped, as from a line ending in CR LF. "sample\r\r" still
  // ends in one after that and does not match, and neither case nor spaces are forgiven.
  std::vector<Case> cases = {
      {"sample", true},   {"sample\r", true},   {"Sample", false}, {" sample", false}, {"sample ", false},
      {"SAMPLE", false},  {"", false},          {"\r", false},     {"sample\r\r", false},
      {"samples", false}, {"stop sample", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("line \"" + c.line + "\"");
    Rig rig;
    // The frame is there before the line arrives; without it a valid sample would write nothing
    // either, and the two kinds of line would look alike.
    rig.at(0.5, [](auto& s) { s.deliver(makeFrame(30, 40)); });
    rig.lines = {{1, c.line}};
    rig.run();
    EXPECT_EQ(rig.png->written.size(), c.samples ? 1u : 0u);
    // Reaching the end of input shows that the line did not stop the capture, which matters for
    // "stop sample".
    EXPECT_DOUBLE_EQ(rig.d->now(), rig.endOfInput);
  }
}

TEST(ScrollCapture, StopAndTheEndOfInputEndTheCapture) {
  for (std::string stop : {"stop", "stop\r"}) {
    SCOPED_TRACE(stop);
    Rig rig;
    rig.lines = {{1, stop}, {2, "sample"}};
    rig.run();
    // The sample at 2 stays unread: after a stop, no further line is taken from the input.
    EXPECT_EQ(rig.linesRead, 1);
    EXPECT_DOUBLE_EQ(rig.d->now(), 1.0);
    EXPECT_EQ(rig.stream().stopCalls, 1);
  }
  {
    SCOPED_TRACE("end of input");
    Rig rig;
    rig.at(0.5, [](auto& s) { s.deliver(makeFrame(30, 40)); });
    rig.lines = {{1, "sample"}};
    rig.endOfInput = 4;
    rig.run();
    EXPECT_EQ(rig.types(), (std::vector<std::string>{"ready", "frame"}));
    EXPECT_DOUBLE_EQ(rig.d->now(), 4.0);
    EXPECT_EQ(rig.stream().stopCalls, 1);
    EXPECT_FALSE(rig.stream().running);
  }
}

TEST(ScrollCapture, AStreamThatStopsByItselfIsReportedOnceAndSamplesStillWriteTheLastFrame) {
  Rig rig;
  ErrorInfo gone{"ClipvaneX11", 3, "显示器已断开。"};
  rig.at(1, [](auto& s) { s.deliver(makeFrame(30, 40, FrameStatus::Complete, 8)); });
  // The stream reports its end twice, but only one error event may follow. The frame received at 1
  // is kept, so both later samples still write mark 8.
  rig.at(2, [&](auto& s) {
    s.stopByItself(gone);
    s.stopByItself(gone);
  });
  rig.lines = {{3, "sample"}, {4, "sample"}, {5, "stop"}};
  rig.run();
  EXPECT_EQ(rig.types(), (std::vector<std::string>{"ready", "error", "frame", "frame"}));
  EXPECT_EQ(rig.events[1].second, error("显示器已断开。"));
  EXPECT_FALSE(rig.events[1].second.contains("code"));
  ASSERT_EQ(rig.png->written.size(), 2u);
  EXPECT_EQ(rig.png->written[1].pixels[0], 8);
}

TEST(ScrollCapture, WritingFailuresAreReportedAndTheCaptureGoesOn) {
  struct Case {
    PngWriteStatus status;
    const char* message;
  };
  for (auto c : {Case{PngWriteStatus::CannotCreate, "无法创建滚动截图临时文件"},
                 Case{PngWriteStatus::CannotFinalize, "写入滚动截图失败"}}) {
    SCOPED_TRACE(c.message);
    Rig rig;
    rig.png->status = c.status;
    rig.at(0.5, [](auto& s) { s.deliver(makeFrame(30, 40)); });
    // The writer recovers between the samples at 1 and 2, so the second one succeeds only if the
    // first failure left the capture running.
    rig.d->at(1.5, nullptr, [&] { rig.png->status = PngWriteStatus::Written; });
    rig.lines = {{1, "sample"}, {2, "sample"}};
    rig.run();
    EXPECT_EQ(rig.types(), (std::vector<std::string>{"ready", "error", "frame"}));
    EXPECT_EQ(rig.events[1].second, error(c.message));
  }
}

TEST(ScrollCapture, FailuresToSetUpOrStartTheStreamAreThrownAndAFailedStopIsIgnored) {
  for (bool atStart : {false, true}) {
    SCOPED_TRACE(atStart ? "start fails" : "adding the output fails");
    Rig rig;
    // Different codes for the two failures show that the error thrown is the one that was set, not
    // merely some platform error.
    ErrorInfo failure{"Fake", atStart ? 11 : 10, "failed"};
    rig.screen->onMakeStream = [&](fakes::FakeCaptureStream& s) {
      (atStart ? s.startError : s.addOutputError) = failure;
    };
    try {
      rig.run();
      ADD_FAILURE() << "run returned";
    } catch (const PlatformError& e) {
      EXPECT_EQ(e.info().code, failure.code);
      EXPECT_EQ(e.info().description, "failed");
    }
    // When the output cannot be added, the stream must not be started at all.
    EXPECT_EQ(rig.stream().startCalls, atStart ? 1 : 0);
    EXPECT_EQ(rig.linesRead, 0);
  }
  {
    SCOPED_TRACE("stopping fails at the end");
    Rig rig;
    rig.screen->onMakeStream = [](fakes::FakeCaptureStream& s) { s.stopError = ErrorInfo{"Fake", 1, "stop"}; };
    rig.lines = {{1, "stop"}};
    rig.run();
    // The capture was already ending, so a failed stop neither throws nor sends an error event.
    EXPECT_TRUE(rig.events.empty());
    // The stream got the configuration unchanged.
    EXPECT_EQ(rig.stream().configuration.sourceRect, (Rect{10, 20, 300, 400}));
    EXPECT_EQ(rig.stream().configuration.minimumFrameInterval->timescale, 12);
  }
}
