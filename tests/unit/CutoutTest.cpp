// The cut-out's order of checks, its messages and its output, through a scripted
// subject detector.
#include <gtest/gtest.h>

#include "ImageTools/Cutout.h"
#include "Protocol/Errors.h"
#include "fakes/FakeForegroundMasker.h"
#include "fakes/FakeImageIO.h"
#include "fakes/FakePngWriter.h"

namespace clipvane {
namespace {

using fakes::FakeForegroundMasker;

// SetUp puts the fakes into the Platform that extractForeground receives. The fixture keeps its
// own shared pointers to the same objects, so a test can script a fake or read its counters before
// and after the call.
struct Cutout : ::testing::Test {
  std::shared_ptr<fakes::FakeImageIO> images = std::make_shared<fakes::FakeImageIO>();
  std::shared_ptr<FakeForegroundMasker> masker = std::make_shared<FakeForegroundMasker>();
  std::shared_ptr<fakes::FakePngWriter> png = std::make_shared<fakes::FakePngWriter>();
  platform::Platform platform;
  void SetUp() override {
    platform.images = images;
    platform.foreground = masker;
    platform.png = png;
  }
  // Runs a cut-out that is expected to throw and returns the described error. If nothing is
  // thrown, the result is an empty ErrorInfo, so an unexpected success shows up as a mismatch in
  // domain or description.
  platform::ErrorInfo failure(const std::string& input) {
    try {
      extractForeground(platform, input, "/out.png");
    } catch (...) {
      return describeError(std::current_exception());
    }
    return {};
  }
};

TEST_F(Cutout, KeepsEverySubjectAtTheInputsSize) {
  images->add("/in", fakes::FakePicture::solid(40, 30, 10, 20, 30));
  masker->mask = FakeForegroundMasker::boxes(40, 30, {{2, 2, 5, 5}, {30, 20, 4, 4}});
  extractForeground(platform, "/in", "/out.png");
  ASSERT_EQ(png->paths, std::vector<std::string>{"/out.png"});
  // Instances are numbered from 1, and both have to be asked for: requesting the first alone would
  // lose the second box.
  EXPECT_EQ(masker->requestedInstances, (std::vector<int>{1, 2}));
  const auto& out = png->written.at(0);
  EXPECT_EQ(out.width, 40);
  EXPECT_EQ(out.height, 30);
  // A pixel takes four bytes, so 4 * x + 3 is the alpha of column x.
  EXPECT_EQ(out.row(3)[4 * 3 + 3], 255);    // first subject
  EXPECT_EQ(out.row(21)[4 * 31 + 3], 255);  // second subject
  // Row 3 crosses the first box and column 31 the second, but their crossing lies in neither. A
  // cut along the rectangle around both subjects would leave this pixel opaque.
  EXPECT_EQ(out.row(3)[4 * 31 + 0], 0);     // background: transparent black
  EXPECT_EQ(out.row(3)[4 * 31 + 3], 0);
}

// 4000 × 4000 is exactly 16,000,000 pixels and passes; one more row makes 16,004,000 and is
// refused.
TEST_F(Cutout, SixteenMillionPixelsAreTheLimitCheckedBeforeDetection) {
  images->add("/limit", fakes::FakePicture::solid(4000, 4000));
  images->add("/over", fakes::FakePicture::solid(4000, 4001));
  masker->mask = FakeForegroundMasker::boxes(4000, 4000, {{0, 0, 10, 10}});
  auto e = failure("/over");
  EXPECT_EQ(e.domain, "VantrixCutout");
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.description, "抠图图片无效或过大，请缩小框选范围");
  // Both counters must be checked before the "/limit" run, which goes on to detection.
  EXPECT_EQ(images->decodes(), 0);  // refused from the header, before decoding
  EXPECT_EQ(masker->detections, 0);
  extractForeground(platform, "/limit", "/out.png");
  EXPECT_EQ(masker->seenWidth, 4000);
  EXPECT_EQ(masker->seenHeight, 4000);
}

TEST_F(Cutout, MessagesOfEachFailure) {
  images->add("/in", fakes::FakePicture::solid(8, 8));
  images->add("/broken", fakes::FakePicture::headerOnly(8, 8));
  // Failures of the cut-out itself carry its own domain, while an error from the detector or the
  // masking step keeps the domain and message it was thrown with.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* input;
    std::string domain, message;
  };
  // No mask at all and a mask without instances are different answers of the detector, yet both
  // end in the same message.
  auto none = [this] { masker->mask.reset(); };
  auto noInstances = [this] {
    masker->mask = FakeForegroundMasker::boxes(8, 8, {});
  };
  auto subject = [this] { masker->mask = FakeForegroundMasker::boxes(8, 8, {{1, 1, 2, 2}}); };
  const Case cases[] = {
      {"missing file", subject, "/nothing", "VantrixCutout", "抠图图片无效或过大，请缩小框选范围"},
      {"undecodable", subject, "/broken", "VantrixCutout", "抠图图片无效或过大，请缩小框选范围"},
      {"no observation", none, "/in", "VantrixCutout", "没有识别到主体，请缩小框选范围后重试"},
      {"no instance", noInstances, "/in", "VantrixCutout", "没有识别到主体，请缩小框选范围后重试"},
      {"detector fails", [this, subject] { subject(); masker->detectError = platform::PlatformError("Det", 3, "坏了"); },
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
  // The cases share one fixture, so errors and statuses are cleared before arranging. The mask
  // needs no reset because each arrange sets it. The recorded PNG paths are left to add up for the
  // count after the loop.
  for (const auto& c : cases) {
    masker->detectError.reset();
    masker->maskError.reset();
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

// The input is a good picture, so the detector is the one thing that can fail here.
TEST_F(Cutout, AnUnavailableDetectorFailsBeforeTheInputIsRead) {
  masker->isAvailable = false;
  images->add("/in", fakes::FakePicture::solid(8, 8));
  EXPECT_EQ(failure("/in").description, "抠图需要 macOS 14 或更新版本，请升级系统后再使用。");
  EXPECT_EQ(images->decodes(), 0);
}

}  // namespace
}  // namespace clipvane
