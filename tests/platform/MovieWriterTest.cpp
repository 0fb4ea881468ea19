// The FFmpeg movie writer against the real encoders, checked with ffprobe.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Linux/LinuxPlatform.h"
#include "Platform/MovieWriter.h"

using namespace clipvane::platform;
namespace fs = std::filesystem;

namespace {

// A movie goes through three helpers: makeMovie adds the inputs, starts the writer and opens the
// session at zero, appendFrames feeds pictures at 30 per second, and finish closes the session and
// blocks until the writer reports back. The finished file is then examined from outside, with
// ffprobe through run and probe, or by searching its raw bytes. Inputs must be added before
// writing starts, and each append waits until its input is ready. The tests on refused files and
// sizes use the factory directly, as they never get as far as a running movie.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

nlohmann::json probe(const std::string& path) {
  // Counting frames makes ffprobe decode the stream, so nb_read_frames is what can really be
  // played and not what the header claims.
  auto text = run("ffprobe -v error -count_frames -show_streams -show_format -of json '" + path + "' 2>/dev/null");
  // With exceptions turned off, bad or empty output gives a discarded value, which the tests catch
  // with is_object().
  return nlohmann::json::parse(text, nullptr, false);
}

// A dark frame with a light square that moves with `n`.
PixelBuffer movingSquare(int width, int height, int n) {
  auto b = std::make_shared<Bitmap>(Bitmap::make(width, height, PixelLayout::BGRA, true));
  for (int y = 0; y < height; ++y) {
    auto* row = b->row(y);
    for (int x = 0; x < width; ++x) {
      // The square moves 7 pixels a frame and wraps: at width 640, frame 90 gives 630 % 576 = 54.
      // The lower bound of 1 avoids a division by zero for pictures 64 wide.
      int left = (n * 7) % std::max(1, width - 64);
      bool inside = x >= left && x < left + 64 && y >= 100 && y < 164;
      // Bytes are in the order blue, green, red, alpha. The green of the background runs from 30
      // to 61 down every 32 rows, so it isn't one flat colour.
      row[4 * x + 0] = inside ? 240 : 40;
      row[4 * x + 1] = inside ? 220 : 30 + (y % 32);
      row[4 * x + 2] = inside ? 250 : 20;
      row[4 * x + 3] = 255;
    }
  }
  return b;
}

struct Movie {
  std::shared_ptr<MovieWriter> writer;
  std::shared_ptr<MovieWriterInput> video;
  // Null unless the movie was made with sound.
  std::shared_ptr<MovieWriterInput> audio;
  std::shared_ptr<PixelBufferAdaptor> adaptor;
};

// Noise that changes every frame: more than any ceiling lets through at full quality.
PixelBuffer noise(int width, int height, unsigned seed) {
  auto b = std::make_shared<Bitmap>(Bitmap::make(width, height, PixelLayout::BGRA, true));
  for (int y = 0; y < height; ++y) {
    auto* row = b->row(y);
    for (int x = 0; x < 4 * width; ++x) {
      seed = seed * 1103515245u + 12345u;
      row[x] = x % 4 == 3 ? 255 : static_cast<std::uint8_t>(seed >> 24);
    }
  }
  return b;
}

Movie makeMovie(const std::string& path, int width, int height, bool withAudio = false,
                std::int64_t maxBitRate = 0) {
  auto factory = clipvane::platform::linux_impl::makeFfmpegMovieWriters();
  Movie m;
  m.writer = factory->makeWriter(path, kFileTypeMPEG4);
  m.writer->setMovieFragmentInterval(MediaTime::fromSeconds(5.0, 600));
  VideoOutputSettings v;
  v.width = width;
  v.height = height;
  v.color = VideoColorProperties{kColorITU_R_709_2, kColorITU_R_709_2, kColorITU_R_709_2};
  v.quality = 23;
  v.maxBitRate = maxBitRate > 0 ? maxBitRate : std::max<std::int64_t>(width * height * 5, 2'000'000);
  v.bitRateWindowSeconds = 2;
  v.maxKeyFrameInterval = 60;
  m.video = m.writer->makeVideoInput(v);
  EXPECT_TRUE(m.writer->canAddInput(m.video));
  m.writer->addInput(m.video);
  m.adaptor = m.writer->makePixelBufferAdaptor(m.video, PixelBufferAttributes{kPixelFormatBGRA, width, height});
  if (withAudio) {
    m.audio = m.writer->makeAudioInput(AudioOutputSettings{});
    EXPECT_TRUE(m.writer->canAddInput(m.audio));
    m.writer->addInput(m.audio);
  }
  EXPECT_TRUE(m.writer->startWriting());
  m.writer->startSession(MediaTime::zero());
  return m;
}

// Polls until the input is ready, with no time limit. Don't call it on a cancelled movie, whose
// input stays unready.
void waitUntilReady(const MovieWriterInput& input) {
  while (!input.isReadyForMoreMediaData()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Frames 0..count-1; a new picture every `every` frames, copies of it in between.
void appendFrames(Movie& m, int width, int height, int count, int every) {
  PixelBuffer frame;
  for (int k = 0; k < count; ++k) {
    // With every = 3, frames 0, 3 and 6 are drawn, and those in between append the same buffer
    // again under a new time.
    if (k % every == 0) frame = movingSquare(width, height, k);
    waitUntilReady(*m.video);
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_TRUE(m.adaptor->append(frame, MediaTime{k, 30}));
  }
}

WriterStatus finish(Movie& m, MediaTime end) {
  // The end is the time at which the last frame stops showing: 301 frames end at 301 / 30 s, one
  // frame after the last one's start.
  m.writer->endSession(end);
  m.video->markAsFinished();
  if (m.audio) m.audio->markAsFinished();
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  m.writer->finishWriting([&] {
    // Notifying under the lock matters: finish can't return and destroy the condition variable
    // while the callback is still using it.
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  // The predicate also covers a callback that ran before the wait began.
  cv.wait(lock, [&] { return done; });
  return m.writer->status();
}

class MovieWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the real name into this array, so it can't be a pointer to a literal.
    char pattern[] = "/tmp/clipvane-movie-XXXXXX";
    folder = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(folder); }
  std::string folder;
};

TEST_F(MovieWriterTest, WritesConstantRateH264HighWithBt709Tags) {
  std::string path = folder + "/a.mp4";
  auto m = makeMovie(path, 640, 480);
  appendFrames(m, 640, 480, 301, 3);
  ASSERT_EQ(finish(m, MediaTime{301, 30}), WriterStatus::Completed) << m.writer->error().value_or(ErrorInfo{}).description;

  auto info = probe(path);
  ASSERT_TRUE(info.is_object());
  ASSERT_EQ(info["streams"].size(), 1u);
  const auto& s = info["streams"][0];
  EXPECT_EQ(s["codec_name"], "h264");
  EXPECT_EQ(s["profile"], "High");
  EXPECT_EQ(s["width"], 640);
  EXPECT_EQ(s["height"], 480);
  EXPECT_EQ(s["pix_fmt"], "yuv420p");
  // Both rates must be 30, which shows that repeated pictures are written as frames of their own
  // and not dropped.
  EXPECT_EQ(s["r_frame_rate"], "30/1");
  EXPECT_EQ(s["avg_frame_rate"], "30/1");
  EXPECT_EQ(s["nb_read_frames"], "301");
  EXPECT_EQ(s["color_primaries"], "bt709");
  EXPECT_EQ(s["color_transfer"], "bt709");
  EXPECT_EQ(s["color_space"], "bt709");
  EXPECT_EQ(s["color_range"], "tv");
  EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 301.0 / 30, 0.01);

  // The tags are in the container as well as in the stream.
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto colr = bytes.find("colrnclx");
  ASSERT_NE(colr, std::string::npos);
  // After the eight letters come three 16-bit big-endian numbers. The length 6 is given because
  // the string holds zero bytes.
  EXPECT_EQ(bytes.substr(colr + 8, 6), std::string("\0\1\0\1\0\1", 6)) << "primaries, transfer, matrix = 1 (BT.709)";
  // In an MP4 file each movie fragment starts with a moof box.
  EXPECT_NE(bytes.find("moof"), std::string::npos) << "written in fragments";
}

std::uint64_t bigEndian(const std::string& bytes, std::size_t at, int size) {
  std::uint64_t value = 0;
  for (int i = 0; i < size; ++i) value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
  return value;
}

// Where each fragment of a single-track movie begins, in seconds: its track's decode
// time (tfdt) over the track's time scale (mdhd).
std::vector<double> fragmentStarts(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto inside = [&](std::size_t from, std::size_t to, const char* type) {
    auto at = bytes.find(type, from);
    return at != std::string::npos && at < to ? at - 4 : std::string::npos;
  };
  double timescale = 0;
  std::vector<double> starts;
  for (std::size_t box = 0; box + 8 <= bytes.size();) {
    std::size_t size = bigEndian(bytes, box, 4);
    std::string type = bytes.substr(box + 4, 4);
    if (size < 8) break;
    if (type == "moov") {
      auto mdhd = inside(box, box + size, "mdhd");
      if (mdhd != std::string::npos) timescale = double(bigEndian(bytes, mdhd + (bytes[mdhd + 8] == 1 ? 28 : 20), 4));
    } else if (type == "moof") {
      auto tfdt = inside(box, box + size, "tfdt");
      if (tfdt != std::string::npos && timescale > 0)
        starts.push_back(double(bigEndian(bytes, tfdt + 12, bytes[tfdt + 8] == 1 ? 8 : 4)) / timescale);
    }
    box += size;
  }
  return starts;
}

TEST_F(MovieWriterTest, KeyFramesAtLeastEverySixtyFrames) {
  std::string path = folder + "/k.mp4";
  auto m = makeMovie(path, 320, 240);
  appendFrames(m, 320, 240, 400, 1);
  ASSERT_EQ(finish(m, MediaTime{400, 30}), WriterStatus::Completed);
  auto text = run("ffprobe -v error -select_streams v -show_entries frame=key_frame -of csv=p=0 '" + path + "'");
  std::vector<int> keys;
  int index = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    if (line[0] == '1') keys.push_back(index);
    ++index;
  }
  ASSERT_EQ(index, 400);
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.front(), 0);
  for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_LE(keys[i] - keys[i - 1], 60);
  EXPECT_LE(400 - keys.back(), 60);
  // The file is cut on every 5 s boundary, whether a key frame falls there or not.
  EXPECT_EQ(fragmentStarts(path), (std::vector<double>{0, 5, 10}));
}

TEST_F(MovieWriterTest, AStillPicturesKeyFramesAreCodedLikeItsFirstOneToTheLast) {
  // Ten seconds and one frame of one picture: its last frame (300) is a key frame, with
  // nothing after it that copies it.
  std::string path = folder + "/still.mp4";
  auto m = makeMovie(path, 320, 240);
  PixelBuffer picture = noise(320, 240, 7);
  for (int k = 0; k <= 300; ++k) {
    waitUntilReady(*m.video);
    ASSERT_TRUE(m.adaptor->append(picture, MediaTime{k, 30}));
  }
  ASSERT_EQ(finish(m, MediaTime{301, 30}), WriterStatus::Completed);
  auto text = run("ffprobe -v error -select_streams v -show_entries packet=size,flags -of csv=p=0 '" + path + "'");
  std::vector<double> keySizes;
  std::istringstream lines(text);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    ++count;
    if (line.find(",K") != std::string::npos) keySizes.push_back(std::stod(line));
  }
  ASSERT_EQ(count, 301);
  ASSERT_EQ(keySizes.size(), 6u) << text;
  // Key frames after the first repeat a picture that has not changed: the last is
  // coded as finely as the others (a coarser one, as an encoder gives a frame that
  // nothing refers to, is a third smaller).
  for (std::size_t i = 2; i < keySizes.size(); ++i) EXPECT_GE(keySizes[i], keySizes[0] * 0.9) << i;
  // Nor finer than the first: a still screen costs its key frames, and each would be a
  // sixth larger than the first when coded as finely as the cheap frames before it.
  for (std::size_t i = 1; i < keySizes.size(); ++i) EXPECT_LE(keySizes[i], keySizes[0] * 1.05) << i;
}

TEST_F(MovieWriterTest, AQualityTargetKeepsABusyPictureUnderTheCeiling) {
  constexpr std::int64_t kCeiling = 1'000'000;
  std::string path = folder + "/noise.mp4";
  auto m = makeMovie(path, 320, 240, false, kCeiling);
  for (int k = 0; k < 300; ++k) {
    waitUntilReady(*m.video);
    ASSERT_TRUE(m.adaptor->append(noise(320, 240, static_cast<unsigned>(k + 1)), MediaTime{k, 30}));
  }
  ASSERT_EQ(finish(m, MediaTime{300, 30}), WriterStatus::Completed);
  double bits = static_cast<double>(fs::file_size(path)) * 8 / 10.0;
  // The ceiling holds over any 2 s of the 10, after a start with the buffer full; noise
  // at the quality asked for would take many times it, so the ceiling is what held it.
  EXPECT_LE(bits, kCeiling * (10 + 2) / 10.0);
  EXPECT_GE(bits, kCeiling * 0.5);
}

// The writer to be killed runs in a process of its own: this test program started
// again for this one test, told by the environment where to write. A forked copy of
// this process would have to start the encoder's threads while locks taken by the
// earlier tests' threads may still be held in it.
constexpr const char* kKilledWriterTest = "MovieWriterTest.AKilledWriterLeavesItsFragmentsPlayable";
constexpr const char* kKilledWriterPath = "CLIPVANE_KILLED_WRITER_PATH";

[[noreturn]] void writeUntilKilled(const std::string& path) {
  auto m = makeMovie(path, 640, 360);
  PixelBuffer frame;
  for (int k = 0; k < 360; ++k) {  // 12 seconds of movie
    if (k % 2 == 0) frame = movingSquare(640, 360, k);
    waitUntilReady(*m.video);
    m.adaptor->append(frame, MediaTime{k, 30});
  }
  // Let the encoder drain what it holds for a moment, as a live recording would.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  raise(SIGKILL);
  std::abort();
}

TEST_F(MovieWriterTest, AKilledWriterLeavesItsFragmentsPlayable) {
  if (const char* childPath = getenv(kKilledWriterPath)) {
    fs::remove_all(folder);  // the killed process leaves no fixture folder of its own
    writeUntilKilled(childPath);
  }
  std::string path = folder + "/killed.mp4";
  std::string filter = std::string("--gtest_filter=") + kKilledWriterTest;
  std::string self = fs::read_symlink("/proc/self/exe");
  std::vector<std::string> environment{std::string(kKilledWriterPath) + "=" + path};
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  std::vector<char*> argv{self.data(), filter.data(), nullptr};
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  int spawned = posix_spawn(&child, self.c_str(), &quiet, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&quiet);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  auto info = probe(path);
  ASSERT_TRUE(info.is_object());
  ASSERT_EQ(info["streams"].size(), 1u);
  int frames = std::stoi(info["streams"][0]["nb_read_frames"].get<std::string>());
  EXPECT_GE(frames, 300) << "both complete fragments (0-5 s, 5-10 s) are in the file";
}

TEST_F(MovieWriterTest, RecordsMonoAacFromSamplesLaidEndToEnd) {
  std::string path = folder + "/sound.mp4";
  auto m = makeMovie(path, 320, 240, true);
  // Two seconds: blocks of 1024 samples of a 440 Hz tone, then a gap, then more.
  std::int64_t written = 0;
  for (int k = 0; k < 60; ++k) {
    waitUntilReady(*m.video);
    ASSERT_TRUE(m.adaptor->append(movingSquare(320, 240, k), MediaTime{k, 30}));
    // One frame lasts 48000 / 30 = 1600 samples. Frame 0 lets one block of 1024 through, frame 1
    // two more, so sound keeps pace with the picture without running ahead.
    while (written + 1024 <= (k + 1) * 1600) {
      auto samples = std::make_shared<std::vector<std::int16_t>>(1024);
      for (int i = 0; i < 1024; ++i)
        (*samples)[i] = std::int16_t(8000 * std::sin(2 * M_PI * 440 * double(written + i) / 48000));
      waitUntilReady(*m.audio);
      // written reaches 48128 and the block goes to 50176; the next would start at 51200 and goes
      // to 53248. Each jump leaves 2048 samples, about 43 ms, without sound.
      std::int64_t at = written >= 48000 && written < 52000 ? written + 2048 : written;  // a small gap
      ASSERT_TRUE(m.audio->appendAudio(AudioSamples{samples, 48000, 1, MediaTime{at, 48000}}));
      written = at + 1024;
    }
  }
  ASSERT_EQ(finish(m, MediaTime{60, 30}), WriterStatus::Completed) << m.writer->error().value_or(ErrorInfo{}).description;
  auto info = probe(path);
  ASSERT_EQ(info["streams"].size(), 2u);
  const auto& a = info["streams"][1];
  EXPECT_EQ(a["codec_name"], "aac");
  EXPECT_EQ(a["sample_rate"], "48000");
  EXPECT_EQ(a["channels"], 1);
  // The encoder's priming and the padded last block add a few hundredths.
  EXPECT_NEAR(std::stod(a["duration"].get<std::string>()), 2.0, 0.1);
}

TEST_F(MovieWriterTest, NeverWritesOverAnExistingFile) {
  std::string path = folder + "/taken.mp4";
  std::ofstream(path) << "keep";
  auto factory = clipvane::platform::linux_impl::makeFfmpegMovieWriters();
  // An existing file is refused when the writer is made, by an exception. In the second half
  // startWriting reports the clash by returning false and setting status and error.
  EXPECT_THROW(factory->makeWriter(path, kFileTypeMPEG4), PlatformError);

  // A file that appears between creation and start is not touched either.
  std::string late = folder + "/late.mp4";
  auto writer = factory->makeWriter(late, kFileTypeMPEG4);
  VideoOutputSettings v;
  v.width = 64;
  v.height = 64;
  auto input = writer->makeVideoInput(v);
  writer->addInput(input);
  std::ofstream(late) << "mine";
  EXPECT_FALSE(writer->startWriting());
  EXPECT_EQ(writer->status(), WriterStatus::Failed);
  ASSERT_TRUE(writer->error());
  std::ifstream in(late);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "mine");
}

TEST_F(MovieWriterTest, CancellingRemovesTheFileAndRefusesMore) {
  std::string path = folder + "/cancel.mp4";
  auto m = makeMovie(path, 64, 64);
  appendFrames(m, 64, 64, 10, 1);
  m.writer->cancelWriting();
  EXPECT_EQ(m.writer->status(), WriterStatus::Cancelled);
  EXPECT_FALSE(fs::exists(path));
  // After cancelling, an append returns false and doesn't throw.
  EXPECT_FALSE(m.adaptor->append(movingSquare(64, 64, 0), MediaTime{10, 30}));
  EXPECT_FALSE(m.video->isReadyForMoreMediaData());
}

TEST_F(MovieWriterTest, OddSizesAndOtherTypesAreRefused) {
  auto factory = clipvane::platform::linux_impl::makeFfmpegMovieWriters();
  EXPECT_THROW(factory->makeWriter(folder + "/x.mov", "com.apple.quicktime-movie"), PlatformError);
  auto writer = factory->makeWriter(folder + "/odd.mp4", kFileTypeMPEG4);
  VideoOutputSettings v;
  v.width = 641;
  v.height = 480;
  // The pixel format used here stores colour at half width and half height, so the sides must be
  // even. The input can be made, and it is canAddInput that turns it down.
  EXPECT_FALSE(writer->canAddInput(writer->makeVideoInput(v)));
  v.width = 640;
  EXPECT_TRUE(writer->canAddInput(writer->makeVideoInput(v)));
}

}  // namespace
