// The compact copies of dlib's face models: made on the first load, read from then
// on, made again when damaged or when the model file changed, and always the very
// model dlib reads itself.
#include <dlib/image_transforms.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Platform/ImageIO.h"
#include "Platform/Linux/Faces/DlibFaceModels.h"
#include "Platform/Linux/LinuxPlatform.h"

namespace fs = std::filesystem;
using namespace clipvane::platform::linux_impl;

namespace {

constexpr const char* kModel = "/usr/share/dlib/shape_predictor_68_face_landmarks.dat";

// Gives each test an empty cache folder. The process id keeps test processes running at the same
// time apart, and clearing it in SetUp removes what an interrupted run with the same id left
// behind.
class DlibFaceModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("clipvane-landmarks-" + std::to_string(getpid()));
    fs::remove_all(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Returns 0 for a missing file, so a vanished copy does not pass for the earlier one.
  static ino_t inodeOf(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // Ways a copy gets damaged.
  static void damage(const fs::path& path, int how) {
    const auto size = fs::file_size(path);
    if (how == 0) {
      // Opening for both reading and writing keeps the existing bytes; output alone would empty
      // the file. Two bytes in the middle change while the length stays, so a size check cannot
      // notice this damage.
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(std::streamoff(size / 2));
      f.put('\x5a');
      f.seekp(std::streamoff(size / 2 + 1));
      f.put('\xa5');
    } else if (how == 1) {
      fs::resize_file(path, size / 2);
    } else if (how == 2) {
      fs::resize_file(path, 0);
    } else {
      // A pipe in the copy's place must not stall the load.
      fs::remove(path);
      // Opening a pipe for reading normally blocks until a writer appears, and here none ever
      // does.
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    }
  }

  fs::path folder_;
};

TEST_F(DlibFaceModelsTest, ThePredictorIsCopiedOnceReadBackAndRemadeWhenDamaged) {
  // Read by dlib directly, without the cache. Its compact bytes are the yardstick for every later
  // load, as they allow whole models to be compared.
  dlib::shape_predictor reference;
  dlib::deserialize(kModel) >> reference;
  const auto expected = compactShapePredictor(reference);

  dlib::shape_predictor model;
  LandmarkModelLoad load = loadShapePredictor(kModel, folder_.string(), model);
  EXPECT_FALSE(load.fromCache);
  EXPECT_TRUE(load.cacheWritten);
  const fs::path copy = folder_ / "face-landmarks-68.bin";
  ASSERT_TRUE(fs::is_regular_file(copy));
  // A copy written to a new file and moved into place would have another inode, so an equal number
  // after the second load shows that the first file is still there.
  const ino_t made = inodeOf(copy);

  dlib::shape_predictor again;
  load = loadShapePredictor(kModel, folder_.string(), again);
  EXPECT_TRUE(load.fromCache);
  EXPECT_FALSE(load.cacheWritten);
  EXPECT_EQ(inodeOf(copy), made) << "reused, not written again";
  EXPECT_EQ(compactShapePredictor(again), expected) << "the same model dlib reads";
  EXPECT_EQ(again.num_parts(), 68u);

  // Each round ends with a good copy in place, which the next round needs: damage asks for the
  // size of a regular file before changing it. After the pipe, the second load also shows that a
  // real file has replaced it.
  for (int how : {0, 1, 2, 3}) {
    SCOPED_TRACE(how);
    damage(copy, how);
    dlib::shape_predictor remade;
    load = loadShapePredictor(kModel, folder_.string(), remade);
    EXPECT_FALSE(load.fromCache);
    EXPECT_TRUE(load.cacheWritten);
    EXPECT_EQ(compactShapePredictor(remade), expected);
    load = loadShapePredictor(kModel, folder_.string(), remade);
    EXPECT_TRUE(load.fromCache);
  }
}

TEST_F(DlibFaceModelsTest, AChangedModelFileIsNeverAnsweredFromTheOldCopy) {
  // The model is placed here before any load, so the folder has to be made by the test.
  fs::create_directories(folder_);
  const fs::path model = folder_ / "model.dat";
  fs::copy_file(kModel, model);
  dlib::shape_predictor loaded;
  ASSERT_TRUE(loadShapePredictor(model.string(), folder_.string(), loaded).cacheWritten);
  // Content and size stay the same, so only the modification time reveals the change. Five whole
  // seconds remain visible even where timestamps are coarse.
  fs::last_write_time(model, fs::last_write_time(model) + std::chrono::seconds(5));
  LandmarkModelLoad load = loadShapePredictor(model.string(), folder_.string(), loaded);
  EXPECT_FALSE(load.fromCache);
  EXPECT_TRUE(load.cacheWritten);
  fs::remove(model);
  // The copy from the previous load is still in the folder, so an answer would have to come from
  // it.
  EXPECT_THROW(loadShapePredictor(model.string(), folder_.string(), loaded), std::exception)
      << "a missing model is not answered from the copy either";
}

TEST_F(DlibFaceModelsTest, TheDetectorIsCopiedOnceAndRemadeWhenDamaged) {
  // Detectors are compared through their serialised bytes. dlib builds this one from data inside
  // the library, so unlike the predictor there is no model path to pass.
  auto bytesOf = [](const dlib::frontal_face_detector& detector) {
    std::ostringstream out;
    dlib::serialize(detector, out);
    return std::move(out).str();
  };
  const std::string expected = bytesOf(dlib::get_frontal_face_detector());
  dlib::frontal_face_detector detector;
  LandmarkModelLoad load = loadFaceDetector(folder_.string(), detector);
  EXPECT_FALSE(load.fromCache);
  EXPECT_TRUE(load.cacheWritten);
  // Loads into the same object, so the comparison below tests the detector read back from the
  // copy, not the one first made.
  load = loadFaceDetector(folder_.string(), detector);
  EXPECT_TRUE(load.fromCache);
  EXPECT_EQ(bytesOf(detector), expected);
  for (int how : {0, 1, 2}) {
    SCOPED_TRACE(how);
    damage(folder_ / "face-detector.dat", how);
    dlib::frontal_face_detector remade;
    load = loadFaceDetector(folder_.string(), remade);
    EXPECT_FALSE(load.fromCache);
    EXPECT_TRUE(load.cacheWritten);
    EXPECT_EQ(bytesOf(remade), expected);
  }
}

}  // namespace

namespace {

// The scan on threads finds what dlib's own call finds, scores and order included,
// from the very pyramid dlib builds.
TEST(DlibFaceScanTest, FindsExactlyWhatTheDetectorsOwnCallFinds) {
  const auto detector = dlib::get_frontal_face_detector();
  auto io = makeVipsImageIO();
  int compared = 0;
  for (const char* name : {"astronaut.png", "coffee.png", "chelsea.png"}) {
    const std::string path = std::string("/usr/lib/python3/dist-packages/skimage/data/") + name;
    auto source = io->sourceAtPath(path);
    if (!source || !source->image()) continue;
    auto bitmap = source->image()->bitmap(clipvane::platform::PixelLayout::RGBA, false);
    ASSERT_TRUE(bitmap) << name;
    dlib::array2d<dlib::rgb_pixel> image(bitmap->height, bitmap->width);
    for (int y = 0; y < bitmap->height; ++y)
      for (int x = 0; x < bitmap->width; ++x) {
        const std::uint8_t* p = bitmap->row(y) + 4 * x;
        image[y][x] = dlib::rgb_pixel(p[0], p[1], p[2]);
      }
    dlib::pyramid_up(image);
    // The pyramid built on threads is dlib's own, every feature of every level.
    using Scanner = dlib::frontal_face_detector::image_scanner_type;
    Scanner plain, threaded;
    plain.copy_configuration(detector.get_scanner());
    threaded.copy_configuration(detector.get_scanner());
    plain.load(image);
    loadFaceScanner(threaded, image);
    std::ostringstream plainBytes, threadedBytes;
    dlib::serialize(plain, plainBytes);
    dlib::serialize(threaded, threadedBytes);
    EXPECT_GT(plainBytes.str().size(), std::size_t(image.size()));
    EXPECT_TRUE(plainBytes.str() == threadedBytes.str()) << name;
    std::vector<dlib::rect_detection> expected;
    auto own = detector;
    own(image, expected, 0.0);
    const auto found = scanForFaces(detector, image);
    ASSERT_EQ(found.size(), expected.size()) << name;
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].rect, expected[i].rect) << name << " " << i;
      EXPECT_EQ(found[i].detection_confidence, expected[i].detection_confidence) << name << " " << i;
      EXPECT_EQ(found[i].weight_index, expected[i].weight_index) << name << " " << i;
    }
    ++compared;
  }
  EXPECT_GT(compared, 0) << "python3-skimage's photographs are missing";
}

}  // namespace
