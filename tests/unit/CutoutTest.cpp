// The cut-out on a tiny fake subject model and a scripted refinement: what the model is
// fed, how its map becomes seeds and the refined coverage subjects, the order of the
// checks, the messages and the output.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "ImageTools/Cutout.h"
#include "ImageTools/SubjectMask.h"
#include "Protocol/Errors.h"
#include "fakes/FakeForegroundMasker.h"
#include "fakes/FakeImageIO.h"
#include "fakes/FakeModelRuntime.h"
#include "fakes/FakePngWriter.h"

namespace clipvane {
namespace {

using fakes::FakeForegroundMasker;
using platform::ArrayDataType;
using platform::MultiArray;
using platform::SubjectSeed;

constexpr int kSide = 320;
const std::string kModelFile = "/shipped/subject-model/u2netp.onnx";
const std::string kMissingModel = "安装不完整：缺少组件“subject-model/u2netp.onnx”，请重新安装。";

// The model's map with p(x, y) at every cell of the 320 × 320 grid.
platform::Features mapOf(const std::function<float(int, int)>& p) {
  MultiArray map({1, 1, kSide, kSide}, ArrayDataType::Float32);
  auto* v = static_cast<float*>(map.data());
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) v[y * kSide + x] = p(x, y);
  // The other six maps of the model are there too, and not used.
  return {{"1959", map}, {"1960", MultiArray({1, 1, kSide, kSide}, ArrayDataType::Float32)}};
}

platform::Bitmap picture(int width, int height, const std::function<std::array<std::uint8_t, 3>(int, int)>& colour) {
  platform::Bitmap b = platform::Bitmap::make(width, height, platform::PixelLayout::RGBA);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const auto c = colour(x, y);
      std::uint8_t* p = b.row(y) + 4 * x;
      p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
    }
  return b;
}

struct Cutout : ::testing::Test {
  std::shared_ptr<fakes::FakeImageIO> images = std::make_shared<fakes::FakeImageIO>();
  std::shared_ptr<FakeForegroundMasker> masker = std::make_shared<FakeForegroundMasker>();
  std::shared_ptr<fakes::FakeModelRuntime> models = std::make_shared<fakes::FakeModelRuntime>();
  std::shared_ptr<fakes::FakePngWriter> png = std::make_shared<fakes::FakePngWriter>();
  platform::Platform platform;
  std::vector<MultiArray> inputs;
  std::function<float(int, int)> map = [](int, int) { return 0.0f; };
  void SetUp() override {
    platform.images = images;
    platform.foreground = masker;
    platform.models = models;
    platform.png = png;
    models->shippedFiles = {kModelFile};
    models->predictor = [this](const platform::Features& in) {
      inputs.push_back(in.at("input.1"));
      return mapOf(map);
    };
  }
  platform::ErrorInfo failure(const std::string& input) {
    try {
      extractForeground(platform, input, "/out.png");
    } catch (...) {
      return describeError(std::current_exception());
    }
    return {};
  }
};

TEST_F(Cutout, KeepsEverySubjectTheModelFindsAtTheInputsSize) {
  images->add("/in", fakes::FakePicture::solid(400, 200, 10, 20, 30));
  // Two blobs on the model's grid: x 40…119, y 32…127 and x 240…279, y 160…287.
  map = [](int x, int y) {
    return (x >= 40 && x < 120 && y >= 32 && y < 128) || (x >= 240 && x < 280 && y >= 160 && y < 288) ? 0.97f
                                                                                                       : 0.02f;
  };
  extractForeground(platform, "/in", "/out.png");
  EXPECT_EQ(models->opens, 1);
  EXPECT_EQ(models->loads, 0);  // the model file itself, no compiled copy
  ASSERT_EQ(png->paths, std::vector<std::string>{"/out.png"});
  EXPECT_EQ(masker->requestedInstances, (std::vector<int>{1, 2}));
  const auto& out = png->written.at(0);
  EXPECT_EQ(out.width, 400);
  EXPECT_EQ(out.height, 200);
  const auto alpha = [&](int x, int y) { return out.row(y)[4 * x + 3]; };
  EXPECT_EQ(alpha(100, 50), 255);   // first subject (x 50…149, y 20…79 of the picture)
  EXPECT_EQ(alpha(325, 150), 255);  // second (x 300…349, y 100…179)
  EXPECT_EQ(out.row(50)[4 * 100 + 2], 30);
  EXPECT_EQ(alpha(200, 50), 0);  // background: transparent black
  EXPECT_EQ(out.row(50)[4 * 200 + 0], 0);
  const auto label = [&](int x, int y) { return masker->labels.labels[static_cast<std::size_t>(y) * 400 + x]; };
  EXPECT_EQ(label(100, 50), 1);
  EXPECT_EQ(label(325, 150), 2);
}

TEST_F(Cutout, TheModelSeesThePictureAveragedToItsGridAndNormalised) {
  const float mean[3] = {0.485f, 0.456f, 0.406f}, deviation[3] = {0.229f, 0.224f, 0.225f};
  struct Case {
    const char* name;
    platform::Bitmap picture;
    // Expected value of channel c at grid cell (x, y) before normalisation, and the
    // picture's largest averaged channel value.
    std::function<float(int, int, int)> expected;
    float largest;
  };
  const Case cases[] = {
      // Three columns to a cell, the aspect ratio ignored: red 240, 0, 0 averages to 80.
      {"averaged down", picture(960, 160, [](int x, int) -> std::array<std::uint8_t, 3> {
         return {static_cast<std::uint8_t>(x % 3 == 0 ? 240 : 0), 120, 60};
       }),
       [](int, int, int c) { return c == 0 ? 80.0f : c == 1 ? 120.0f : 60.0f; }, 120.0f},
      // A picture smaller than the grid is spread over it.
      {"spread up", picture(160, 64, [](int x, int y) -> std::array<std::uint8_t, 3> {
         return {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 7};
       }),
       [](int x, int y, int c) {
         return c == 0 ? static_cast<float>(x / 2) : c == 1 ? static_cast<float>(y / 5) : 7.0f;
       },
       159.0f},
      // Black has nothing to be divided by and stays black.
      {"black", picture(50, 50, [](int, int) -> std::array<std::uint8_t, 3> { return {0, 0, 0}; }),
       [](int, int, int) { return 0.0f; }, 1.0f},
  };
  for (const auto& c : cases) {
    const MultiArray input = subjectModelInput(c.picture);
    ASSERT_EQ(input.shape(), (std::vector<std::int64_t>{1, 3, kSide, kSide})) << c.name;
    ASSERT_EQ(input.dataType(), ArrayDataType::Float32);
    const auto* v = static_cast<const float*>(input.data());
    for (int channel = 0; channel < 3; ++channel)
      for (auto [x, y] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{7, 3}, std::pair{319, 319}, std::pair{160, 200}}) {
        const float want = (c.expected(x, y, channel) / c.largest - mean[channel]) / deviation[channel];
        EXPECT_NEAR(v[(channel * kSide + y) * kSide + x], want, 1e-4) << c.name << " c" << channel << " " << x << "," << y;
      }
  }
  // Through the command: fed under the model's input name, once.
  images->add("/in", fakes::FakePicture::solid(30, 20, 255, 0, 0));
  EXPECT_EQ(failure("/in").description, "没有识别到主体，请缩小框选范围后重试");
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_NEAR(static_cast<const float*>(inputs[0].data())[0], (1.0f - 0.485f) / 0.229f, 1e-4);
}

TEST_F(Cutout, TheMapSeedsTheRefinementAtThePicturesSizeAsItIs) {
  // Columns below 160 of the grid say background, the rest subject: brought ten times
  // up bilinearly, the map crosses 0.1 at x 1596, 0.5 at 1600 and 0.9 at 1604.
  map = [](int x, int) { return x < 160 ? 0.0f : 1.0f; };
  images->add("/wide", fakes::FakePicture::solid(3200, 20));
  extractForeground(platform, "/wide", "/out.png");
  ASSERT_EQ(masker->seeds.width, 3200);
  ASSERT_EQ(masker->seeds.height, 20);
  const auto seed = [&](int x) { return masker->seeds.seeds[static_cast<std::size_t>(10) * 3200 + x]; };
  const std::pair<int, SubjectSeed> expected[] = {
      {0, SubjectSeed::Background},           {1595, SubjectSeed::Background},
      {1596, SubjectSeed::ProbableBackground}, {1599, SubjectSeed::ProbableBackground},
      {1600, SubjectSeed::ProbableForeground}, {1603, SubjectSeed::ProbableForeground},
      {1604, SubjectSeed::Foreground},         {3199, SubjectSeed::Foreground}};
  for (auto [x, want] : expected) EXPECT_EQ(seed(x), want) << x;

  // The bounds themselves, out-of-range values and what is not a number, one row of
  // the grid each.
  const float values[] = {0.9f, 0.5f, 0.1f, 0.10001f, 1.7f, -0.4f, std::numeric_limits<float>::quiet_NaN(), 0.4999f};
  const SubjectSeed seeds[] = {SubjectSeed::Foreground,         SubjectSeed::ProbableForeground,
                               SubjectSeed::Background,         SubjectSeed::ProbableBackground,
                               SubjectSeed::Foreground,         SubjectSeed::Background,
                               SubjectSeed::Background,         SubjectSeed::ProbableBackground};
  map = [&](int, int y) { return values[y % 8]; };
  images->add("/grid", fakes::FakePicture::solid(kSide, kSide));
  failure("/grid");
  for (int row = 0; row < 8; ++row)
    EXPECT_EQ(masker->seeds.seeds[static_cast<std::size_t>(row) * kSide + 5], seeds[row]) << values[row];
}

TEST_F(Cutout, AFaintMapIsNoSubject) {
  // A map that never reaches a half (the answer to a picture without a subject) must not
  // be stretched into one.
  images->add("/in", fakes::FakePicture::solid(64, 48, 90, 120, 150));
  map = [](int x, int y) { return 0.05f + 0.4f * static_cast<float>(x + y) / 640.0f; };
  auto e = failure("/in");
  EXPECT_EQ(e.domain, "VantrixCutout");
  EXPECT_EQ(e.description, "没有识别到主体，请缩小框选范围后重试");
  EXPECT_EQ(masker->refinements, 1);
  EXPECT_TRUE(png->paths.empty());
}

TEST_F(Cutout, SubjectsAreTheConnectedPartsOfAtLeastATwoHundredthOfThePicture) {
  // 500 × 400: parts of 400 pixels and more are kept.
  images->add("/in", fakes::FakePicture::solid(500, 400, 1, 2, 3));
  map = [](int, int) { return 1.0f; };
  auto coverage = FakeForegroundMasker::boxes(500, 400, {{10, 10, 20, 20}, {100, 10, 19, 21}, {300, 300, 10, 20}});
  // Two 10 × 20 blocks touching at a corner are one part of 400 pixels.
  for (int y = 320; y < 340; ++y)
    for (int x = 310; x < 320; ++x) coverage[static_cast<std::size_t>(y) * 500 + x] = 255;
  // Covered less than half is not covered: this block stays apart from the first.
  for (int x = 30; x < 40; ++x) coverage[static_cast<std::size_t>(15) * 500 + x] = 127;
  for (int y = 200; y < 220; ++y)
    for (int x = 200; x < 220; ++x) coverage[static_cast<std::size_t>(y) * 500 + x] = 128;
  masker->coverage = coverage;
  extractForeground(platform, "/in", "/out.png");
  EXPECT_EQ(masker->requestedInstances, (std::vector<int>{1, 2, 3}));
  const auto label = [&](int x, int y) { return masker->labels.labels[static_cast<std::size_t>(y) * 500 + x]; };
  EXPECT_EQ(label(10, 10), 1);
  EXPECT_EQ(label(29, 29), 1);
  EXPECT_EQ(label(35, 15), 0);
  EXPECT_EQ(label(110, 20), 0);  // 399 pixels
  EXPECT_EQ(label(210, 210), 2);
  EXPECT_EQ(label(305, 305), 3);
  EXPECT_EQ(label(315, 335), 3);
  EXPECT_EQ(png->written.at(0).row(20)[4 * 110 + 3], 0);

  masker->coverage = FakeForegroundMasker::boxes(500, 400, {{0, 0, 19, 21}, {400, 300, 20, 19}});
  EXPECT_EQ(failure("/in").description, "没有识别到主体，请缩小框选范围后重试");
}

TEST_F(Cutout, APictureHoldsASubjectOnlyWhenTheModelVouchesForOneOfItsParts) {
  // What the model said (p per cell of its grid) and what the refinement made of it (the
  // pixels covered), on pictures of the grid's size (a part's body is what an erosion
  // by one pixel leaves) and of three times its width (by three pixels).
  using Shape = std::function<bool(int, int)>;
  auto box = [](int left, int top, int width, int height) -> Shape {
    return [=](int x, int y) { return x >= left && x < left + width && y >= top && y < top + height; };
  };
  // A net of lines two pixels wide over 96 × 96, as GrabCut draws along a wall's mortar.
  const Shape net = [](int x, int y) {
    return x >= 100 && x < 196 && y >= 100 && y < 196 && (x % 12 < 2 || y % 12 < 2);
  };
  // Sure (0.95) left of column `cells` of the grid, probable (0.7) elsewhere.
  auto sureLeftOf = [](int cells) { return [=](int x, int) { return x < cells ? 0.95f : 0.7f; }; };
  auto sureAbove = [](int cells) { return [=](int, int y) { return y < cells ? 0.95f : 0.7f; }; };
  struct Case {
    const char* name;
    int width, height;
    std::function<float(int, int)> map;
    Shape covered;
    std::vector<int> instances;  // none: no subject
  };
  const Case cases[] = {
      {"a block the model is sure of", kSide, kSide, [](int, int) { return 0.97f; }, box(100, 100, 40, 40), {1}},
      {"a block never sure", kSide, kSide, [](int, int) { return 0.85f; }, box(100, 100, 40, 40), {}},
      // 24 and 12 of its 1,600 pixels sure: 1.5 % and 0.75 %.
      {"a block sure in 1.5 % of it", kSide, kSide,
       [](int x, int y) { return x >= 100 && x < 106 && y >= 100 && y < 104 ? 0.95f : 0.7f; }, box(100, 100, 40, 40),
       {1}},
      {"a block sure in 0.75 % of it", kSide, kSide,
       [](int x, int y) { return x >= 100 && x < 104 && y >= 100 && y < 103 ? 0.95f : 0.7f; }, box(100, 100, 40, 40),
       {}},
      {"a net of lines sure in a tenth of it", kSide, kSide, sureLeftOf(110), net, {}},
      {"a net of lines mostly sure (strokes drawn)", kSide, kSide, sureLeftOf(170), net, {1}},
      // Bars 200 long sure in a tenth: 3 wide, a third is left; 4 wide, very nearly half.
      {"a bar three pixels wide", kSide, kSide, sureLeftOf(80), box(60, 150, 200, 3), {}},
      {"a bar four pixels wide", kSide, kSide, sureLeftOf(80), box(60, 150, 200, 4), {1}},
      {"a standing bar three pixels wide", kSide, kSide, sureAbove(80), box(150, 60, 3, 200), {}},
      {"a standing bar four pixels wide", kSide, kSide, sureAbove(80), box(150, 60, 4, 200), {1}},
      // Three times wider: the erosion reaches three pixels, and an eighth is sure.
      {"a bar six pixels wide in a larger picture", 3 * kSide, 2 * kSide, sureLeftOf(40), box(0, 300, 960, 6), {}},
      {"a bar fourteen pixels wide in a larger picture", 3 * kSide, 2 * kSide, sureLeftOf(40), box(0, 300, 960, 14),
       {1}},
      // Beside a part the model vouches for, a part it never was sure of is kept too.
      {"a block never sure beside a sure one", kSide, kSide,
       [](int x, int) { return x < 160 ? 0.97f : 0.8f; },
       [](int x, int y) { return (x >= 20 && x < 50 && y >= 20 && y < 50) || (x >= 200 && x < 230 && y >= 200 && y < 230); },
       {1, 2}},
  };
  for (const auto& c : cases) {
    const std::string input = std::string("/") + c.name;
    images->add(input, fakes::FakePicture::solid(c.width, c.height));
    map = c.map;
    std::vector<std::uint8_t> coverage(static_cast<std::size_t>(c.width) * c.height, 0);
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x)
        if (c.covered(x, y)) coverage[static_cast<std::size_t>(y) * c.width + x] = 255;
    masker->coverage = coverage;
    masker->requestedInstances.clear();
    png->paths.clear();
    const auto e = failure(input);
    if (c.instances.empty()) {
      EXPECT_EQ(e.description, "没有识别到主体，请缩小框选范围后重试") << c.name;
      EXPECT_TRUE(png->paths.empty()) << c.name;
    } else {
      EXPECT_EQ(e.description, "") << c.name;
      EXPECT_EQ(masker->requestedInstances, c.instances) << c.name;
    }
  }
}

TEST_F(Cutout, AMissingOrDamagedModelIsAMissingPartWhateverThePicture) {
  images->add("/in", fakes::FakePicture::solid(8, 8));
  map = [](int, int) { return 1.0f; };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // Found when the model is opened, before the picture is read; the others only show
    // once it runs.
    bool atOpening;
  };
  const Case cases[] = {
      {"no model file", [this] { models->shippedFiles.clear(); }, true},
      {"not a model", [this] { models->openError = platform::PlatformError("ClipvaneModelRuntime", 2, "无法加载模型"); },
       true},
      {"no model runtime", [this] { platform.models.reset(); }, true},
      {"does not run", [this] {
         models->predictor = [](const platform::Features&) -> platform::Features {
           throw platform::PlatformError("ClipvaneModelRuntime", 3, "模型运行失败");
         };
       }, false},
      {"no such output", [this] { models->predictor = [](const platform::Features&) { return platform::Features{}; }; },
       false},
      {"another shape", [this] {
         models->predictor = [](const platform::Features&) {
           return platform::Features{{"1959", MultiArray({1, 1, 160, 160}, ArrayDataType::Float32)}};
         };
       }, false},
  };
  for (const auto& c : cases) {
    SetUp();
    models->openError.reset();
    c.arrange();
    for (const char* input : {"/in", "/nothing"}) {
      if (!c.atOpening && std::string(input) == "/nothing") continue;
      auto e = failure(input);
      EXPECT_EQ(e.domain, "VantrixCutout") << c.name;
      EXPECT_EQ(e.description, kMissingModel) << c.name << " " << input;
    }
  }
  EXPECT_EQ(masker->refinements, 0);
  EXPECT_TRUE(png->paths.empty());
}

TEST_F(Cutout, SixteenMillionPixelsAreTheLimitCheckedBeforeDecoding) {
  images->add("/limit", fakes::FakePicture::solid(4000, 4000));
  images->add("/over", fakes::FakePicture::solid(4000, 4001));
  map = [](int, int) { return 1.0f; };
  auto e = failure("/over");
  EXPECT_EQ(e.domain, "VantrixCutout");
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.description, "抠图图片无效或过大，请缩小框选范围");
  EXPECT_EQ(images->decodes(), 0);  // refused from the header, before decoding
  EXPECT_EQ(models->predictions, 0);
  EXPECT_EQ(masker->refinements, 0);
  extractForeground(platform, "/limit", "/out.png");
  EXPECT_EQ(masker->seenWidth, 4000);
  EXPECT_EQ(masker->seenHeight, 4000);
}

TEST_F(Cutout, MessagesOfEachFailure) {
  images->add("/in", fakes::FakePicture::solid(8, 8));
  images->add("/broken", fakes::FakePicture::headerOnly(8, 8));
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* input;
    std::string domain, message;
  };
  auto none = [this] { map = [](int, int) { return 0.0f; }; };
  auto subject = [this] { map = [](int x, int y) { return x > 40 && x < 200 && y > 40 && y < 200 ? 1.0f : 0.0f; }; };
  const Case cases[] = {
      {"missing file", subject, "/nothing", "VantrixCutout", "抠图图片无效或过大，请缩小框选范围"},
      {"undecodable", subject, "/broken", "VantrixCutout", "抠图图片无效或过大，请缩小框选范围"},
      {"no subject", none, "/in", "VantrixCutout", "没有识别到主体，请缩小框选范围后重试"},
      {"nothing covered", [this, subject] { subject(); masker->coverage = std::vector<std::uint8_t>(64, 0); },
       "/in", "VantrixCutout", "没有识别到主体，请缩小框选范围后重试"},
      {"refinement fails", [this, subject] { subject(); masker->refineError = platform::PlatformError("Det", 3, "坏了"); },
       "/in", "Det", "坏了"},
      {"masked image fails", [this, subject] { subject(); masker->maskError = platform::PlatformError("Mask", 4, "蒙版坏了"); },
       "/in", "Mask", "蒙版坏了"},
      {"nothing rendered", [this, subject] { subject(); masker->emptyImage = true; },
       "/in", "VantrixCutout", "无法生成透明主体图片"},
      {"destination", [this, subject] { subject(); png->status = platform::PngWriteStatus::CannotCreate; },
       "/in", "VantrixCutout", "无法生成透明主体图片"},
      {"finalize", [this, subject] { subject(); png->status = platform::PngWriteStatus::CannotFinalize; },
       "/in", "VantrixCutout", "无法写入抠图结果"},
  };
  for (const auto& c : cases) {
    masker->refineError.reset();
    masker->maskError.reset();
    masker->coverage.reset();
    masker->emptyImage = false;
    png->status = platform::PngWriteStatus::Written;
    c.arrange();
    auto e = failure(c.input);
    EXPECT_EQ(e.domain, c.domain) << c.name;
    EXPECT_EQ(e.description, c.message) << c.name;
  }
  // Only the two PNG failures got as far as writing.
  EXPECT_EQ(png->paths.size(), 2u);
}

TEST_F(Cutout, AnUnavailableDetectorFailsBeforeTheInputIsRead) {
  masker->isAvailable = false;
  images->add("/in", fakes::FakePicture::solid(8, 8));
  EXPECT_EQ(failure("/in").description, "抠图需要 macOS 14 或更新版本，请升级系统后再使用。");
  EXPECT_EQ(images->decodes(), 0);
  EXPECT_EQ(models->opens, 0);
}

}  // namespace
}  // namespace clipvane
