// Text recognition on Tesseract 5 (LSTM).
//
// Tesseract's own threading barely helps on a whole screenshot, so the work is split:
// one engine finds the text lines (layout analysis only, no recognition), then the
// lines are read in parallel, each on an engine of a pool, as single text lines.
// Engines live for the whole process: loading the language models is the slow part.
#include <dlfcn.h>
#include <stdlib.h>

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "Platform/Bitmap.h"
#include "Platform/ImageIO.h"
#include "Platform/Linux/LinuxPlatform.h"
#include "Platform/TextRecognition.h"

namespace clipvane::platform::linux_impl {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDomain = "ClipvaneTextRecognition";

struct LanguageData {
  const char* tag;
  const char* file;
};
constexpr LanguageData kLanguages[] = {
    {"zh-Hans", "chi_sim"}, {"zh-Hant", "chi_tra"}, {"en-US", "eng"}};

std::string tessdataFolder() {
  if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix && *prefix) return prefix;
  for (const char* candidate : {"/usr/share/tesseract-ocr/5/tessdata", "/usr/share/tessdata",
                                "/usr/share/tesseract-ocr/4.00/tessdata"}) {
    std::error_code ec;
    if (fs::is_directory(candidate, ec)) return candidate;
  }
  return "/usr/share/tesseract-ocr/5/tessdata";
}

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

// 8-bit grey over white, which is how text on a transparent background reads.
PixPtr greyPicture(const Image& image) {
  Bitmap rgba = Bitmap::make(image.width(), image.height(), PixelLayout::RGBA, false);
  if (!image.draw(rgba)) return nullptr;
  PixPtr pix(pixCreate(rgba.width, rgba.height, 8));
  if (!pix) return nullptr;
  l_uint32* data = pixGetData(pix.get());
  const l_int32 wpl = pixGetWpl(pix.get());
  for (int y = 0; y < rgba.height; ++y) {
    const std::uint8_t* s = rgba.row(y);
    l_uint32* line = data + static_cast<std::ptrdiff_t>(y) * wpl;
    for (int x = 0; x < rgba.width; ++x, s += 4) {
      const unsigned luma = (299u * s[0] + 587u * s[1] + 114u * s[2] + 500u) / 1000u;
      const unsigned a = s[3];
      const unsigned v = (luma * a + 255u * (255u - a) + 127u) / 255u;
      SET_DATA_BYTE(line, x, v);
    }
  }
  return pix;
}

struct Engine {
  tesseract::TessBaseAPI api;
};

// Idle engines per language combination, kept for the life of the process.
class EnginePool {
 public:
  std::unique_ptr<Engine> take(const std::string& languages, tesseract::PageSegMode mode) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto& idle = idle_[key(languages, mode)];
      if (!idle.empty()) {
        auto engine = std::move(idle.back());
        idle.pop_back();
        return engine;
      }
    }
    auto engine = std::make_unique<Engine>();
    if (engine->api.Init(tessdataFolder().c_str(), languages.c_str(), tesseract::OEM_LSTM_ONLY) != 0)
      return nullptr;
    engine->api.SetPageSegMode(mode);
    engine->api.SetVariable("debug_file", "/dev/null");
    return engine;
  }
  void give(const std::string& languages, tesseract::PageSegMode mode, std::unique_ptr<Engine> engine) {
    if (!engine) return;
    engine->api.Clear();
    std::lock_guard<std::mutex> lock(mutex_);
    idle_[key(languages, mode)].push_back(std::move(engine));
  }

 private:
  static std::string key(const std::string& languages, tesseract::PageSegMode mode) {
    return languages + "#" + std::to_string(static_cast<int>(mode));
  }
  std::mutex mutex_;
  std::map<std::string, std::vector<std::unique_ptr<Engine>>> idle_;
};

EnginePool& pool() {
  static EnginePool* instance = new EnginePool();  // never destroyed: exit stays quick
  return *instance;
}

bool isCjk(char32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x3FFFF);
}

std::u32string decodeUtf8(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      ++i;
      continue;
    }
    char32_t cp = n == 1 ? c : c & (0xFF >> (n + 1));
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

std::string encodeUtf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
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

struct LineBox {
  int left, top, right, bottom;  // pixels, top-left origin, right/bottom exclusive
};

// Reads one line cut out of the page: padded, turned dark-on-light, and enlarged when
// tiny.
RecognizedText readLine(tesseract::TessBaseAPI& api, PIX* page, const LineBox& box) {
  const int pageW = pixGetWidth(page), pageH = pixGetHeight(page);
  const int h = box.bottom - box.top;
  const int pad = std::max(2, h / 4);
  const int x0 = std::max(0, box.left - pad), y0 = std::max(0, box.top - pad);
  const int x1 = std::min(pageW, box.right + pad), y1 = std::min(pageH, box.bottom + pad);
  BOX* clip = boxCreate(x0, y0, x1 - x0, y1 - y0);
  PixPtr line(pixClipRectangle(page, clip, nullptr));
  boxDestroy(&clip);
  if (!line) return {};
  // Light text on a dark background: the border of the cut-out is background.
  l_float32 mean = 255;
  pixGetAverageMasked(line.get(), nullptr, 0, 0, 1, L_MEAN_ABSVAL, &mean);
  if (mean < 128) pixInvert(line.get(), line.get());
  // Measured on rendered screenshots: enlarging ordinary UI text makes it worse, so
  // only lines smaller than this are enlarged.
  constexpr int kTargetHeight = 16;
  if (h > 0 && h < kTargetHeight) {
    const float scale = std::min(4.0f, static_cast<float>(kTargetHeight) / static_cast<float>(h));
    PixPtr scaled(pixScaleGrayLI(line.get(), scale, scale));
    if (scaled) line = std::move(scaled);
  }
  // A white frame: the recogniser reads glyphs touching the border badly.
  PixPtr framed(pixAddBorder(line.get(), 16, 255));
  if (framed) line = std::move(framed);
  api.SetImage(line.get());
  api.SetSourceResolution(300);
  if (api.Recognize(nullptr) != 0) return {};
  std::unique_ptr<char[]> text(api.GetUTF8Text());
  RecognizedText result;
  result.string = tidyText(text ? text.get() : "");
  while (!result.string.empty() && result.string.back() == ' ') result.string.pop_back();
  while (!result.string.empty() && result.string.front() == ' ') result.string.erase(0, 1);
  result.confidence = std::clamp(static_cast<float>(api.MeanTextConf()) / 100.0f, 0.0f, 1.0f);
  api.Clear();
  return result;
}

// Text lines from the layout, in its reading order. The layout sometimes joins
// pieces of text far apart on one baseline (two columns, a label and its value at
// the other edge of a panel); a gap wider than a few line heights starts a new line,
// as a reader would see it.
std::vector<LineBox> textLines(tesseract::PageIterator& it, double minimumHeight) {
  std::vector<LineBox> lines;
  bool open = false;
  LineBox current{};
  auto close = [&] {
    if (open && current.right > current.left && current.bottom > current.top &&
        current.bottom - current.top >= minimumHeight)
      lines.push_back(current);
    open = false;
  };
  do {
    int l, t, r, b;
    if (!it.BoundingBox(tesseract::RIL_WORD, &l, &t, &r, &b) || r <= l || b <= t) continue;
    if (it.IsAtBeginningOf(tesseract::RIL_TEXTLINE)) close();
    if (open) {
      const int lineHeight = std::max(current.bottom - current.top, b - t);
      if (l - current.right > 3 * lineHeight) close();
    }
    if (!open) {
      current = {l, t, r, b};
      open = true;
    } else {
      current.left = std::min(current.left, l);
      current.top = std::min(current.top, t);
      current.right = std::max(current.right, r);
      current.bottom = std::max(current.bottom, b);
    }
  } while (it.Next(tesseract::RIL_WORD));
  close();
  return lines;
}

class TesseractTextRecognizer final : public TextRecognizer {
 public:
  std::vector<std::string> supportedLanguages(const TextRecognitionOptions&) override {
    const fs::path folder = tessdataFolder();
    std::vector<std::string> tags;
    for (const auto& language : kLanguages) {
      std::error_code ec;
      if (fs::is_regular_file(folder / (std::string(language.file) + ".traineddata"), ec))
        tags.emplace_back(language.tag);
    }
    return tags;
  }

  std::vector<TextObservation> recognize(const Image& image,
                                         const TextRecognitionOptions& options) override {
    std::string languages;
    for (const auto& tag : options.languages) {
      for (const auto& language : kLanguages) {
        if (tag == language.tag) {
          if (!languages.empty()) languages += "+";
          languages += language.file;
        }
      }
    }
    if (languages.empty()) throw PlatformError(kDomain, 1, "没有可用的文字识别语言。");
    PixPtr page = greyPicture(image);
    if (!page) throw PlatformError(kDomain, 2, "无法读取图片像素。");
    const int width = pixGetWidth(page.get()), height = pixGetHeight(page.get());

    // Layout: the text lines in reading order.
    std::vector<LineBox> boxes;
    {
      serialiseOpenMp();
      auto layout = pool().take("eng", tesseract::PSM_AUTO);
      if (!layout) throw PlatformError(kDomain, 3, "无法启动文字识别引擎。");
      layout->api.SetImage(page.get());
      layout->api.SetSourceResolution(300);
      std::unique_ptr<tesseract::PageIterator> it(layout->api.AnalyseLayout());
      if (it) boxes = textLines(*it, static_cast<double>(options.minimumTextHeight) * height);
      it.reset();
      pool().give("eng", tesseract::PSM_AUTO, std::move(layout));
    }

    // Recognition: lines handed out to a few engines in parallel.
    std::vector<RecognizedText> texts(boxes.size());
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    // Each engine holds all three language models (about 100 MB); beyond four the
    // gain is small on a screenshot's few dozen lines.
    const std::size_t workers = std::min<std::size_t>({boxes.size(), hardware, 4});
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
      serialiseOpenMp();
      auto engine = pool().take(languages, tesseract::PSM_SINGLE_LINE);
      if (!engine) {
        failed = true;
        return;
      }
      for (std::size_t i; (i = next.fetch_add(1)) < boxes.size();)
        texts[i] = readLine(engine->api, page.get(), boxes[i]);
      pool().give(languages, tesseract::PSM_SINGLE_LINE, std::move(engine));
    };
    std::vector<std::thread> threads;
    for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(work);
    if (workers > 0) work();
    for (auto& t : threads) t.join();
    if (failed) throw PlatformError(kDomain, 3, "无法启动文字识别引擎。");

    std::vector<TextObservation> observations;
    observations.reserve(boxes.size());
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      const LineBox& b = boxes[i];
      TextObservation o;
      if (!texts[i].string.empty()) o.candidates.push_back(texts[i]);
      o.boundingBox = Rect{static_cast<double>(b.left) / width, 1.0 - static_cast<double>(b.bottom) / height,
                           static_cast<double>(b.right - b.left) / width,
                           static_cast<double>(b.bottom - b.top) / height};
      observations.push_back(std::move(o));
    }
    return observations;
  }
};

}  // namespace

std::shared_ptr<TextRecognizer> makeTesseractTextRecognizer() {
  return std::make_shared<TesseractTextRecognizer>();
}

}  // namespace clipvane::platform::linux_impl
