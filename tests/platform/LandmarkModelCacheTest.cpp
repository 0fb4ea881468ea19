// The compact copies of dlib's face models: made on the first load, read from then
// on, made again when damaged or when the model file changed, and always the very
// model dlib reads itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Platform/Linux/LandmarkModelCache.h"

namespace fs = std::filesystem;
using namespace clipvane::platform::linux_impl;

namespace {

// The loaders are tested by loading the same model several times and reading from fromCache and
// cacheWritten which way each load went. Between loads a test damages the copy or touches the
// model file, and the next load must then miss and write a new copy. Models are compared in
// serialised form with the one dlib reads itself. Each test works in a folder that is removed
// before and after it, and this model has to be installed on the machine.
constexpr const char* kModel = "/usr/share/dlib/shape_predictor_68_face_landmarks.dat";

class LandmarkModelCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("clipvane-landmarks-" + std::to_string(getpid()));
    // A folder left by an earlier process with the same number would turn the expected first miss
    // into a hit. It isn't created here, so the loader has to make it.
    fs::remove_all(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  static ino_t inodeOf(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // Ways a copy gets damaged.
  static void damage(const fs::path& path, int how) {
    const auto size = fs::file_size(path);
    if (how == 0) {
      // Opening for both reading and writing keeps the content. Two bytes in the middle change and
      // the length stays the same, so a check of the size alone wouldn't notice.
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(std::streamoff(size / 2));
      f.put('\x5a');
      f.seekp(std::streamoff(size / 2 + 1));
      f.put('\xa5');
    } else if (how == 1) {
      // Half the file is gone, as after an interrupted write; the last case leaves an empty file.
      fs::resize_file(path, size / 2);
    } else {
      fs::resize_file(path, 0);
    }
  }

  fs::path folder_;
};

TEST_F(LandmarkModelCacheTest, ThePredictorIsCopiedOnceReadBackAndRemadeWhenDamaged) {
  dlib::shape_predictor reference;
  dlib::deserialize(kModel) >> reference;
  const auto expected = compactShapePredictor(reference);

  dlib::shape_predictor model;
  LandmarkModelLoad load = loadShapePredictor(kModel, folder_.string(), model);
  EXPECT_FALSE(load.fromCache);
  EXPECT_TRUE(load.cacheWritten);
  const fs::path copy = folder_ / "face-landmarks-68.bin";
  ASSERT_TRUE(fs::is_regular_file(copy));
  // A copy replaced by a new file would normally get another inode, so an equal number later shows
  // that the file was left alone.
  const ino_t made = inodeOf(copy);

  dlib::shape_predictor again;
  load = loadShapePredictor(kModel, folder_.string(), again);
  EXPECT_TRUE(load.fromCache);
  EXPECT_FALSE(load.cacheWritten);
  EXPECT_EQ(inodeOf(copy), made) << "reused, not written again";
  EXPECT_EQ(compactShapePredictor(again), expected) << "the same model dlib reads";
  EXPECT_EQ(again.num_parts(), 68u);

  for (int how : {0, 1, 2}) {
    SCOPED_TRACE(how);
    damage(copy, how);
    dlib::shape_predictor remade;
    load = loadShapePredictor(kModel, folder_.string(), remade);
    EXPECT_FALSE(load.fromCache);
    EXPECT_TRUE(load.cacheWritten);
    EXPECT_EQ(compactShapePredictor(remade), expected);
    // The second load proves that the remade copy is usable and gives the next kind of damage a
    // good file to start from.
    load = loadShapePredictor(kModel, folder_.string(), remade);
    EXPECT_TRUE(load.fromCache);
  }
}

TEST_F(LandmarkModelCacheTest, AChangedModelFileIsNeverAnsweredFromTheOldCopy) {
  fs::create_directories(folder_);
  const fs::path model = folder_ / "model.dat";
  fs::copy_file(kModel, model);
  dlib::shape_predictor loaded;
  ASSERT_TRUE(loadShapePredictor(model.string(), folder_.string(), loaded).cacheWritten);
  // The content stays the same and just the modification time moves by five seconds, so the time
  // alone must be enough to reject the copy.
  fs::last_write_time(model, fs::last_write_time(model) + std::chrono::seconds(5));
  LandmarkModelLoad load = loadShapePredictor(model.string(), folder_.string(), loaded);
  EXPECT_FALSE(load.fromCache);
  EXPECT_TRUE(load.cacheWritten);
  fs::remove(model);
  EXPECT_THROW(loadShapePredictor(model.string(), folder_.string(), loaded), std::exception)
      << "a missing model is not answered from the copy either";
}

TEST_F(LandmarkModelCacheTest, TheDetectorIsCopiedOnceAndRemadeWhenDamaged) {
  // Detectors are compared through the bytes dlib serialises them to.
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
