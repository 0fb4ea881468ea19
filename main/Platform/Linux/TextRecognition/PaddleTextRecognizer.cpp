// Text recognition on PP-OCRv4: a detection model finds the text lines, a recognition
// model reads them; lines of traditional Chinese, whose characters the recognition
// model mostly lacks, are read again by Tesseract's traditional Chinese model.
//
// The models ship beside the tool in text-models/; nothing is fetched at run time.
#include <sched.h>
#include <unistd.h>

#include <onnxruntime_cxx_api.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "Platform/Bitmap.h"
#include "Platform/ImageIO.h"
#include "Platform/Linux/LinuxPlatform.h"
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
// Lines read less surely than this are left out: measured on the test pictures,
// almost all of them are junk (noise, icons, cut-off glyphs).
constexpr float kMinimumConfidence = 0.5f;

fs::path modelFolder() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "text-models";
  return fs::path(std::string(self, static_cast<std::size_t>(n))).parent_path() / "text-models";
}

// Processors this process may run on (taskset, cgroups' cpusets).
int usableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

class Model {
 public:
  Model(Ort::Env& env, const fs::path& path, int threads) {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(threads);
    options.SetInterOpNumThreads(1);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    // Spinning threads only take processors from the Tesseract pass and from other
    // programs; the models' steps are long enough to wake the threads for.
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    session_ = std::make_unique<Ort::Session>(env, path.c_str(), options);
    Ort::AllocatorWithDefaultOptions allocator;
    input_ = session_->GetInputNameAllocated(0, allocator).get();
    output_ = session_->GetOutputNameAllocated(0, allocator).get();
  }

  // Runs the model on an NCHW float tensor; returns the output and its shape.
  std::pair<std::vector<float>, std::vector<std::int64_t>> run(std::vector<float>& input,
                                                               const std::vector<std::int64_t>& shape) {
    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape.data(), shape.size());
    const char* inputs[] = {input_.c_str()};
    const char* outputs[] = {output_.c_str()};
    auto result = session_->Run(Ort::RunOptions{nullptr}, inputs, &tensor, 1, outputs, 1);
    auto info = result[0].GetTensorTypeAndShapeInfo();
    const float* data = result[0].GetTensorData<float>();
    return {std::vector<float>(data, data + info.GetElementCount()), info.GetShape()};
  }

 private:
  std::unique_ptr<Ort::Session> session_;
  std::string input_, output_;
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
      if (!fs::is_regular_file(folder / file, ec)) return {};
    std::vector<std::string> tags{"zh-Hans", "en-US"};
    if (fs::is_regular_file(fs::path(tessdataFolder()) / "chi_tra.traineddata", ec))
      tags.insert(tags.begin() + 1, "zh-Hant");
    return tags;
  }

  std::vector<TextObservation> recognize(const Image& image, const TextRecognitionOptions& options) override {
    const bool traditional = std::find(options.languages.begin(), options.languages.end(), "zh-Hant") !=
                             options.languages.end();
    load();
    const cv::Mat picture = pictureOverWhite(image);
    std::vector<DetectedBox> boxes = detect(picture);
    sortInReadingOrder(boxes);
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
  void load() {
    std::lock_guard<std::mutex> lock(loading_);
    if (recognition_) return;
    const fs::path folder = modelFolder();
    try {
      threads_ = usableProcessors();
      env_ = std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_ERROR, "clipvane-text");
      characters_ = readCharacterList(folder / kCharacterList);
      detection_ = std::make_unique<Model>(*env_, folder / kDetectionModel, threads_);
      recognition_ = std::make_unique<Model>(*env_, folder / kRecognitionModel, threads_);
    } catch (const Ort::Exception& e) {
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
    std::vector<float> tensor(3 * static_cast<std::size_t>(size.area()));
    appendPlanes(input, mean, deviation, tensor.data(), size.width);
    auto [map, shape] = runModel(*detection_, tensor, {1, 3, size.height, size.width});
    if (shape.size() != 4 || shape[2] != size.height || shape[3] != size.width)
      throw PlatformError(kDomain, 5, "文字识别模型的输出不符合预期。");
    const cv::Mat probabilities(size.height, size.width, CV_32F, map.data());
    return boxesFromProbabilityMap(probabilities, picture.size());
  }

  std::vector<DecodedLine> read(const std::vector<cv::Mat>& crops) {
    std::vector<double> widths;
    for (const auto& crop : crops) widths.push_back(kLineHeight * static_cast<double>(crop.cols) / crop.rows);
    std::vector<DecodedLine> lines(crops.size());
    static const float mean[3] = {0.5f, 0.5f, 0.5f}, deviation[3] = {0.5f, 0.5f, 0.5f};
    for (const auto& batch : batchesOfSimilarWidth(widths, kBatchSize)) {
      int width = 0;
      for (std::size_t i : batch) width = std::max(width, static_cast<int>(std::ceil(widths[i])));
      width = std::max(width, kLineHeight / 4);
      const std::size_t each = 3 * static_cast<std::size_t>(kLineHeight) * static_cast<std::size_t>(width);
      // Padding is 0 after normalisation, as the model was trained.
      std::vector<float> tensor(each * batch.size(), 0.0f);
      for (std::size_t k = 0; k < batch.size(); ++k) {
        const cv::Mat& crop = crops[batch[k]];
        const int w = std::clamp(static_cast<int>(std::ceil(widths[batch[k]])), 1, width);
        cv::Mat resized;
        cv::resize(crop, resized, cv::Size(w, kLineHeight), 0, 0, cv::INTER_LINEAR);
        appendPlanes(resized, mean, deviation, tensor.data() + k * each, width);
      }
      auto [output, shape] = runModel(*recognition_, tensor,
                                      {static_cast<std::int64_t>(batch.size()), 3, kLineHeight, width});
      if (shape.size() != 3 || shape[0] != static_cast<std::int64_t>(batch.size()) ||
          shape[2] != static_cast<std::int64_t>(characters_.size() + 1))
        throw PlatformError(kDomain, 5, "文字识别模型的输出不符合预期。");
      const auto steps = static_cast<std::size_t>(shape[1]), classes = static_cast<std::size_t>(shape[2]);
      for (std::size_t k = 0; k < batch.size(); ++k)
        lines[batch[k]] = decodeCtc(output.data() + k * steps * classes, steps, classes, characters_);
    }
    return lines;
  }

  // Lines that show traditional forms are read again with Tesseract's traditional
  // Chinese model; its reading replaces the first one (see the note on the choice).
  void readTraditionalAgain(const std::vector<cv::Mat>& crops, std::vector<DecodedLine>& lines) {
    std::vector<std::size_t> chosen;
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (holdsTraditionalForm(lines[i].text)) chosen.push_back(i);
    if (chosen.empty()) return;
    std::vector<RecognizedText> again(chosen.size());
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failureLock;
    auto work = [&] {
      try {
        for (std::size_t k; (k = next.fetch_add(1)) < chosen.size();)
          again[k] = readLineWithTesseract(crops[chosen[k]], "chi_tra");
      } catch (...) {
        std::lock_guard<std::mutex> lock(failureLock);
        failure = std::current_exception();
      }
    };
    // Each engine holds the traditional model (about 40 MB); four are plenty for the
    // traditional lines of a screen.
    const std::size_t workers = std::min<std::size_t>({chosen.size(), static_cast<std::size_t>(threads_), 4});
    std::vector<std::thread> threads;
    for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(work);
    work();
    for (auto& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
    for (std::size_t k = 0; k < chosen.size(); ++k) {
      if (again[k].string.empty()) continue;
      lines[chosen[k]].text = again[k].string;
      lines[chosen[k]].confidence = std::max(lines[chosen[k]].confidence, again[k].confidence);
    }
  }

  std::pair<std::vector<float>, std::vector<std::int64_t>> runModel(Model& model, std::vector<float>& input,
                                                                    const std::vector<std::int64_t>& shape) {
    try {
      return model.run(input, shape);
    } catch (const Ort::Exception& e) {
      throw PlatformError(kDomain, 6, "文字识别失败。");
    }
  }

  std::mutex loading_;
  int threads_ = 1;
  std::unique_ptr<Ort::Env> env_;
  std::vector<std::string> characters_;
  std::unique_ptr<Model> detection_, recognition_;
};

}  // namespace

std::shared_ptr<TextRecognizer> makePaddleTextRecognizer() {
  return std::make_shared<PaddleTextRecognizer>();
}

}  // namespace clipvane::platform::linux_impl
