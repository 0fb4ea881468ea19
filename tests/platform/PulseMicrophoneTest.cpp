// Microphone capture against the private sound server the test command starts
// (PULSE_SERVER points at it). module-sine-source plays the microphone; loading and
// unloading it is plugging and unplugging.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>
#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "Platform/Linux/Sound/PulseMicrophone.h"
#include "Platform/Linux/ThreadDispatcher.h"

using namespace clipvane::platform;

namespace {

// Runs a command through the shell and returns what it printed, with newlines and spaces at the
// end cut off, so that a module number from pactl can go straight into the next command. A pipe
// that can't be opened gives an empty string. The exit status is dropped; a caller who needs it
// has the shell echo it.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// pactl's own output is thrown away and the shell echoes its exit status, so the trimmed text is
// "0" when the server answered. The variable is tested first: without PULSE_SERVER, pactl would go
// to the user's ordinary sound server.
bool haveServer() { return std::getenv("PULSE_SERVER") != nullptr && run("pactl info >/dev/null 2>&1; echo $?") == "0"; }

// The sound server's own sine microphone, for as long as the object lives. It
// renders its sound in blocks of two seconds, so it arrives in bursts.
class SineSource {
 public:
  explicit SineSource(std::string name, int frequency = 440) : name_(std::move(name)), frequency_(frequency) { load(); }
  ~SineSource() { unload(); }
  void load() {
    // An empty module_ means unplugged. A second load() while the source is there does nothing, so
    // one object holds at most one module.
    if (!module_.empty()) return;
    // pactl prints the number of the loaded module, and unload() needs that number to take away
    // this source and no other.
    module_ = run("pactl load-module module-sine-source source_name=" + name_ + " frequency=" +
                  std::to_string(frequency_) + " source_properties=device.description=SineMic");
  }
  void unload() {
    // Lets a test unplug by hand: the destructor calls unload() again and finds nothing left to
    // do.
    if (module_.empty()) return;
    run("pactl unload-module " + module_);
    // Forgetting the number is what allows load() to plug the same name in again.
    module_.clear();
  }

 private:
  std::string name_;
  int frequency_;
  std::string module_;
};

// A microphone that delivers a sine as it is "recorded", 10 ms at a time, like a
// sound card: a pipe source fed at the pace of the clock.
class PacedSineSource {
 public:
  // The process id and the source name are both in the pipe's path, so two test runs at once, or
  // two sources in one run, don't share a pipe.
  PacedSineSource(std::string name, int frequency)
      : name_(std::move(name)), frequency_(frequency),
        fifo_("/tmp/clipvane-test-" + std::to_string(getpid()) + "-" + name_) {
    // Writing to a pipe whose reader has gone raises SIGPIPE, which would end the whole test
    // program. Ignored, it becomes an error from write() and the loop ends. The setting holds for
    // the process from here on.
    signal(SIGPIPE, SIG_IGN);
    module_ = run("pactl load-module module-pipe-source source_name=" + name_ + " file=" + fifo_ +
                  " format=s16le rate=48000 channels=1 source_properties=device.description=PacedSine");
    // Started after the module is loaded, because write() can open the pipe without blocking only
    // once something has it open for reading.
    writer_ = std::thread([this] { write(); });
  }
  ~PacedSineSource() {
    // The order matters: the flag ends the loop at its next turn, about 10 ms later, join() waits
    // for that, and then the module and its reading end go. A thread still joinable at destruction
    // would terminate the program.
    stop_ = true;
    writer_.join();
    run("pactl unload-module " + module_);
  }

 private:
  void write() {
    // Without a reader, a non-blocking open for writing fails at once instead of waiting. The
    // thread then just returns, and the destructor's join() can't hang on it.
    int fd = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return;
    auto start = std::chrono::steady_clock::now();
    // Frames produced so far. It sets both the phase of the sine and the time of the next chunk.
    std::int64_t n = 0;
    // 480 frames at 48000 a second are 10 ms.
    std::vector<std::int16_t> chunk(480);
    while (!stop_) {
      // The phase is taken from n + i, not from i alone, so the sine runs on smoothly from one
      // chunk to the next; a jump would disturb the zero crossings the test counts.
      for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = std::int16_t(8000 * std::sin(2 * M_PI * frequency_ * double(n + std::int64_t(i)) / 48000.0));
      // A full pipe gives EAGAIN: that chunk is dropped and time goes on, as with a sound card
      // nobody reads from. Other errors end the thread.
      if (::write(fd, chunk.data(), chunk.size() * 2) < 0 && errno != EAGAIN) break;
      n += std::int64_t(chunk.size());
      // The deadline is reckoned from the start, so late wake-ups don't add up. After three chunks
      // n is 1440 and the thread sleeps until 30000 microseconds past the start.
      std::this_thread::sleep_until(start + std::chrono::microseconds(n * 1000000 / 48000));
    }
    close(fd);
  }
  std::string name_;
  int frequency_;
  std::string fifo_;
  std::string module_;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

// A buffer with the clock's reading when it was handed over, to compare with the buffer's own time
// stamp.
struct Collected {
  double arrival;
  AudioSampleBuffer buffer;
};

// Receives buffers on the delivery queue while the test waits on its own thread; mutex_ guards the
// list between them.
class Collector : public AudioSampleDelegate {
 public:
  explicit Collector(Clock& clock) : clock_(clock) {}
  void captureOutputDidOutput(const AudioSampleBuffer& buffer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    buffers_.push_back(Collected{clock_.now(), buffer});
    cv_.notify_all();
  }
  // Waits until `seconds` of sound have come in since the last clear; false on time-out.
  bool waitForSeconds(double seconds, double timeout = 10) {
    // The sum is checked before the first sleep and after each wake-up, so sound that came in
    // before the call counts too.
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(timeout), [&] { return totalLocked() >= seconds; });
  }
  std::vector<Collected> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A moved-from vector has no promised content, hence the clear() after it: the next total must
    // start from zero.
    auto out = std::move(buffers_);
    buffers_.clear();
    return out;
  }
  void clear() { take(); }

 private:
  // The caller holds mutex_. Locking it again here would be an error, as std::mutex is not
  // recursive.
  double totalLocked() const {
    double total = 0;
    for (auto& c : buffers_) total += c.buffer.duration;
    return total;
  }
  // A reference to the dispatcher's clock, so the dispatcher has to outlive the collector.
  Clock& clock_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Collected> buffers_;
};

// A log of device changes, written by observers and awaited by the test. Entries stay for the
// whole life of the object.
class Notifications {
 public:
  void add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(what);
    cv_.notify_all();
  }
  // Searches the whole log, so a notification that came before the call is found as well and the
  // wait ends at once.
  bool waitFor(const std::string& what, double timeout = 10) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(timeout), [&] {
      for (auto& s : seen_)
        if (s == what) return true;
      return false;
    });
  }
  // Hands out a copy, so the caller can loop over it without the lock while observers go on
  // adding.
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// Dominant frequency by counting rising zero crossings.
double frequencyOf(const std::vector<std::int16_t>& samples, double rate) {
  int crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i)
    if (samples[i - 1] < 0 && samples[i] >= 0) ++crossings;
  // A sine rises through zero once a period, so crossings divided by the length in seconds is the
  // frequency: 220 crossings in 24000 samples at 48000 are 220 / 0.5 = 440. A period cut off at an
  // end costs about one crossing.
  return crossings / (double(samples.size()) / rate);
}

class PulseMicrophoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no test meets the pointers that are
    // still null here.
    if (!haveServer()) GTEST_SKIP() << "no private sound server (run through scripts/test)";
    dispatcher = linux_impl::makeThreadDispatcher();
    microphones = linux_impl::makePulseMicrophoneCapture(dispatcher);
    queue = dispatcher->makeQueue("test.media");
    collector = std::make_shared<Collector>(dispatcher->clock());
  }

  // A running session on `source`, as the recorder builds it.
  std::shared_ptr<CaptureSession> startSession(const std::string& source) {
    auto device = microphones->deviceWithUniqueId(source);
    EXPECT_TRUE(device);
    if (!device) return nullptr;
    auto session = microphones->makeSession();
    auto input = microphones->makeDeviceInput(device);
    EXPECT_TRUE(session->canAddInput(input));
    session->addInput(input);
    auto output = microphones->makeAudioDataOutput();
    output->setAudioSettings(LinearPCMFormat{});
    output->setSampleBufferDelegate(collector, queue);
    EXPECT_TRUE(session->canAddOutput(output));
    session->addOutput(output);
    session->startRunning();
    return session;
  }

  // Declared first and so released last among the fixture's members, after the objects made from
  // it.
  std::shared_ptr<Dispatcher> dispatcher;
  std::shared_ptr<MicrophoneCapture> microphones;
  std::shared_ptr<SerialQueue> queue;
  std::shared_ptr<Collector> collector;
};

TEST_F(PulseMicrophoneTest, LooksUpSourcesByNameAndLeavesMonitorsOut) {
  SineSource sine("clipvane_lookup");
  auto device = microphones->deviceWithUniqueId("clipvane_lookup");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->uniqueId, "clipvane_lookup");
  EXPECT_EQ(device->localizedName, "SineMic");
  EXPECT_TRUE(device->hasAudio);
  EXPECT_FALSE(microphones->deviceWithUniqueId("no_such_source"));
  // The null sink's monitor is a source, but not a microphone.
  EXPECT_FALSE(microphones->deviceWithUniqueId("clipvane_null.monitor"));
  EXPECT_EQ(microphones->authorizationStatus(), MicrophoneAuthorization::Authorized);
  // A device made by hand skips the lookup, so makeDeviceInput() has to find out for itself that
  // the source doesn't exist, and throws.
  EXPECT_THROW(microphones->makeDeviceInput(std::make_shared<CaptureDevice>(CaptureDevice{"no_such_source", "", true})),
               PlatformError);
}

TEST_F(PulseMicrophoneTest, DeliversContiguousMonoSoundStampedOnTheHostClock) {
  // Paced sound is needed here. The two-second blocks of SineSource would break the limits on
  // arrival times below.
  PacedSineSource sine("clipvane_capture", 440);
  auto session = startSession("clipvane_capture");
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->isRunning());
  ASSERT_TRUE(collector->waitForSeconds(1.0));
  session->stopRunning();
  EXPECT_FALSE(session->isRunning());
  auto buffers = collector->take();
  // Rules out sound that arrives in a few large lumps.
  ASSERT_GE(buffers.size(), 10u);

  std::vector<std::int16_t> all;
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    const auto& b = buffers[i].buffer;
    EXPECT_EQ(b.format, LinearPCMFormat{});
    ASSERT_TRUE(b.samples);
    EXPECT_NEAR(b.duration, double(b.frameCount()) / 48000.0, 1e-12);
    // Recorded before it arrived, and not long before. Buffers are kept back to back, so
    // on a busy machine one may end a little after its own arrival was noted.
    EXPECT_LE(b.presentationTime + b.duration, buffers[i].arrival + 0.05);
    // With the line above, a 10 ms buffer arriving at 5.00 must start after 4.80 and end by 5.05.
    // Stamps from a different clock would fall far outside.
    EXPECT_GT(b.presentationTime, buffers[i].arrival - 0.2);
    if (i > 0) {
      const auto& prev = buffers[i - 1].buffer;
      // No overlap and no gap of more than a sample between consecutive buffers.
      EXPECT_NEAR(b.presentationTime, prev.presentationTime + prev.duration, 1.0 / 48000.0) << "buffer " << i;
    }
    all.insert(all.end(), b.samples->begin(), b.samples->end());
  }
  // Taken over all buffers joined together, so that lost or repeated sound would show as a wrong
  // frequency.
  EXPECT_NEAR(frequencyOf(all, 48000), 440, 5);
  std::int16_t peak = 0;
  for (auto s : all) peak = std::max<std::int16_t>(peak, std::int16_t(std::abs(int(s))));
  // The source swings to 8000, so a peak above 7000 shows that the samples come through at about
  // full strength.
  EXPECT_GT(peak, 7000);

  // Nothing arrives once stopped.
  collector->clear();
  EXPECT_FALSE(collector->waitForSeconds(0.1, 0.5));
}

TEST_F(PulseMicrophoneTest, NotifiesUnplugAndReplugByNameAndReattachesSound) {
  Notifications notes;
  auto connected = microphones->addDeviceObserver(DeviceChange::Connected, [&](const CaptureDevice& d) {
    notes.add("connected " + d.uniqueId);
  });
  auto disconnected = microphones->addDeviceObserver(DeviceChange::Disconnected, [&](const CaptureDevice& d) {
    notes.add("disconnected " + d.uniqueId);
  });

  SineSource sine("clipvane_plug");
  ASSERT_TRUE(notes.waitFor("connected clipvane_plug"));
  auto session = startSession("clipvane_plug");
  ASSERT_TRUE(session);
  ASSERT_TRUE(collector->waitForSeconds(0.3));

  sine.unload();
  ASSERT_TRUE(notes.waitFor("disconnected clipvane_plug"));
  collector->clear();
  EXPECT_FALSE(collector->waitForSeconds(0.05, 0.5)) << "sound after the device went away";
  EXPECT_TRUE(session->isRunning());

  sine.load();
  ASSERT_TRUE(notes.waitFor("connected clipvane_plug"));
  // The reattachment the recorder makes: inputs out, a new one in.
  auto device = microphones->deviceWithUniqueId("clipvane_plug");
  ASSERT_TRUE(device);
  for (auto& input : session->inputs()) session->removeInput(input);
  auto input = microphones->makeDeviceInput(device);
  ASSERT_TRUE(session->canAddInput(input));
  session->addInput(input);
  collector->clear();
  EXPECT_TRUE(collector->waitForSeconds(0.3));

  // Monitors of outputs are never announced; other sources under their own names.
  std::string sink = run("pactl load-module module-null-sink sink_name=clipvane_extra");
  run("pactl unload-module " + sink);
  {
    SineSource other("clipvane_other");
    ASSERT_TRUE(notes.waitFor("connected clipvane_other"));
  }
  ASSERT_TRUE(notes.waitFor("disconnected clipvane_other"));
  for (auto& s : notes.seen()) EXPECT_EQ(s.find("clipvane_extra"), std::string::npos) << s;
  // A removed observer hears nothing more.
  microphones->removeDeviceObserver(connected);
  { SineSource third("clipvane_third"); }
  ASSERT_TRUE(notes.waitFor("disconnected clipvane_third"));
  for (auto& s : notes.seen()) EXPECT_NE(s, "connected clipvane_third");
  microphones->removeDeviceObserver(disconnected);
  session->stopRunning();
}

// A plain TEST, because the fixture would skip it when no server is there.
TEST(PulseMicrophoneWithoutServer, FindsNothingAndNeverHangs) {
  // A server address where nothing listens: no devices, no hang, no server started.
  const char* saved = std::getenv("PULSE_SERVER");
  std::string previous = saved ? saved : "";
  // The old value was copied first, since setenv() may invalidate the pointer getenv() gave. After
  // this, saved is only compared with null.
  setenv("PULSE_SERVER", "unix:/nonexistent-clipvane/native", 1);
  auto dispatcher = linux_impl::makeThreadDispatcher();
  auto microphones = linux_impl::makePulseMicrophoneCapture(dispatcher);
  double start = dispatcher->clock().now();
  EXPECT_FALSE(microphones->deviceWithUniqueId("anything"));
  EXPECT_THROW(microphones->makeDeviceInput(std::make_shared<CaptureDevice>(CaptureDevice{"anything", "", true})),
               PlatformError);
  auto session = microphones->makeSession();
  session->startRunning();
  session->stopRunning();
  microphones->removeDeviceObserver(microphones->addDeviceObserver(DeviceChange::Connected, [](const CaptureDevice&) {}));
  // One limit for all the calls together, so a wait hidden in any of them shows.
  EXPECT_LT(dispatcher->clock().now() - start, 3.0);
  // Puts the environment back for later tests in this process, which also means removing the
  // variable if it wasn't set.
  if (saved) setenv("PULSE_SERVER", previous.c_str(), 1); else unsetenv("PULSE_SERVER");
}

}  // namespace
