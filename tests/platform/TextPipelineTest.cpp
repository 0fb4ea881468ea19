// The parts of text recognition around the models, on small made-up inputs: boxes
// from a detection map, joined line pieces, upright crops, batches, CTC decoding and
// the traditional-form tables, the choice among a traditional line's readings.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <chrono>
#include <random>

#include "Platform/Linux/TextRecognition/LineRecognition.h"
#include "Platform/Linux/TextRecognition/TextDetection.h"
#include "Platform/Linux/TextRecognition/TextUnicode.h"
#include "Platform/Linux/TextRecognition/TraditionalReading.h"

using namespace clipvane::platform::linux_impl;

namespace {

struct Extent {
  float left, top, right, bottom;
};
Extent extent(const Quad& q) {
  Extent e{1e9f, 1e9f, -1e9f, -1e9f};
  for (const auto& p : q) {
    e.left = std::min(e.left, p.x), e.right = std::max(e.right, p.x);
    e.top = std::min(e.top, p.y), e.bottom = std::max(e.bottom, p.y);
  }
  return e;
}

TEST(TextDetection, BoxesGrowBackFromTheKernelAndScaleToThePicture) {
  // A 128 × 64 map of a 256 × 128 picture: one line kernel 60 × 10 at (20, 10), one
  // 3 × 2 speck, one region of weak probability.
  cv::Mat map = cv::Mat::zeros(64, 128, CV_32F);
  map(cv::Rect(20, 10, 60, 10)).setTo(0.9);
  map(cv::Rect(100, 50, 3, 2)).setTo(0.9);
  map(cv::Rect(20, 40, 60, 10)).setTo(0.45);  // above the pixel threshold, below the box's
  const auto boxes = boxesFromProbabilityMap(map, {256, 128});
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NEAR(boxes[0].score, 0.9, 0.05);
  // The kernel's rectangle (59 × 9 between pixel centres) grows by
  // d = w·h·1.5 / (2(w + h)) on every side, then doubles to picture pixels.
  const double w = 59, h = 9, d = w * h * 1.5 / (2 * (w + h));
  const Extent e = extent(boxes[0].corners);
  EXPECT_NEAR(e.left, 2 * (20 - d), 2.5);
  EXPECT_NEAR(e.right, 2 * (79 + d), 2.5);
  EXPECT_NEAR(e.top, 2 * (10 - d), 2.5);
  EXPECT_NEAR(e.bottom, 2 * (19 + d), 2.5);
  // Corners in reading order: top-left, top-right, bottom-right, bottom-left.
  EXPECT_LT(boxes[0].corners[0].x, boxes[0].corners[1].x);
  EXPECT_LT(boxes[0].corners[1].y, boxes[0].corners[2].y);
  EXPECT_GT(boxes[0].corners[2].x, boxes[0].corners[3].x);
}

TEST(TextDetection, BoxesStayInsideThePicture) {
  cv::Mat map = cv::Mat::zeros(32, 64, CV_32F);
  map(cv::Rect(0, 0, 40, 8)).setTo(1.0);
  const auto boxes = boxesFromProbabilityMap(map, {64, 32});
  ASSERT_EQ(boxes.size(), 1u);
  const Extent e = extent(boxes[0].corners);
  EXPECT_EQ(e.left, 0);
  EXPECT_EQ(e.top, 0);
  EXPECT_LE(e.right, 64);
}

TEST(TextDetection, NoiseIsCappedAtTheLargestCandidates) {
  // Tens of thousands of specks and one real line: only the largest regions are
  // looked at, the line among them, and it takes well under a second.
  cv::Mat map = cv::Mat::zeros(2000, 2000, CV_32F);
  std::mt19937 random(7);
  for (int y = 0; y < 2000; y += 4)
    for (int x = 0; x < 2000; x += 4)
      if (random() % 2) map(cv::Rect(x, y, 2, 2)).setTo(0.9);
  map(cv::Rect(100, 1000, 400, 20)).setTo(0.95);
  DetectionSettings settings;
  settings.maximumCandidates = 50;
  const auto start = std::chrono::steady_clock::now();
  const auto boxes = boxesFromProbabilityMap(map, map.size(), settings);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NEAR(extent(boxes[0].corners).left, 100 - 15, 6);
}

TEST(TextDetection, DetectionInputIsAMultipleOf32) {
  EXPECT_EQ(detectionInputSize({1920, 1080}, 1.0), cv::Size(1920, 1088));
  EXPECT_EQ(detectionInputSize({10, 10}, 1.0), cv::Size(32, 32));
  EXPECT_EQ(detectionInputSize({4000, 3000}, 0.5), cv::Size(2016, 1504));
}

DetectedBox rect(float left, float top, float right, float bottom) {
  return {Quad{cv::Point2f(left, top), cv::Point2f(right, top), cv::Point2f(right, bottom), cv::Point2f(left, bottom)},
          0.9f};
}

TEST(TextDetection, ReadingOrderAndJoinedLinePieces) {
  struct Case {
    const char* name;
    std::vector<DetectedBox> boxes;
    std::vector<float> lefts;  // of the boxes that remain, in order
  } cases[] = {
      {"spaced-out words join", {rect(60, 10, 100, 30), rect(0, 10, 40, 30), rect(115, 11, 200, 31)}, {0}},
      {"two columns stay apart", {rect(0, 10, 200, 30), rect(600, 10, 800, 30)}, {0, 600}},
      {"lines above each other stay apart", {rect(0, 40, 200, 60), rect(0, 10, 200, 30)}, {0, 0}},
      {"a heading beside small text stays apart", {rect(0, 0, 200, 60), rect(210, 20, 300, 40)}, {0, 210}},
      {"lines read top to bottom, left to right",
       {rect(130, 52, 200, 70), rect(0, 50, 100, 70), rect(0, 10, 200, 30)}, {0, 0, 130}},
      {"columns read one after the other",
       {rect(300, 52, 400, 70), rect(0, 50, 100, 70), rect(300, 10, 400, 30), rect(0, 10, 100, 30)},
       {0, 0, 300, 300}},
  };
  for (auto& c : cases) {
    sortInReadingOrder(c.boxes);
    joinLineFragments(c.boxes);
    std::vector<float> lefts;
    for (const auto& b : c.boxes) lefts.push_back(extent(b.corners).left);
    EXPECT_EQ(lefts, c.lefts) << c.name;
  }
  std::vector<DetectedBox> spaced{rect(0, 10, 40, 30), rect(60, 12, 100, 32)};
  joinLineFragments(spaced);
  ASSERT_EQ(spaced.size(), 1u);
  const Extent e = extent(spaced[0].corners);
  EXPECT_EQ(e.left, 0);
  EXPECT_EQ(e.top, 10);
  EXPECT_EQ(e.right, 100);
  EXPECT_EQ(e.bottom, 32);
}

TEST(LineRecognition, CropsAreWarpedUprightAndTallOnesTurned) {
  cv::Mat picture(100, 200, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::rectangle(picture, cv::Rect(20, 20, 10, 5), cv::Scalar(0, 0, 0), cv::FILLED);  // top-left mark
  const Quad wide{cv::Point2f(20, 20), cv::Point2f(120, 20), cv::Point2f(120, 50), cv::Point2f(20, 50)};
  const cv::Mat crop = uprightCrop(picture, wide);
  EXPECT_EQ(crop.size(), cv::Size(100, 30));
  EXPECT_LT(crop.at<cv::Vec3b>(1, 1)[0], 128);
  // A slanted quadrilateral becomes a rectangle as long as its edges.
  const Quad slanted{cv::Point2f(10, 30), cv::Point2f(110, 10), cv::Point2f(114, 30), cv::Point2f(14, 50)};
  EXPECT_EQ(uprightCrop(picture, slanted).size(), cv::Size(102, 20));
  // A vertical line, 20 wide and 80 tall, is turned to read left to right; its top
  // ends at the left.
  const Quad tall{cv::Point2f(20, 20), cv::Point2f(40, 20), cv::Point2f(40, 100), cv::Point2f(20, 100)};
  const cv::Mat turned = uprightCrop(picture, tall);
  EXPECT_EQ(turned.size(), cv::Size(80, 20));
  EXPECT_LT(turned.at<cv::Vec3b>(18, 1)[0], 128);  // the mark, now at the bottom-left
}

TEST(LineRecognition, BatchesHoldLinesOfSimilarWidth) {
  const std::vector<double> widths{500, 90, 100, 480, 110, 1200, 95, 105};
  const auto batches = batchesOfSimilarWidth(widths, 3);
  const std::vector<std::vector<std::size_t>> expected{{1, 6, 2}, {7, 4}, {3, 0}, {5}};
  EXPECT_EQ(batches, expected);
  EXPECT_TRUE(batchesOfSimilarWidth({}, 8).empty());
}

TEST(LineRecognition, CtcDecoding) {
  const std::vector<std::string> characters{"a", "b", "说"};
  // Rows of four classes: blank, a, b, 说.
  auto decode = [&](const std::vector<std::vector<float>>& rows) {
    std::vector<float> flat;
    for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
    return decodeCtc(flat.data(), rows.size(), 4, characters);
  };
  const std::vector<float> blank{0.9f, 0.05f, 0.05f, 0}, a{0.1f, 0.8f, 0.1f, 0}, b{0, 0.4f, 0.6f, 0},
      shuo{0, 0, 0, 1};
  struct Case {
    std::vector<std::vector<float>> rows;
    std::string text;
    float confidence;
  } cases[] = {
      {{blank, a, a, blank, b, b}, "ab", 0.7f},  // repeats merge; mean of first scores
      {{a, blank, a}, "aa", 0.8f},               // a blank separates a doubled letter
      {{blank, blank}, "", 0},
      {{shuo, blank, a}, "说a", 0.9f},
      {{}, "", 0},
  };
  for (const auto& c : cases) {
    const DecodedLine line = decode(c.rows);
    EXPECT_EQ(line.text, c.text);
    EXPECT_NEAR(line.confidence, c.confidence, 1e-6) << c.text;
    EXPECT_EQ(line.characterScores.size(), decodeUtf8(line.text).size());
  }
}

DecodedLine reading(const std::string& text, std::vector<float> scores) {
  DecodedLine line;
  line.text = text;
  if (scores.size() == 1) scores.assign(decodeUtf8(text).size(), scores[0]);
  line.characterScores = std::move(scores);
  line.confidence = line.characterScores.empty() ? 0 : line.characterScores[0];
  return line;
}

TEST(TraditionalReading, ChosenByAgreementSurenessAndWords) {
  const ChineseLexicon words("停課\n學校\n简体\n网络\n連接\n");
  struct Case {
    const char* name;
    DecodedLine models, tesseract;
    bool lexicon;
    std::string chosen;
  } cases[] = {
      {"a character the models dropped comes from the second reading", reading("他没有這裡", {1}),
       reading("他說沒有這裡", {0.9f}), true, "他說沒有這裡"},
      {"a simplified form gives way to its traditional form", reading("下载完成", {1}), reading("下載完成", {0.9f}), true,
       "下載完成"},
      {"a sure reading stays", reading("繁體中文", {1, 0.99f, 1, 1}), reading("緊體中文", {0.8f}), true, "繁體中文"},
      {"an unsure one gives way", reading("繁朋中文", {1, 0.6f, 1, 1}), reading("繁體中文", {0.9f}), true, "繁體中文"},
      {"words outweigh a confident misreading", reading("殖校全課", {0.95f}), reading("學校停課", {0.85f}), true,
       "學校停課"},
      {"without words the surer reading stands", reading("殖校全課", {0.95f}), reading("學校停課", {0.85f}), false,
       "殖校全課"},
      {"punctuation as Chinese text writes it, once", reading("出發，以免", {1}), reading("出發 , 以免", {0.9f}), true,
       "出發，以免"},
      {"Latin words keep their spaces", reading("設定 Settings", {1}), reading("設定 Settings", {0.9f}), true,
       "設定 Settings"},
  };
  for (const auto& c : cases) {
    DecodedLine tesseract = c.tesseract;
    EXPECT_EQ(chosenTraditionalReading(c.models, {tesseract}, c.lexicon ? &words : nullptr), c.chosen) << c.name;
  }
}

TEST(TraditionalReading, LinesOfBothScriptsKeepTheirSimplifiedWords) {
  const ChineseLexicon words("简体\n网络\n連接\n");
  std::u32string known = U"簡體網絡連接";
  std::sort(known.begin(), known.end());
  struct Case {
    const char* name;
    DecodedLine models;
    LineScript script;
  } cases[] = {
      {"simplified alone", reading("简体中文", {0.99f}), LineScript::Simplified},
      {"a sure simplified word beside traditional ones", reading("简体中文、繁體中文", {0.99f}), LineScript::Both},
      {"an unsure simplified form in a traditional line", reading("简体中文、繁體中文", {0.8f}), LineScript::Traditional},
      {"a lone simplified form, no word", reading("体驗", {0.99f}), LineScript::Traditional},
  };
  for (const auto& c : cases) EXPECT_EQ(scriptOfReading(c.models, known, &words), c.script) << c.name;

  const DecodedLine models = reading("这是简体字，網络连接", {0.99f});
  const auto kept = keptSimplified(models, known, &words);
  // The word 简体 and its run stay; 络 and 连 beside the traditional 網 are no word of
  // their own run.
  EXPECT_EQ(chosenTraditionalReading(models, {reading("這是筒體字，網絡連接", {0.9f})}, &words, kept),
            "这是简体字，網絡連接");
}

TEST(TraditionalReading, LexiconLooksUpWordsAndPrefixes) {
  const ChineseLexicon words("一天\n停課\n學校\n學校教育\n");
  EXPECT_TRUE(words.contains(U"學校"));
  EXPECT_TRUE(words.contains(U"學校教育"));
  EXPECT_FALSE(words.contains(U"學"));
  EXPECT_FALSE(words.contains(U"學校教"));
  EXPECT_TRUE(words.startsAWord(U"學校教"));
  EXPECT_FALSE(words.startsAWord(U"校"));
  EXPECT_EQ(ChineseLexicon::open("/nonexistent/words.txt"), nullptr);
}

TEST(LineRecognition, GrownBoxesStayInThePicture) {
  const Quad box{cv::Point2f(10, 20), cv::Point2f(110, 20), cv::Point2f(110, 40), cv::Point2f(10, 40)};
  const Extent e = extent(grownBox(box, 0.25f, cv::Size(200, 100)));
  EXPECT_FLOAT_EQ(e.left, 5);
  EXPECT_FLOAT_EQ(e.right, 115);
  EXPECT_FLOAT_EQ(e.top, 15);
  EXPECT_FLOAT_EQ(e.bottom, 45);
  const Extent edge = extent(grownBox(box, 1.0f, cv::Size(120, 50)));
  EXPECT_FLOAT_EQ(edge.left, 0);
  EXPECT_FLOAT_EQ(edge.right, 120);
  EXPECT_FLOAT_EQ(edge.top, 0);
  EXPECT_FLOAT_EQ(edge.bottom, 50);
}

TEST(TextUnicode, TraditionalFormsAndUtf8) {
  for (char32_t c : std::u32string(U"說沒從讓認麼並幾體檔"))
    EXPECT_TRUE(isTraditionalForm(c)) << static_cast<unsigned>(c);
  EXPECT_EQ(simplifiedForm(U'說'), U'说');
  EXPECT_EQ(simplifiedForm(U'體'), U'体');
  EXPECT_EQ(simplifiedForm(U'中'), U'中');
  // Simplified forms, characters the same in both, and non-Chinese text are not.
  for (char32_t c : std::u32string(U"说没从让认么并几体档中文的人aZ1："))
    EXPECT_FALSE(isTraditionalForm(c)) << static_cast<unsigned>(c);
  // Traditional forms of simplified characters; traditional text writes 面 too.
  EXPECT_EQ(traditionalForms(U'发'), U"發髮");
  EXPECT_NE(traditionalForms(U'众').find(U'眾'), std::u32string::npos);
  EXPECT_NE(traditionalForms(U'面').find(U'面'), std::u32string::npos);
  EXPECT_EQ(traditionalForms(U'中'), U"");
  EXPECT_TRUE(isSimplifiedOnly(U'发'));
  EXPECT_FALSE(isSimplifiedOnly(U'面'));
  EXPECT_FALSE(isSimplifiedOnly(U'發'));
  EXPECT_EQ(chinesePunctuation(U',', U'中'), U'，');
  EXPECT_EQ(chinesePunctuation(U',', U'a'), U',');
  const std::string text = "繁體 text 😀";
  EXPECT_EQ(encodeUtf8(decodeUtf8(text)), text);
  EXPECT_EQ(decodeUtf8("a\xff" "b"), U"ab");  // a stray byte is skipped
}

}  // namespace
