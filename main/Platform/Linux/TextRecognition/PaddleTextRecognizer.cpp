// Text recognition on PP-OCRv4: a detection model finds the text lines, a recognition
// model reads them; lines of traditional Chinese, whose characters the recognition
// model mostly lacks, are read again by Tesseract's traditional Chinese model.
//
// The models ship beside the tool in text-models/; nothing is fetched at run time.
#include <unistd.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <filesystem>
#include <memory>
#include <thread>

#include "Platform/Bitmap.h"
#include "Platform/ImageIO.h"
#include "Platform/Linux/Files/InstalledParts.h"
#include "Platform/Linux/LinuxPlatform.h"
#include "Platform/Linux/Models/OnnxSession.h"
#include "Platform/Linux/TextRecognition/LineReading.h"
#include "Platform/Linux/TextRecognition/TesseractLines.h"
#include "Platform/Linux/TextRecognition/TextDetection.h"
#include "Platform/Linux/TextRecognition/TextUnicode.h"
#include "Platform/TextRecognition.h"

namespace clipvane::platform::linux_impl {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDomain = "ClipvaneTextRecognition";
constexpr const char* kDetectionModel = "ch_PP-OCRv4_det_infer.onnx";
constexpr const char* kRecognitionModel = "ch_PP-OCRv4_rec_infer.onnx";
constexpr const char* kCharacterList = "ppocr_keys_v1.txt";

// The recognition model's input height.
constexpr int kLineHeight = 48;
// Lines read by the recognition model at once.
constexpr std::size_t kBatchSize = 8;
// The detection model sees at most this many pixels: beyond it, pictures are scaled
// down (the time grows with the area, text on such pictures is large enough).
constexpr double kMaximumDetectionArea = 4.2e6;
// Lines read less surely than this are left out. Measured on the table of test
// pictures (bench/text_recognition.py) and on noise: every true line read at 0.91 or
// more, every junk line (specks of noise read as "50", "s", "ars.!") below 0.80.
constexpr float kMinimumConfidence = 0.8f;
// The recognition model's work grows with the width of the lines at its height
// (about 12,000 columns a second on four busy cores). A picture within the size limits
// can hold far more text than a screen (a 32 MP page of small print: 950,000
// columns); a picture with more than this many is refused whole, before any line is
// read, so that every picture finishes in bounded time (under a minute on four busy
// cores) and none returns part of its text as if it were all. A 1920 × 1080 screen of
// application text holds about 20,000, one filled edge to edge with 14-pixel terminal
// text about 330,000, which is read whole (31 s on a shared machine; the 5600 × 5600
// page takes 3 s without reading and 16 s with 120,000 columns on four cores).
constexpr double kMaximumLineColumns = 400'000;

fs::path modelFolder() { return dataFolder("text-models"); }

// One model of the pipeline: an ONNX Runtime session fed and read as flat floats.
class Model {
 public:
  Model(const fs::path& path, int threads) {
    onnx::SessionSettings settings;
    settings.threads = threads;
    session_ = onnx::Session::open(path.string(), settings);
    if (session_->inputs().size() != 1 || session_->outputs().empty())
      throw PlatformError(kDomain, 5, "文字识别模型不符合预期。");
  }

  // Runs the model on its one input; returns its first output.
  MultiArray run(MultiArray input) const {
    Features in;
    in.emplace(session_->inputs()[0].name, std::move(input));
    Features out = session_->run(in);
    return out.at(session_->outputs()[0].name);
  }

 private:
  std::unique_ptr<onnx::Session> session_;
};

// The picture as 8-bit BGR over white, which is how text on a transparent
// background reads.
cv::Mat pictureOverWhite(const Image& image) {
  Bitmap rgba = Bitmap::make(image.width(), image.height(), PixelLayout::RGBA, false);
  if (!image.draw(rgba)) throw PlatformError(kDomain, 2, "无法读取图片像素。");
  cv::Mat bgr(rgba.height, rgba.width, CV_8UC3);
  for (int y = 0; y < rgba.height; ++y) {
    const std::uint8_t* s = rgba.row(y);
    std::uint8_t* d = bgr.ptr<std::uint8_t>(y);
    for (int x = 0; x < rgba.width; ++x, s += 4, d += 3) {
      const unsigned a = s[3];
      for (int c = 0; c < 3; ++c)
        d[2 - c] = static_cast<std::uint8_t>((s[c] * a + 255u * (255u - a) + 127u) / 255u);
    }
  }
  return bgr;
}

// NCHW floats of a BGR picture: each channel c as (v / 255 − mean[c]) / deviation[c].
void appendPlanes(const cv::Mat& bgr, const float mean[3], const float deviation[3], float* out,
                  int planeWidth) {
  const std::size_t plane = static_cast<std::size_t>(bgr.rows) * static_cast<std::size_t>(planeWidth);
  for (int y = 0; y < bgr.rows; ++y) {
    const std::uint8_t* s = bgr.ptr<std::uint8_t>(y);
    for (int x = 0; x < bgr.cols; ++x)
      for (int c = 0; c < 3; ++c)
        out[c * plane + static_cast<std::size_t>(y) * static_cast<std::size_t>(planeWidth) + static_cast<std::size_t>(x)] =
            (s[3 * x + c] / 255.0f - mean[c]) / deviation[c];
  }
}

bool holdsTraditionalForm(const std::string& text) {
  for (char32_t c : decodeUtf8(text))
    if (isTraditionalForm(c)) return true;
  return false;
}

class PaddleTextRecognizer final : public TextRecognizer {
 public:
  std::vector<std::string> supportedLanguages(const TextRecognitionOptions&) override {
    const fs::path folder = modelFolder();
    std::error_code ec;
    for (const char* file : {kDetectionModel, kRecognitionModel, kCharacterList})
      if (!fs::is_regular_file(folder / file, ec)) throwMissingPart(std::string("text-models/") + file);
    std::vector<std::string> tags{"zh-Hans", "en-US"};
    if (fs::is_regular_file(fs::path(tessdataFolder()) / kTraditionalLanguageFile, ec))
      tags.insert(tags.begin() + 1, "zh-Hant");
    else if (tessdataShipped())
      // The bundle carries the language: without it traditional lines would silently
      // read as their simplified look-alikes.
      throwMissingPart(std::string("tessdata/") + kTraditionalLanguageFile);
    return tags;
  }

  std::vector<TextObservation> recognize(const Image& image, const TextRecognitionOptions& options) override {
    const bool traditional = std::find(options.languages.begin(), options.languages.end(), "zh-Hant") !=
                             options.languages.end();
    loadDetection();
    // The recognition model loads while the detection model runs (a fifth of a second
    // saved on every command).
    std::exception_ptr loadFailure;
    std::thread loader;
    if (!recognition_)
      loader = std::thread([&] {
        try {
          recognition_ = openModel(kRecognitionModel);
        } catch (...) {
          loadFailure = std::current_exception();
        }
      });
    struct Joined {
      std::thread& thread;
      ~Joined() {
        if (thread.joinable()) thread.join();
      }
    } joined{loader};
    const cv::Mat picture = pictureOverWhite(image);
    std::vector<DetectedBox> boxes = detect(picture);
    if (loader.joinable()) loader.join();
    if (loadFailure) std::rethrow_exception(loadFailure);
    sortInReadingOrder(boxes);
    joinLineFragments(boxes);
    std::vector<cv::Mat> crops;
    crops.reserve(boxes.size());
    for (const auto& box : boxes) crops.push_back(uprightCrop(picture, box.corners));
    std::vector<DecodedLine> lines = read(crops);
    if (traditional) readTraditionalAgain(crops, lines);

    const double minimumHeight = static_cast<double>(options.minimumTextHeight) * picture.rows;
    std::vector<TextObservation> observations;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      if (lines[i].text.empty() || lines[i].confidence < kMinimumConfidence) continue;
      float left = picture.cols, top = picture.rows, right = 0, bottom = 0;
      for (const auto& p : boxes[i].corners) {
        left = std::min(left, p.x), right = std::max(right, p.x);
        top = std::min(top, p.y), bottom = std::max(bottom, p.y);
      }
      if (bottom - top < minimumHeight) continue;
      TextObservation o;
      o.candidates.push_back({lines[i].text, lines[i].confidence});
      o.boundingBox = Rect{left / picture.cols, 1.0 - static_cast<double>(bottom) / picture.rows,
                           static_cast<double>(right - left) / picture.cols,
                           static_cast<double>(bottom - top) / picture.rows};
      observations.push_back(std::move(o));
    }
    return observations;
  }

 private:
  // The models load on first use and stay: a command recognises one picture, and the
  // recogniser is called from one task only.
  void loadDetection() {
    if (detection_) return;
    threads_ = onnx::usableCores();
    characters_ = readCharacterList(modelFolder() / kCharacterList);
    detection_ = openModel(kDetectionModel);
  }

  std::unique_ptr<Model> openModel(const char* file) const {
    try {
      return std::make_unique<Model>(modelFolder() / file, threads_);
    } catch (const PlatformError& e) {
      // The runtime's own English text says what is wrong with the file; the user
      // is told that recognition cannot start.
      throw PlatformError(kDomain, 3, "无法启动文字识别引擎。");
    }
  }

  std::vector<DetectedBox> detect(const cv::Mat& picture) {
    const double area = static_cast<double>(picture.cols) * picture.rows;
    const double scale = area > kMaximumDetectionArea ? std::sqrt(kMaximumDetectionArea / area) : 1.0;
    const cv::Size size = detectionInputSize(picture.size(), scale);
    cv::Mat input;
    cv::resize(picture, input, size, 0, 0, cv::INTER_LINEAR);
    static const float mean[3] = {0.485f, 0.456f, 0.406f}, deviation[3] = {0.229f, 0.224f, 0.225f};
    MultiArray tensor({1, 3, size.height, size.width}, ArrayDataType::Float32);
    appendPlanes(input, mean, deviation, static_cast<float*>(tensor.data()), size.width);
    MultiArray map = runModel(*detection_, std::move(tensor));
    const auto& shape = map.shape();
    if (map.dataType() != ArrayDataType::Float32 || shape.size() != 4 || shape[2] != size.height ||
        shape[3] != size.width)
      throw PlatformError(kDomain, 5, "文字识别模型的输出不符合预期。");
    const cv::Mat probabilities(size.height, size.width, CV_32F, map.data());
    return boxesFromProbabilityMap(probabilities, picture.size());
  }

  std::vector<DecodedLine> read(const std::vector<cv::Mat>& crops) {
    std::vector<double> widths;
    std::vector<std::size_t> lineOf;
    double columns = 0;
    for (std::size_t i = 0; i < crops.size(); ++i) {
      const double width = kLineHeight * static_cast<double>(crops[i].cols) / crops[i].rows;
      columns += width;
      if (columns > kMaximumLineColumns) throw TextBeyondReadingBudget();
      widths.push_back(width);
      lineOf.push_back(i);
    }
    std::vector<DecodedLine> lines(crops.size());
    static const float mean[3] = {0.5f, 0.5f, 0.5f}, deviation[3] = {0.5f, 0.5f, 0.5f};
    for (const auto& batch : batchesOfSimilarWidth(widths, kBatchSize)) {
      int width = 0;
      for (std::size_t i : batch) width = std::max(width, static_cast<int>(std::ceil(widths[i])));
      width = std::max(width, kLineHeight / 4);
      const std::size_t each = 3 * static_cast<std::size_t>(kLineHeight) * static_cast<std::size_t>(width);
      // Padding is 0 after normalisation, as the model was trained.
      MultiArray tensor({static_cast<std::int64_t>(batch.size()), 3, kLineHeight, width}, ArrayDataType::Float32);
      float* planes = static_cast<float*>(tensor.data());
      for (std::size_t k = 0; k < batch.size(); ++k) {
        const cv::Mat& crop = crops[lineOf[batch[k]]];
        const int w = std::clamp(static_cast<int>(std::ceil(widths[batch[k]])), 1, width);
        cv::Mat resized;
        // Measured: bilinear enlargement blurs the gaps between words of small text
        // so much that the model reads no spaces; Lanczos keeps them.
        cv::resize(crop, resized, cv::Size(w, kLineHeight), 0, 0,
                   crop.rows < kLineHeight ? cv::INTER_LANCZOS4 : cv::INTER_AREA);
        appendPlanes(resized, mean, deviation, planes + k * each, width);
      }
      const MultiArray output = runModel(*recognition_, std::move(tensor));
      const auto& shape = output.shape();
      if (output.dataType() != ArrayDataType::Float32 || shape.size() != 3 || shape[0] != static_cast<std::int64_t>(batch.size()) ||
          shape[2] != static_cast<std::int64_t>(characters_.size() + 1))
        throw PlatformError(kDomain, 5, "文字识别模型的输出不符合预期。");
      const auto steps = static_cast<std::size_t>(shape[1]), classes = static_cast<std::size_t>(shape[2]);
      for (std::size_t k = 0; k < batch.size(); ++k)
        lines[lineOf[batch[k]]] = decodeCtc(static_cast<const float*>(output.data()) + k * steps * classes, steps, classes,
                                   characters_);
    }
    return lines;
  }

  // Lines whose first reading shows traditional forms are read again with Tesseract's
  // traditional Chinese model, and its reading supplies what the recognition model
  // drops or simplifies, the traditional characters it lacks (說 沒 從 …). Measured on
  // the test pictures: traditional lines' error rate 14 % → 4 % taking the second
  // reading whole, with simplified lines unchanged; re-reading every Chinese line
  // instead turns simplified ones traditional.
  void readTraditionalAgain(const std::vector<cv::Mat>& crops, std::vector<DecodedLine>& lines) {
    std::vector<std::size_t> chosen;
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (holdsTraditionalForm(lines[i].text)) chosen.push_back(i);
    if (chosen.empty()) return;
    std::vector<RecognizedText> again(chosen.size());
    std::atomic<std::size_t> next{0};
    // Each engine holds the traditional model (about 40 MB); four are plenty for the
    // traditional lines of a screen.
    const std::size_t workers = std::min<std::size_t>({chosen.size(), static_cast<std::size_t>(threads_), 4});
    std::vector<std::exception_ptr> failures(workers);
    auto work = [&](std::size_t worker) {
      try {
        for (std::size_t k; (k = next.fetch_add(1)) < chosen.size();)
          again[k] = readLineWithTesseract(crops[chosen[k]], "chi_tra");
      } catch (...) {
        failures[worker] = std::current_exception();
      }
    };
    std::vector<std::thread> threads;
    for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(work, w);
    work(0);
    for (auto& t : threads) t.join();
    for (const auto& failure : failures)
      if (failure) std::rethrow_exception(failure);
    for (std::size_t k = 0; k < chosen.size(); ++k) {
      if (again[k].string.empty()) continue;  // nothing read: the first reading stays
      lines[chosen[k]].text = mergedTraditionalReading(lines[chosen[k]], again[k].string);
      // The line was found and read by the models with their confidence; the second
      // reading only supplies the characters they lack. Tesseract's own figure runs
      // lower for the same quality, so the surer of the two stands.
      lines[chosen[k]].confidence = std::max(lines[chosen[k]].confidence, again[k].confidence);
    }
  }

  static MultiArray runModel(const Model& model, MultiArray input) {
    try {
      return model.run(std::move(input));
    } catch (const PlatformError& e) {
      // The runtime's English text is no message for the user; the failure is.
      throw PlatformError(kDomain, 6, "文字识别失败。");
    }
  }

  int threads_ = 1;
  std::vector<std::string> characters_;
  std::unique_ptr<Model> detection_, recognition_;
};

}  // namespace

std::shared_ptr<TextRecognizer> makePaddleTextRecognizer() {
  return std::make_shared<PaddleTextRecognizer>();
}

}  // namespace clipvane::platform::linux_impl
