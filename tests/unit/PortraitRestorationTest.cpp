// The restoration pipeline on fakes: progress, model settings, the face model's cache
// and retry, the intermediate picture's removal, and the error mapping.
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "ImageTools/PortraitRestoration.h"
#include "Platform/PngWriter.h"
#include "Protocol/Errors.h"
#include "fakes/FakeFaceLandmarks.h"
#include "fakes/FakeImageIO.h"
#include "fakes/FakeModelRuntime.h"

namespace clipvane {
namespace {

namespace fs = std::filesystem;
using platform::ArrayDataType;
using platform::MultiArray;

// Writes a real (empty) file for the intermediate picture and makes the fake picture
// source serve it at twice the input's size; answers each call with the next status.
class IntermediateWriter : public platform::PngWriter {
 public:
  explicit IntermediateWriter(std::shared_ptr<fakes::FakeImageIO> images) : images_(std::move(images)) {}
  using PngWriter::write;
  std::vector<std::uint8_t> encode(const platform::Bitmap&) override { return {}; }
  platform::PngWriteStatus write(const std::string& path, const platform::Bitmap& bitmap) override {
    auto status = statuses.empty() ? platform::PngWriteStatus::Written : statuses.front();
    if (!statuses.empty()) statuses.pop_front();
    if (status != platform::PngWriteStatus::Written) return status;
    if (path.size() > 15 && path.compare(path.size() - 15, 15, ".background.png") == 0) {
      std::ofstream(path) << "png";
      intermediates.push_back(path);
      if (serveIntermediate) images_->add(path, fakes::FakePicture::solid(bitmap.width, bitmap.height, 10, 20, 30));
    } else {
      result = bitmap;
    }
    return status;
  }
  std::deque<platform::PngWriteStatus> statuses;
  bool serveIntermediate = true;
  std::vector<std::string> intermediates;
  platform::Bitmap result;

 private:
  std::shared_ptr<fakes::FakeImageIO> images_;
};

// Both models answer 0.5 everywhere: grey tiles, and faces of 0.75.
platform::Features answer(const platform::Features&) {
  // The output is 512 × 512 whatever the input's shape, so one function can serve both models.
  MultiArray out({1, 3, 512, 512}, ArrayDataType::Float32);
  float* v = static_cast<float*>(out.data());
  std::fill(v, v + 3 * 512 * 512, 0.5f);
  return {{"output", out}};
}

// Runs the whole restoration on a 64 × 64 picture with one face. The tests script the fakes
// through the shared pointers below, call run(), and compare its text with the expected error.
class PortraitRestoration : public ::testing::Test {
 protected:
  PortraitRestoration() {
    // The process id and the test's name keep tests that run in parallel processes out of each
    // other's folders.
    dir_ = fs::temp_directory_path() /
           ("clipvane-portrait-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    platform_.images = images_;
    platform_.faces = faces_;
    platform_.models = models_;
    platform_.png = png_;
    models_->predictor = answer;
    images_->add("/in.png", fakes::FakePicture::solid(64, 64, 50, 60, 70));
    // The template shrunk to the 64 × 64 picture: eyes 15.7 pixels apart.
    const double s = 64.0 / 512;
    // The scale is 1/8, so the first point listed lies at about (39.9, 30.0). That is the eye on
    // the picture's right, since the subject's left eye comes first, as in faceWith() of
    // PortraitTest.
    faces_->faces = {fakes::FakeFaceLandmarks::face(64, 64, {{318.90277 * s, 240.1936 * s}},
                                                    {{192.98138 * s, 239.94708 * s}},
                                                    {{256.63416 * s, 314.01935 * s}},
                                                    {{201.26117 * s, 371.41043 * s}, {313.08905 * s, 371.15118 * s}})};
  }
  ~PortraitRestoration() override { fs::remove_all(dir_); }

  // Gives an empty string on success and "domain: description" on failure, so one comparison
  // covers both. The progress list is cleared first and afterwards holds the latest run alone.
  std::string run() {
    progress_.clear();
    try {
      restorePortrait(platform_, "/in.png", output(), (dir_ / "bg.onnx").string(), face(),
                      [this](const std::string& stage, double p) { progress_.emplace_back(stage, p); });
    } catch (...) {
      auto e = describeError(std::current_exception());
      return e.domain + ": " + e.description;
    }
    return "";
  }
  std::string output() const { return (dir_ / "out.png").string(); }
  std::string face() const { return (dir_ / "face.onnx").string(); }
  // The intermediate picture's name is the output path plus the suffix that IntermediateWriter
  // looks for; the two must change together.
  bool intermediateLeft() const { return fs::exists(output() + ".background.png"); }

  std::shared_ptr<fakes::FakeImageIO> images_ = std::make_shared<fakes::FakeImageIO>();
  std::shared_ptr<fakes::FakeFaceLandmarks> faces_ = std::make_shared<fakes::FakeFaceLandmarks>();
  std::shared_ptr<fakes::FakeModelRuntime> models_ = std::make_shared<fakes::FakeModelRuntime>();
  // Must stay below images_: members are initialised in the order they are declared, and the
  // writer copies that pointer.
  std::shared_ptr<IntermediateWriter> png_ = std::make_shared<IntermediateWriter>(images_);
  platform::Platform platform_;
  fs::path dir_;
  std::vector<std::pair<std::string, double>> progress_;
};

TEST_F(PortraitRestoration, RunsTheBackgroundPassThenTheFaceAndCleansUp) {
  ASSERT_EQ(run(), "");
  // The background pass ends at 0.65 and the face pass carries the value to 1. Each prepare stage
  // reports 0, so the number drops back between the passes.
  const std::vector<std::pair<std::string, double>> expected{
      {"prepare", 0}, {"inference", 0.65}, {"prepare", 0}, {"inference", 1}};
  ASSERT_EQ(progress_.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(progress_[i].first, expected[i].first);
    EXPECT_NEAR(progress_[i].second, expected[i].second, 1e-12);
  }
  // The units are listed in loading order: the background model comes first and may use the GPU,
  // the face model follows on the CPU alone.
  EXPECT_EQ(models_->computeUnits,
            (std::vector<platform::ComputeUnits>{platform::ComputeUnits::CPUAndGPU, platform::ComputeUnits::CPUOnly}));
  ASSERT_EQ(models_->probes.size(), 2u);
  EXPECT_EQ(models_->probes[1].at("input"), (std::vector<std::int64_t>{1, 3, 512, 512}));
  // A compiled copy is a folder beside its model, named with a "c" added: face.onnx gives
  // face.onnxc.
  EXPECT_TRUE(fs::is_directory(face() + "c"));
  EXPECT_TRUE(fs::is_directory((dir_ / "bg.onnxc").string()));
  // The result has twice the input's side, 64 to 128, because it is built on the enlarged
  // background.
  EXPECT_EQ(png_->result.width, 128);
  EXPECT_EQ(png_->result.height, 128);
  EXPECT_FALSE(intermediateLeft());

  // A second run loads both compiled copies without compiling.
  const int compiles = models_->compiles;
  ASSERT_EQ(run(), "");
  EXPECT_EQ(models_->compiles, compiles);
}

TEST_F(PortraitRestoration, AFileAlreadyNamedLikeTheIntermediatePictureIsNeitherReplacedNorRemoved) {
  for (const char* name : {".background.png", ".2.background.png"}) {
    std::ofstream(output() + name) << "the user's own";
  }
  fs::create_symlink(dir_ / "nowhere", output() + ".3.background.png");
  ASSERT_EQ(run(), "");
  EXPECT_EQ(png_->result.width, 128);
  for (const char* name : {".background.png", ".2.background.png"}) {
    std::ifstream in(output() + name);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "the user's own") << name;
  }
  EXPECT_TRUE(fs::is_symlink(output() + ".3.background.png"));
  EXPECT_EQ(png_->intermediates, std::vector<std::string>{output() + ".4.background.png"});
  EXPECT_FALSE(fs::exists(output() + ".4.background.png"));
}

TEST_F(PortraitRestoration, AFaceModelThatWillNotLoadIsRebuiltOnceThenReportedGenerally) {
  // Background load fine; the face model's copy fails, is compiled again, fails again.
  models_->loadResults = {std::nullopt, platform::PlatformError("Runtime", 3, "damaged"),
                          platform::PlatformError("Runtime", 3, "still damaged")};
  // The runtime's own text, "damaged", must not reach the user; the general portrait message takes
  // its place.
  EXPECT_EQ(run(), "VantrixPortrait: 本地人像修复失败，请重试或使用通用增强");
  EXPECT_EQ(models_->compiles, 3);  // background once, face twice
  EXPECT_FALSE(intermediateLeft());
  // One failed load is mended by the rebuild.
  fs::remove_all(face() + "c");
  // The two entries answer the background load and the first face load. The load after the rebuild
  // is not scripted and has to succeed for run() to return an empty string.
  models_->loadResults = {std::nullopt, platform::PlatformError("Runtime", 3, "damaged")};
  EXPECT_EQ(run(), "");
}

TEST_F(PortraitRestoration, AUsersFolderOrFileWhereACompiledCopyBelongsIsLeftAlone) {
  // Both model positions are tried, first blocked by a folder with foreign content and then by a
  // plain file.
  for (const std::string& copy : std::vector<std::string>{(dir_ / "bg.onnxc").string(), face() + "c"}) {
    fs::create_directories(copy);
    std::ofstream(fs::path(copy) / "mine.txt") << "keep";
    // The error carries the super-resolution domain even when the blocked copy belongs to the face
    // model, and it passes through without becoming the general portrait message.
    EXPECT_EQ(run(), "VantrixSuperResolution: 编译模型位置“" + copy + "”已被其他文件或文件夹占用，未作改动，请另选位置");
    EXPECT_TRUE(fs::exists(fs::path(copy) / "mine.txt"));
    EXPECT_FALSE(intermediateLeft());
    fs::remove_all(copy);
    std::ofstream(copy) << "keep";
    EXPECT_NE(run(), "");
    // "keep" is four bytes, so an unchanged size shows that the file was neither replaced nor
    // emptied.
    EXPECT_EQ(fs::file_size(copy), 4u);
    // Frees the position again, or the next path's run would stop at this one.
    fs::remove(copy);
  }
}

TEST_F(PortraitRestoration, EveryFailurePastTheBackgroundPassRemovesTheIntermediatePicture) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expected;
  };
  // Statuses are used up in the order of the writes: the first answers the intermediate picture,
  // the second the result. {Written, CannotCreate} therefore lets the background pass finish and
  // fails the final picture.
  const Case cases[] = {
      {"intermediate unreadable", [this] { png_->serveIntermediate = false; },
       "VantrixPortrait: 无法读取高清化结果"},
      {"result cannot be created",
       [this] { png_->statuses = {platform::PngWriteStatus::Written, platform::PngWriteStatus::CannotCreate}; },
       "VantrixPortrait: 无法生成人像结果"},
      {"result cannot be finished",
       [this] { png_->statuses = {platform::PngWriteStatus::Written, platform::PngWriteStatus::CannotFinalize}; },
       "VantrixPortrait: 无法写入人像结果"},
      {"background pass fails with its own message",
       [this] { png_->statuses = {platform::PngWriteStatus::CannotFinalize}; },
       "VantrixSuperResolution: 无法写入高清化结果"},
      {"face output not finite",
       [this] {
         models_->predictor = [](const platform::Features& in) {
           auto out = answer(in);
           // The input height of 512 picks out the face model, so the background pass still gets
           // clean tiles. One NaN among the 786,432 values is enough to reject the face.
           if (in.at("input").shape()[2] == 512) static_cast<float*>(out["output"].data())[7] = NAN;
           return out;
         };
       },
       "VantrixPortrait: 人像修复未完成，请重试"},
      {"face prediction fails",
       [this] {
         models_->predictor = [](const platform::Features& in) {
           // An error from a foreign domain comes out as the general portrait message, without
           // "shape mismatch".
           if (in.at("input").shape()[2] == 512) throw platform::PlatformError("Runtime", 9, "shape mismatch");
           return answer(in);
         };
       },
       "VantrixPortrait: 本地人像修复失败，请重试或使用通用增强"},
  };
  for (const auto& c : cases) {
    // All cases share one fixture, so every setting that an arrange function may change goes back
    // to its default first.
    png_->serveIntermediate = true;
    png_->statuses.clear();
    models_->predictor = answer;
    c.arrange();
    EXPECT_EQ(run(), c.expected) << c.name;
    EXPECT_FALSE(intermediateLeft()) << c.name;
  }
}

}  // namespace
}  // namespace clipvane
