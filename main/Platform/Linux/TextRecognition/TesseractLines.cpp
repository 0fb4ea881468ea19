#include "Platform/Linux/TextRecognition/TesseractLines.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Linux/Files/InstalledParts.h"
#include "Platform/Linux/TextRecognition/TextUnicode.h"

namespace clipvane::platform::linux_impl {
namespace {

namespace fs = std::filesystem;

// The LSTM forward pass opens OpenMP regions of its own; with several engines at
// work that only oversubscribes the processors (and idle OpenMP threads spin). Make
// those regions single-threaded. The setting belongs to the calling thread, so every
// thread that runs an engine calls this first. libgomp is loaded by Tesseract
// already; it is looked up, not linked.
void serialiseOpenMp() {
  using SetLevels = void (*)(int);
  static SetLevels set = [] {
    SetLevels found = nullptr;
    if (void* gomp = dlopen("libgomp.so.1", RTLD_NOW | RTLD_NOLOAD)) {
      found = reinterpret_cast<SetLevels>(dlsym(gomp, "omp_set_max_active_levels"));
      dlclose(gomp);  // stays loaded: Tesseract holds it
    }
    return found;
  }();
  thread_local bool done = false;
  if (set && !done) set(0);
  done = true;
}

struct PixDeleter {
  void operator()(PIX* pix) const { pixDestroy(&pix); }
};
using PixPtr = std::unique_ptr<PIX, PixDeleter>;

// Idle engines per language combination, kept for the life of the process: loading
// the language models is the slow part.
class EnginePool {
 public:
  std::unique_ptr<tesseract::TessBaseAPI> take(const std::string& languages) {
    // "debug_file" is one variable of the whole library, read by every engine as it
    // works: it is set once, before any engine starts, and never written again while
    // engines on other threads read it.
    static const bool quiet = [] {
      tesseract::TessBaseAPI settings;
      return settings.SetVariable("debug_file", "/dev/null");
    }();
    (void)quiet;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto& idle = idle_[languages];
      if (!idle.empty()) {
        auto engine = std::move(idle.back());
        idle.pop_back();
        return engine;
      }
    }
    auto engine = std::make_unique<tesseract::TessBaseAPI>();
    if (engine->Init(tessdataFolder().c_str(), languages.c_str(), tesseract::OEM_LSTM_ONLY) != 0)
      throw PlatformError("ClipvaneTextRecognition", 3, "无法启动文字识别引擎。");
    engine->SetPageSegMode(tesseract::PSM_SINGLE_LINE);
    return engine;
  }
  void give(const std::string& languages, std::unique_ptr<tesseract::TessBaseAPI> engine) {
    engine->Clear();
    std::lock_guard<std::mutex> lock(mutex_);
    idle_[languages].push_back(std::move(engine));
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<std::unique_ptr<tesseract::TessBaseAPI>>> idle_;
};

EnginePool& pool() {
  static EnginePool* instance = new EnginePool();  // never destroyed: exit stays quick
  return *instance;
}

// Tesseract separates every Chinese character by a space; the text has none there.
// Spaces next to Latin letters and digits stay.
std::string tidyText(const std::string& raw) {
  std::u32string s = decodeUtf8(raw);
  std::u32string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c == U'\n' || c == U'\r' || c == U'\t') c = U' ';
    if (c == U' ') {
      std::size_t j = i;
      while (j < s.size() && (s[j] == U' ' || s[j] == U'\n' || s[j] == U'\r' || s[j] == U'\t')) ++j;
      const bool between = !out.empty() && j < s.size() && isCjk(out.back()) && isCjk(s[j]);
      if (!between && !out.empty() && j < s.size()) out.push_back(U' ');
      i = j - 1;
      continue;
    }
    out.push_back(c);
  }
  return encodeUtf8(out);
}

}  // namespace

bool tessdataShipped() {
  const char* prefix = std::getenv("TESSDATA_PREFIX");
  return !(prefix && *prefix) && runsFromBundle();
}

std::string tessdataFolder() {
  if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix && *prefix) return prefix;
  if (runsFromBundle()) return dataFolder("tessdata").string();
  for (const char* candidate : {"/usr/share/tesseract-ocr/5/tessdata", "/usr/share/tessdata",
                                "/usr/share/tesseract-ocr/4.00/tessdata"}) {
    std::error_code ec;
    if (fs::is_directory(candidate, ec)) return candidate;
  }
  return "/usr/share/tesseract-ocr/5/tessdata";
}

RecognizedText readLineWithTesseract(const cv::Mat& line, const std::string& languages) {
  cv::Mat grey;
  if (line.channels() == 3)
    cv::cvtColor(line, grey, cv::COLOR_BGR2GRAY);
  else
    grey = line;
  // Dark text on light: the recogniser is trained on it. The crop's edge is
  // background.
  const double edge = (cv::mean(grey.row(0))[0] + cv::mean(grey.row(grey.rows - 1))[0] +
                       cv::mean(grey.col(0))[0] + cv::mean(grey.col(grey.cols - 1))[0]) / 4;
  if (edge < 128) cv::bitwise_not(grey, grey);
  // Measured on rendered screenshots: enlarging ordinary UI text makes it worse, so
  // only lines smaller than this are enlarged.
  constexpr int kTargetHeight = 20;
  if (grey.rows < kTargetHeight) {
    const double scale = std::min(4.0, static_cast<double>(kTargetHeight) / std::max(1, grey.rows));
    cv::resize(grey, grey, cv::Size(), scale, scale, cv::INTER_CUBIC);
  }
  // A white frame: the recogniser reads glyphs touching the border badly.
  cv::copyMakeBorder(grey, grey, 12, 12, 12, 12, cv::BORDER_CONSTANT, cv::Scalar(255));

  PixPtr pix(pixCreate(grey.cols, grey.rows, 8));
  if (!pix) return {};
  l_uint32* data = pixGetData(pix.get());
  const l_int32 wpl = pixGetWpl(pix.get());
  for (int y = 0; y < grey.rows; ++y) {
    const std::uint8_t* s = grey.ptr<std::uint8_t>(y);
    l_uint32* row = data + static_cast<std::ptrdiff_t>(y) * wpl;
    for (int x = 0; x < grey.cols; ++x) SET_DATA_BYTE(row, x, s[x]);
  }

  serialiseOpenMp();
  auto engine = pool().take(languages);
  engine->SetImage(pix.get());
  engine->SetSourceResolution(300);
  RecognizedText result;
  if (engine->Recognize(nullptr) == 0) {
    std::unique_ptr<char[]> text(engine->GetUTF8Text());
    result.string = tidyText(text ? text.get() : "");
    while (!result.string.empty() && result.string.back() == ' ') result.string.pop_back();
    while (!result.string.empty() && result.string.front() == ' ') result.string.erase(0, 1);
    result.confidence = std::clamp(static_cast<float>(engine->MeanTextConf()) / 100.0f, 0.0f, 1.0f);
  }
  // A line that does not read gives no text; the caller keeps its first reading.
  pool().give(languages, std::move(engine));
  return result;
}

}  // namespace clipvane::platform::linux_impl
