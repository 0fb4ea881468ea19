// recognizeText on a fake picture facility and a fake recogniser: the limits, the
// language choice and the line objects.
#include <gtest/gtest.h>

#include "fakes/FakeImageIO.h"
#include "fakes/FakeTextRecognizer.h"
#include "TextRecognition/RecognizeText.h"

using namespace clipvane;
using fakes::FakePicture;
using fakes::observation;

namespace {

const char* const kUnreadable = "无法读取截图，请缩小范围后重试";
const char* const kNoLanguages = "当前系统未提供所需的文字识别语言，请更新 macOS 后重试";
// Covers both limits, the number of observations and the total length of their text.
const char* const kTooMuch = "文字过多，请缩小范围后分次提取";

class RecognizeTextTest : public ::testing::Test {
 protected:
  RecognizeTextTest() {
    platform_.images = images_;
    platform_.textRecognizer = recognizer_;
    images_->add("/p.png", FakePicture::solid(40, 30));
  }
  std::string failure(const std::string& path = "/p.png") {
    try {
      recognizeText(platform_, path);
    } catch (const CaptureFailure& e) {
      return e.message();
    }
    return "(no failure)";
  }
  std::shared_ptr<fakes::FakeImageIO> images_ = std::make_shared<fakes::FakeImageIO>();
  std::shared_ptr<fakes::FakeTextRecognizer> recognizer_ = std::make_shared<fakes::FakeTextRecognizer>();
  platform::Platform platform_;
};

TEST_F(RecognizeTextTest, SizeLimitsComeFromTheHeaderBeforeDecoding) {
  // 16384 × 1953 is 31,997,952 pixels and passes; one more row makes 32,014,336 and fails. A side
  // of 16385 is refused even when the other is 1, so side length and area are limited separately.
  struct Case {
    std::int64_t width, height;
    bool passesHeader;
  } cases[] = {{16384, 1953, true}, {16384, 1954, false}, {16385, 1, false}, {1, 16385, false},
               {0, 10, false},      {10, -1, false},      {1, 1, true}};
  for (const auto& c : cases) {
    images_->add("/h.png", FakePicture::headerOnly(c.width, c.height));
    // The counter runs on across cases, so each case compares against its own starting value.
    const int before = images_->decodes();
    // All cases end in the same message, including those that pass the header, so it is the decode
    // count below that tells them apart.
    EXPECT_EQ(failure("/h.png"), kUnreadable) << c.width << "×" << c.height;
    // Header-only pictures fail to decode: a decode shows the header passed.
    EXPECT_EQ(images_->decodes() - before, c.passesHeader ? 1 : 0) << c.width << "×" << c.height;
  }
  // A header without a height must be refused like one with a bad height.
  FakePicture noHeight = FakePicture::headerOnly(10, 10);
  noHeight.properties->pixelHeight.reset();
  images_->add("/n.png", noHeight);
  EXPECT_EQ(failure("/n.png"), kUnreadable);
  FakePicture noProperties;
  images_->add("/x.png", noProperties);
  EXPECT_EQ(failure("/x.png"), kUnreadable);
  EXPECT_EQ(failure("/missing.png"), kUnreadable);
  // None of these pictures may get as far as recognition.
  EXPECT_TRUE(recognizer_->recognized.empty());
}

TEST_F(RecognizeTextTest, KeepsThePreferredLanguagesTheSystemOffers) {
  struct Case {
    std::vector<std::string> supported;
    std::vector<std::string> used;  // empty: refused
  } cases[] = {
      {{"en-US", "fr-FR", "zh-Hant", "zh-Hans"}, {"zh-Hans", "zh-Hant", "en-US"}},
      {{"zh-Hans", "en-US"}, {"zh-Hans", "en-US"}},
      {{"zh-Hans", "zh-Hant"}, {}},
      {{"zh-hans", "en-US"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    recognizer_->supported = c.supported;
    recognizer_->recognized.clear();
    if (c.used.empty()) {
      EXPECT_EQ(failure(), kNoLanguages);
      EXPECT_TRUE(recognizer_->recognized.empty());
    } else {
      recognizeText(platform_, "/p.png");
      ASSERT_EQ(recognizer_->recognized.size(), 1u);
      const auto& options = recognizer_->recognized[0];
      EXPECT_EQ(options.languages, c.used);
      EXPECT_EQ(options.minimumTextHeight, 0.0f);
      EXPECT_EQ(recognizer_->imageSizes.back(), std::make_pair(40, 30));
    }
  }
}

TEST_F(RecognizeTextTest, PlatformErrorsPassUnchanged) {
  recognizer_->languagesError = platform::PlatformError("Lang", 7, "语言查询失败");
  // The inner handler checks the details and throws again, so that EXPECT_THROW still sees the
  // exception and its type.
  EXPECT_THROW(
      try { recognizeText(platform_, "/p.png"); } catch (const platform::PlatformError& e) {
        EXPECT_EQ(e.info().domain, "Lang");
        EXPECT_EQ(e.info().code, 7);
        throw;
      },
      platform::PlatformError);
  // Left in place, this error would end the call at the language query, before the recognition
  // error could appear.
  recognizer_->languagesError.reset();
  recognizer_->recognizeError = platform::PlatformError("Req", 3, "识别失败");
  EXPECT_THROW(recognizeText(platform_, "/p.png"), platform::PlatformError);
}

TEST_F(RecognizeTextTest, ObservationCountLimit) {
  recognizer_->observations.assign(5000, observation("字"));
  EXPECT_EQ(recognizeText(platform_, "/p.png")["lines"].size(), 5000u);
  // Empty texts would be left out of the result, but they count here: the limit is on
  // observations, not on the lines returned.
  recognizer_->observations.assign(5001, fakes::observation(""));
  EXPECT_EQ(failure(), kTooMuch);
}

TEST_F(RecognizeTextTest, TextLengthCountsUtf16UnitsIncludingLinesLeftOut) {
  // Three bytes in UTF-8. The accepted case with 150,000 of them has 450,000 bytes from these
  // alone, so a limit on bytes would refuse it.
  const std::string han = "汉";          // one unit
  // Lies outside the basic plane, so UTF-16 needs a surrogate pair; 100,000 of them reach the
  // limit of 200,000 units exactly.
  const std::string emoji = "\xF0\x9F\x98\x80";  // two units
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* name;
    std::vector<platform::TextObservation> observations;
    bool accepted;
  } cases[] = {
      {"exactly 200,000", {observation(repeat(han, 150000)), observation(repeat("a", 50000))}, true},
      {"one more", {observation(repeat(han, 150000)), observation(repeat("a", 50001))}, false},
      {"astral counts two", {observation(repeat(emoji, 100000))}, true},
      {"astral one more", {observation(repeat(emoji, 100000)), observation("a")}, false},
      {"outside the picture still counts",
       {observation(repeat("a", 199999), {1.5, 1.5, 0.2, 0.2}), observation("ab")}, false},
  };
  for (auto& c : cases) {
    // The last case adds 199,999 and 2 units to reach 200,001. Its long line lies outside the
    // picture and would not be returned, so the sum must be taken before lines are left out.
    recognizer_->observations = c.observations;
    if (c.accepted) {
      EXPECT_NO_THROW(recognizeText(platform_, "/p.png")) << c.name;
    } else {
      EXPECT_EQ(failure(), kTooMuch) << c.name;
    }
  }
  // Three emoji give 6 units, the accented letter 1 and the Han character 1.
  EXPECT_EQ(utf16Length(repeat(emoji, 3) + "é" + han), 8u);
}

TEST_F(RecognizeTextTest, LinesAreClippedFlippedAndKeptInOrder) {
  platform::TextObservation none;
  // The box covers the whole picture, so the missing candidate is the one reason to leave this
  // observation out.
  none.boundingBox = {0, 0, 1, 1};
  // Boxes arrive with y pointing up and leave with y pointing down, as 1 − y − height: 1 − 0.2 −
  // 0.1 = 0.7 for the first. The second is clipped before the flip, from x −0.1…0.2 to 0…0.2 and
  // from y 0.5…1.2 to 0.5…1, so its top is 0. The last lies highest in the picture yet stays last,
  // because nothing is sorted by position.
  recognizer_->observations = {
      observation("second line", {0.1, 0.2, 0.5, 0.1}, 0.25f),
      none,                                               // no candidate: left out
      observation("", {0, 0, 1, 1}),                      // empty: left out
      observation("over the edge", {-0.1, 0.5, 0.3, 0.7}, 0.9f),
      observation("outside", {1.2, 0.2, 0.3, 0.1}),       // left out
      observation("touching", {1.0, 0.2, 0.3, 0.1}),      // zero width once clipped: left out
      observation("第一行", {0.0, 0.75, 1.0, 0.25}, 1.0f),
  };
  const Event event = recognizeText(platform_, "/p.png");
  const Json expected = Json::parse(R"({"type":"text-recognition-complete","lines":[
      {"text":"second line","confidence":0.25,"bounds":{"x":0.1,"y":0.7,"width":0.5,"height":0.1}},
      {"text":"over the edge","confidence":0.9,"bounds":{"x":0,"y":0,"width":0.2,"height":0.5}},
      {"text":"第一行","confidence":1,"bounds":{"x":0,"y":0,"width":1,"height":0.25}}]})");
  ASSERT_EQ(event["lines"].size(), 3u) << event.dump();
  for (std::size_t i = 0; i < 3; ++i) {
    const Json& got = event["lines"][i];
    const Json& want = expected["lines"][i];
    EXPECT_EQ(got["text"], want["text"]);
    // 0.9f widened to double is 0.8999999761581421 and would not equal the parsed 0.9, so the
    // value must be written with the short decimal form of the float.
    EXPECT_EQ(got["confidence"], want["confidence"]) << "printed as the single-precision value";
    // The bounds are compared with a tolerance because sums such as 1 − 0.2 − 0.1 are not exact in
    // binary.
    for (const char* key : {"x", "y", "width", "height"})
      EXPECT_NEAR(got["bounds"][key].get<double>(), want["bounds"][key].get<double>(), 1e-12)
          << got["text"] << " " << key;
  }
  EXPECT_EQ(event["type"], "text-recognition-complete");
}

TEST_F(RecognizeTextTest, NoObservationsGiveAnEmptyList) {
  const Event event = recognizeText(platform_, "/p.png");
  // A picture without text is a success: "lines" is present as an empty array, neither null nor
  // absent.
  EXPECT_EQ(*serializeJson(event), R"({"lines":[],"type":"text-recognition-complete"})");
}

}  // namespace
