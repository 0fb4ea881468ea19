// superResolve on fakes: reading outputs through their strides, the order of checks,
// the compiled-model cache and its single retry, the result's failure messages.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include "fakes/DescriptorOutput.h"
#include "fakes/FakeImageIO.h"
#include "fakes/FakeModelRuntime.h"
#include "fakes/FakePngWriter.h"
#include "Protocol/Events.h"
#include "SuperResolution/SuperResolution.h"

using namespace clipvane;
using platform::ArrayDataType;
using platform::MultiArray;
namespace fs = std::filesystem;

namespace {

// ×2 nearest into a Float64 array with padded, non-contiguous strides.
platform::Features paddedNearest(const platform::Features& in) {
  const MultiArray& input = in.at("input");
  const float* src = static_cast<const float*>(input.data());
  // Strides count elements, not bytes. Each row has 3 spare elements after its 512, and each plane
  // 7 more after its rows, giving 512 × 515 + 7 = 263,687. A reader that assumes packed data lands
  // on the wrong elements.
  const std::int64_t rowStride = 515, planeStride = 512 * 515 + 7;
  // The vector starts zeroed, so padding read by mistake shows up as 0. The returned array shares
  // ownership of it, which keeps the data alive after this function.
  auto storage = std::make_shared<std::vector<std::byte>>(3 * planeStride * sizeof(double));
  double* out = reinterpret_cast<double*>(storage->data());
  // For channel 1, y = 3, x = 5 the target is 263,687 + 3 × 515 + 5 = 265,237 and the source is
  // 65,536 + 1 × 256 + 2 = 65,794, as the halves are rounded down.
  for (int ch = 0; ch < 3; ++ch)
    for (int y = 0; y < 512; ++y)
      for (int x = 0; x < 512; ++x)
        out[ch * planeStride + y * rowStride + x] = src[ch * 256 * 256 + (y / 2) * 256 + x / 2];
  return {{"output", MultiArray({1, 3, 512, 512}, {3 * planeStride, planeStride, rowStride, 1},
                                ArrayDataType::Float64, storage)}};
}

class SuperResolutionTest : public ::testing::Test {
 protected:
  SuperResolutionTest() {
    platform_.images = images_;
    platform_.models = models_;
    platform_.png = png_;
    models_->predictor = paddedNearest;
    // Process id and test name keep tests running in parallel from sharing a compiled model.
    dir_ = fs::temp_directory_path() / ("clipvane-sr-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // Named but not created, so a test begins with an empty cache unless it puts something there.
    compiled_ = (dir_ / "model.c").string();
  }
  ~SuperResolutionTest() override { fs::remove_all(dir_); }

  std::string run(const std::string& input = "/in.png") {
    progress_.clear();
    try {
      superResolve(platform_, input, "/out.png", "/model.onnx", compiled_,
                   [this](const std::string& stage, double p) { progress_.emplace_back(stage, p); });
    } catch (const platform::PlatformError& e) {
      return e.info().description;
    } catch (const CaptureFailure& e) {
      return e.message();
    }
    return "";
  }

  std::shared_ptr<fakes::FakeImageIO> images_ = std::make_shared<fakes::FakeImageIO>();
  std::shared_ptr<fakes::FakeModelRuntime> models_ = std::make_shared<fakes::FakeModelRuntime>();
  std::shared_ptr<fakes::FakePngWriter> png_ = std::make_shared<fakes::FakePngWriter>();
  platform::Platform platform_;
  fs::path dir_;
  std::string compiled_;
  std::vector<std::pair<std::string, double>> progress_;
};

TEST_F(SuperResolutionTest, ReadsFloat64OutputThroughItsStrides) {
  // Premultiplying by 128/255 gives 200 → 100.4, 100 → 50.2 and 50 → 25.1, rounded to 100, 50 and
  // 25.
  images_->add("/in.png", fakes::FakePicture::solid(3, 2, 200, 100, 50, 128));
  ASSERT_EQ(run(), "");
  ASSERT_EQ(png_->written.size(), 1u);
  const platform::Bitmap& out = png_->written[0];
  EXPECT_EQ(out.width, 6);
  EXPECT_EQ(out.height, 4);
  EXPECT_TRUE(out.premultiplied);
  // Premultiplied 100, 50, 25 at alpha 128 go through the model and come back.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) {
      const std::uint8_t* p = out.row(y) + x * 4;
      EXPECT_EQ(p[0], 100);
      EXPECT_EQ(p[1], 50);
      EXPECT_EQ(p[2], 25);
      EXPECT_EQ(p[3], 128);
    }
  // Small as the picture is, the model's input keeps its fixed tile shape, so the 6 × 4 result has
  // to be cut out of a 512 × 512 output.
  EXPECT_EQ(models_->probes.at(0).at("input"), (std::vector<std::int64_t>{1, 3, 256, 256}));
  EXPECT_EQ(models_->computeUnits.at(0), platform::ComputeUnits::CPUAndGPU);
}

TEST_F(SuperResolutionTest, RefusesTooManyPixelsBeforeDecodingOrAnyModelWork) {
  // One pixel above the limit of 8,000,000. The size must be judged from the header, since this
  // picture has nothing else.
  images_->add("/in.png", fakes::FakePicture::headerOnly(2666667, 3));  // 8,000,001
  EXPECT_EQ(run(), "高清化图片无效或超过800万像素，请缩小选区");
  EXPECT_EQ(images_->decodes(), 0);
  EXPECT_TRUE(progress_.empty());
  EXPECT_EQ(models_->compiles + models_->loads, 0);
  // A file that cannot be found gets the same message as one that is too large.
  EXPECT_EQ(run("/missing.png"), "高清化图片无效或超过800万像素，请缩小选区");
}

TEST_F(SuperResolutionTest, ProgressRisesTileByTile) {
  // A tile of 256 less a margin of 32 on both sides leaves a core of 192. 385 is one more than 2 ×
  // 192 and 193 one more than 192, so 3 × 2 = 6 tiles are needed.
  images_->add("/in.png", fakes::FakePicture::solid(385, 193));
  ASSERT_EQ(run(), "");
  ASSERT_EQ(progress_.size(), 7u);
  EXPECT_EQ(progress_[0], std::make_pair(std::string("prepare"), 0.0));
  for (int k = 1; k <= 6; ++k) {
    EXPECT_EQ(progress_[k].first, "inference");
    EXPECT_DOUBLE_EQ(progress_[k].second, k / 6.0);
  }
  // Compared exactly: the final step must be 1.0 and not just close to it.
  EXPECT_EQ(progress_.back().second, 1.0);
  EXPECT_EQ(models_->predictions, 6);
}

TEST_F(SuperResolutionTest, CompilesOnceAndReusesTheCache) {
  images_->add("/in.png", fakes::FakePicture::solid(4, 4));
  ASSERT_EQ(run(), "");
  ASSERT_EQ(run(), "");
  EXPECT_EQ(models_->compiles, 1);
  // The loaded model is not kept between runs; the second run loads the compiled folder again.
  EXPECT_EQ(models_->loads, 2);
  EXPECT_TRUE(fs::is_directory(compiled_));
}

TEST_F(SuperResolutionTest, ARunThatFindsTheSameModelCompiledByAnotherMeanwhileUsesThatCopy) {
  images_->add("/in.png", fakes::FakePicture::solid(4, 4));
  models_->duringCompile = [&] {
    const std::string theirs = models_->compile("/model.onnx", {});
    fs::rename(theirs, compiled_);
  };
  ASSERT_EQ(run(), "");
  EXPECT_EQ(models_->compiles, 2);
  EXPECT_EQ(models_->loads, 1);
  // Ours went; theirs is the one in place.
  ASSERT_EQ(models_->made.size(), 2u);
  EXPECT_FALSE(fs::exists(models_->made[0]));
  EXPECT_TRUE(fs::is_directory(compiled_));
}

// A compiled folder as the fake makes it, from the model at `source`, with a file of
// the user's inside.
void fakeCompiledFolder(const std::string& path, const std::string& source) {
  fs::create_directories(path);
  // The marker is what makes the folder count as a compiled model, and `source` records which
  // model it came from. The streams are temporaries, so the files are closed before anyone reads
  // them.
  std::ofstream(fs::path(path) / "manifest") << fakes::FakeModelRuntime::kCompiledMarker;
  std::ofstream(fs::path(path) / "source") << source;
  std::ofstream(fs::path(path) / "junk") << "x";
}

TEST_F(SuperResolutionTest, ACompiledModelThatFailsToLoadIsRebuiltOnce) {
  images_->add("/in.png", fakes::FakePicture::solid(4, 4));
  // Made from another model: never answered from the cache.
  fakeCompiledFolder(compiled_, "/another.onnx");
  // The load from the cache fails, the folder is rebuilt from /model.onnx and the second load
  // succeeds: one compile, two loads.
  ASSERT_EQ(run(), "");
  EXPECT_EQ(models_->compiles, 1);
  EXPECT_EQ(models_->loads, 2);
  // `junk` tells whether the folder was replaced as a whole or written over.
  EXPECT_FALSE(fs::exists(fs::path(compiled_) / "junk"));

  // Both loads fail: the second error is the one reported.
  models_->loadResults = {platform::PlatformError("Load", 1, "first"),
                          platform::PlatformError("Load", 2, "second")};
  EXPECT_EQ(run(), "second");
  // Counts on from the 1 above, so this run rebuilt once and then gave up.
  EXPECT_EQ(models_->compiles, 2);
  // Just "prepare": no tile was started.
  EXPECT_EQ(progress_.size(), 1u);

  // The model no longer compiles: the old compiled folder stays as it was.
  fakeCompiledFolder(compiled_, "/another.onnx");
  models_->compileError = platform::PlatformError("Compile", 9, "无法编译模型");
  EXPECT_EQ(run(), "无法编译模型");
  // The new model has to compile before the old folder is removed, otherwise a failed compile
  // would cost the user what was there.
  EXPECT_TRUE(fs::exists(fs::path(compiled_) / "junk"));
}

TEST_F(SuperResolutionTest, AnythingButACompiledModelAtTheCachePathIsLeftAlone) {
  images_->add("/in.png", fakes::FakePicture::solid(4, 4));
  const std::string expected = "编译模型位置“" + compiled_ + "”已被其他文件或文件夹占用，未作改动，请另选位置";
  auto userFolder = [&] {
    fs::create_directories(compiled_);
    std::ofstream(fs::path(compiled_) / "holiday.jpg") << "photo";
  };
  auto regularFile = [&] { std::ofstream(compiled_) << "notes"; };
  // Opening a pipe without a writer for reading would block, so the code must look at the type
  // before it opens anything. ASSERT_EQ leaves this lambda, not the test.
  auto fifo = [&] { ASSERT_EQ(mkfifo(compiled_.c_str(), 0600), 0); };
  // The target would load without trouble, but the entry at the cache path is a link and is
  // refused all the same.
  auto linkToACompiledModel = [&] {
    fakeCompiledFolder((dir_ / "elsewhere").string(), "/model.onnx");
    fs::create_directory_symlink(dir_ / "elsewhere", compiled_);
  };
  // exists() follows links and reports false here, which would make the place look free.
  auto danglingLink = [&] { fs::create_symlink(dir_ / "nowhere", compiled_); };
  for (const auto& make : std::vector<std::function<void()>>{userFolder, regularFile, fifo,
                                                              linkToACompiledModel, danglingLink}) {
    make();
    // symlink_status describes the entry itself, so a link counts as a link and not as what it
    // points to.
    const auto before = fs::symlink_status(compiled_).type();
    EXPECT_EQ(run(), expected);
    EXPECT_EQ(models_->compiles + models_->loads, 0);
    EXPECT_EQ(fs::symlink_status(compiled_).type(), before);
    if (fs::is_directory(fs::symlink_status(compiled_))) {
      EXPECT_TRUE(fs::exists(fs::path(compiled_) / "holiday.jpg"));
    }
    if (fs::is_regular_file(fs::symlink_status(compiled_))) {
      EXPECT_EQ(fs::file_size(compiled_), 5u);
    }
    // Clears the place for the next case. For a link this removes the link and not its target, so
    // `elsewhere` is still there for the last check.
    fs::remove_all(compiled_);
  }
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / "junk"));
}

TEST_F(SuperResolutionTest, CompileErrorsPassUnchanged) {
  images_->add("/in.png", fakes::FakePicture::solid(4, 4));
  models_->compileError = platform::PlatformError("Compile", 9, "无法编译模型");
  EXPECT_EQ(run(), "无法编译模型");
  // Nothing half-made may stay behind, or the next run would find it at the cache path.
  EXPECT_FALSE(fs::exists(compiled_));
  EXPECT_EQ(progress_, (std::vector<std::pair<std::string, double>>{{"prepare", 0.0}}));
}

TEST_F(SuperResolutionTest, UnusableOutputs) {
  // 200 columns exceed one core of 192, so there are two tiles, and a count of one prediction
  // shows that the run ended at the first bad output.
  images_->add("/in.png", fakes::FakePicture::solid(200, 10));
  struct Case {
    const char* name;
    std::function<platform::Features(const platform::Features&)> predictor;
  } cases[] = {
      {"missing", [](const platform::Features&) { return platform::Features{}; }},
      {"renamed", [](const platform::Features& in) {
         // A usable array under another name: the output is looked up by name, not taken as the
         // sole entry.
         auto out = paddedNearest(in);
         return platform::Features{{"result", out.at("output")}};
       }},
      {"wrong shape", [](const platform::Features&) {
         return platform::Features{{"output", MultiArray({1, 3, 256, 256}, ArrayDataType::Float32)}};
       }},
      {"float16", [](const platform::Features&) {
         return platform::Features{{"output", MultiArray({1, 3, 512, 512}, ArrayDataType::Float16)}};
       }},
      {"infinite", [](const platform::Features&) {
         // Index 2 × 262,144 + 70 × 512 + 70 = 560,198 is channel 2, row 70, column 70. The 10
         // picture rows become output rows 64 to 83, so the value lies in the part that is used.
         MultiArray a({1, 3, 512, 512}, ArrayDataType::Float32);
         // Inside the first tile's core (rows and columns from 64).
         static_cast<float*>(a.data())[2 * 512 * 512 + 70 * 512 + 70] = INFINITY;
         return platform::Features{{"output", a}};
       }},
  };
  for (auto& c : cases) {
    models_->predictor = c.predictor;
    models_->predictions = 0;
    png_->written.clear();
    EXPECT_EQ(run(), "图片处理未完成，请重试") << c.name;
    EXPECT_EQ(models_->predictions, 1) << c.name << ": later tiles are not run";
    EXPECT_TRUE(png_->written.empty()) << c.name;
  }
}

TEST_F(SuperResolutionTest, PngFailuresHaveTheirOwnMessages) {
  images_->add("/in.png", fakes::FakePicture::solid(2, 2));
  png_->status = platform::PngWriteStatus::CannotCreate;
  EXPECT_EQ(run(), "无法生成高清化PNG");
  png_->status = platform::PngWriteStatus::CannotFinalize;
  EXPECT_EQ(run(), "无法写入高清化结果");
}

TEST(SrProgress, WritesOneFlushedLineWithItsOwnKeyOrder) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  setEventOutput(fakes::descriptorOutput(fds[1]));
  srProgress("prepare", 0);
  srProgress("inference", 0.5);
  srProgress("inference", 1.0 / 3.0);
  setEventOutput(nullptr);
  // The write end has to be closed before reading, or read() would wait for more instead of
  // returning 0 and the loop would not end.
  close(fds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(fds[0]);
  // Whole numbers are written without a decimal point, and 1/3 with the 16 digits that read back
  // as the same double.
  EXPECT_EQ(text,
            "{\"type\":\"super-resolution-progress\",\"stage\":\"prepare\",\"progress\":0}\n"
            "{\"type\":\"super-resolution-progress\",\"stage\":\"inference\",\"progress\":0.5}\n"
            "{\"type\":\"super-resolution-progress\",\"stage\":\"inference\",\"progress\":0.3333333333333333}\n");
}

}  // namespace
