#pragma once
// A recorder in virtual time for the tests of its sound track and of stream
// interruptions: a fake screen whose streams the test scripts as the recorder makes
// them, a fake movie writer, scripted free space and scripted microphones. Start-up
// happens at host time 95.0; a first frame at 100.0 comes well before the watchdog.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Protocol/Errors.h"
#include "Recorder/Recorder.h"
#include "fakes/FakeFileSystem.h"
#include "fakes/FakeMicrophone.h"
#include "fakes/FakeMovieWriter.h"
#include "fakes/FakeScreenCapture.h"
#include "fakes/VirtualDispatcher.h"

namespace clipvane::testing {

class ScriptedStreams : public fakes::FakeScreenCapture {
 public:
  using FakeScreenCapture::FakeScreenCapture;
  std::shared_ptr<platform::CaptureStream> makeStream(const platform::ContentFilter& filter,
                                                      const platform::StreamConfiguration& configuration,
                                                      std::weak_ptr<platform::StreamDelegate> delegate) override {
    auto s = FakeScreenCapture::makeStream(filter, configuration, std::move(delegate));
    if (onStream) onStream(*streams.back(), streams.size());
    return s;
  }
  // Called with each new stream and how many there are now (1 for the first).
  std::function<void(fakes::FakeCaptureStream&, std::size_t)> onStream;
};

// "stage:first-frame", "notice:<text>", "error:<text>", "paused", ...
inline std::string brief(const Event& e) {
  std::string type = e.at("type");
  if (type == "recording-stage") return "stage:" + e.at("stage").get<std::string>();
  if (type == "notice" || type == "error") return type + ":" + e.at("message").get<std::string>();
  return type;
}

class RecorderHarness : public ::testing::Test {
 public:
  void SetUp() override {
    events.clear();
    eventTimes.clear();
    recorder.reset();
    onEvent = nullptr;
    char pattern[] = "/tmp/clipvane-recorder-XXXXXX";
    folder = mkdtemp(pattern);
    dispatcher = std::make_shared<fakes::VirtualDispatcher>(95.0);
    screen = std::make_shared<ScriptedStreams>(dispatcher);
    screen->addDisplay(7, platform::Rect{0, 0, 1280, 720});
    files = std::make_shared<fakes::FakeFileSystem>();
    writers = std::make_shared<fakes::FakeMovieWriterFactory>(dispatcher);
    microphones = std::make_shared<fakes::FakeMicrophoneCapture>(dispatcher);
    microphones->addDevice("mic-1", "Desk microphone");
    microphones->addDevice("mic-2", "Headset");
    platform.dispatcher = dispatcher;
    platform.screen = screen;
    platform.fileSystem = files;
    platform.movieWriters = writers;
    platform.microphones = microphones;
    config.displayId = 7;
    config.region = Region{0, 0, 1280, 720};
    config.outputWidth = 64;
    config.outputHeight = 36;
    config.outputPath = folder + "/take.mp4";
    config.microphone = "none";
    config.excludePid = 4242;
    config.fps = 30;
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  // The real display resolution, over the scripted screen.
  DisplayResolver resolver() { return displayResolver(platform); }

  // Runs the recording to its end; the error it threw, if any. Control lines come
  // from commandAt(); standard input never ends by itself.
  std::exception_ptr run() {
    RecorderServices services{platform, resolver(), [] { return std::unique_ptr<platform::InputStream>(); },
                              [this](const Event& e) {
                                events.push_back(e);
                                eventTimes.push_back(dispatcher->now());
                                if (onEvent) onEvent(e);
                              }};
    recorder = std::make_shared<Recorder>(config, services);
    try {
      recorder->run();
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }
  std::string failure(std::exception_ptr e) { return e ? describeError(e).description : "(none)"; }

  fakes::FakeCaptureStream& stream(std::size_t index) { return *screen->streams.at(index); }
  fakes::FakeMovieWriter& writer() { return *writers->writers.back(); }
  fakes::FakeCaptureSession& session() { return *microphones->sessions.back(); }

  // Complete frames from the newest stream, every 1/30 s from `from` to `until`.
  void framesBetween(double from, double until, std::uint8_t blue = 0) {
    for (double t = from; t <= until + 1e-9; t += 1.0 / 30) frameAt(t, blue);
  }
  void frameAt(double t, std::uint8_t blue = 0) {
    dispatcher->at(t, nullptr, [this, blue] {
      screen->streams.back()->deliver(fakes::makeFrame(int(config.outputWidth), int(config.outputHeight),
                                                       platform::FrameStatus::Complete, blue));
    });
  }
  void commandAt(double t, std::string word) {
    dispatcher->at(t, nullptr, [this, word] { recorder->command(word); });
  }
  void stopByItselfAt(double t, platform::ErrorInfo error, std::size_t index = 0) {
    dispatcher->at(t, nullptr, [this, error, index] { stream(index).stopByItself(error); });
  }

  std::vector<std::string> briefs() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(brief(e));
    return out;
  }
  std::vector<std::string> briefsOf(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& s : briefs())
      if (s.rfind(prefix, 0) == 0) out.push_back(s);
    return out;
  }
  int count(const std::string& b) const {
    int n = 0;
    for (const auto& s : briefs()) n += s == b;
    return n;
  }
  // Host time of the first event described as `b`, or -1.
  double timeOf(const std::string& b) const {
    for (std::size_t i = 0; i < events.size(); ++i)
      if (brief(events[i]) == b) return eventTimes[i];
    return -1;
  }

  std::string folder;
  std::shared_ptr<fakes::VirtualDispatcher> dispatcher;
  std::shared_ptr<ScriptedStreams> screen;
  std::shared_ptr<fakes::FakeFileSystem> files;
  std::shared_ptr<fakes::FakeMovieWriterFactory> writers;
  std::shared_ptr<fakes::FakeMicrophoneCapture> microphones;
  platform::Platform platform;
  RecordingConfig config;
  std::shared_ptr<Recorder> recorder;
  std::vector<Event> events;
  std::vector<double> eventTimes;
  // Called with every event as it is emitted, on the emitting context.
  std::function<void(const Event&)> onEvent;
};

}  // namespace clipvane::testing
