#include "stack/Drag/DragOut.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "stack/Module/Arguments.h"
#include "stack/Module/StackModule.h"
#include "Platform/ImageIO.h"

namespace clipvane::stack {

// Compared as whole names without regard to case, so "Nautilus" matches but a longer name that
// merely starts with an entry does not.
const std::array<const char*, 8> kFileManagerClasses = {
    "nautilus", "org.gnome.Nautilus", "nemo", "caja", "thunar", "dolphin", "pcmanfm", "pcmanfm-qt"};

namespace {

// The session's side of one drag: its events go to the module's queue on the main
// thread, its promised file is copied on the shared promise queue. A target may ask
// as often as it likes; the file is copied once, and every later request hears the
// first one's outcome.
class DragSourceDelegate final : public StackDragDelegate {
 public:
  using Done = std::function<void(std::optional<platform::ErrorInfo>)>;

  DragSourceDelegate(StackModule& module, std::shared_ptr<StackDragSource> source)
      : module_(module), source_(std::move(source)), promise_(std::make_shared<Promise>()) {}

  void dragEnded(const DragEnd& end) override {
    ModuleState& state = module_.state();
    source_->ended = module_.platform().dispatcher->clock().now();
    // Allows the next drag; until this runs, dragOut refuses to start another.
    state.draggingOut = false;
    module_.pushEvent({{"kind", "ended"},
                       {"token", source_->token},
                       {"accepted", end.accepted},
                       {"finder", isFileManager(end.windowClasses)}});
  }

  void writePromise(const std::string& path, Done done) override {
    if (promise_->outcome) return done(*promise_->outcome);
    promise_->waiting.push_back(std::move(done));
    if (promise_->waiting.size() > 1) return;  // the first request's copy is under way

    StackModule* module = &module_;
    std::shared_ptr<platform::SerialQueue> main = module_.platform().mainQueue;
    std::shared_ptr<StackFiles> files = module_.platform().files;
    std::shared_ptr<Promise> promise = promise_;
    std::string token = source_->token;
    std::string file = source_->file;
    module_.promiseQueue()->async([module, main, files, promise, token, file, path] {
      std::string copy;
      std::optional<platform::ErrorInfo> error;
      if (auto folder = promiseFolder(*files, path)) {
        // The target chooses the folder; the file keeps the name it has.
        copy = (*folder == "/" ? std::string() : *folder) + "/" + file.substr(file.find_last_of('/') + 1);
        error = files->copyItem(file, copy);
      } else {
        error = platform::ErrorInfo{"VantrixStackFiles", 0, "拖放目标给出的位置不是文件夹"};
      }
      Event event = error ? Event{{"kind", "write-error"}, {"token", token}, {"path", ""}}
                          : Event{{"kind", "written"}, {"token", token}, {"path", copy}};
      main->async([module, promise, error, event = std::move(event)]() mutable {
        module->pushEvent(std::move(event));
        promise->outcome = error;
        for (auto& waiting : std::exchange(promise->waiting, {})) waiting(error);
      });
    });
  }

 private:
  struct Promise {
    std::optional<std::optional<platform::ErrorInfo>> outcome;
    std::vector<Done> waiting;
  };

  // The folder of the path a target asked for: absolute, without "..", valid UTF-8
  // (the host could not name it otherwise), and a folder indeed.
  static std::optional<std::string> promiseFolder(StackFiles& files, const std::string& path) {
    if (path.empty() || path[0] != '/' || !validUtf8(path)) return std::nullopt;
    std::string folder = path.substr(0, path.find_last_of('/'));
    if (folder.empty()) folder = "/";
    for (std::size_t start = 0; start <= folder.size();) {
      std::size_t end = folder.find('/', start);
      if (end == std::string::npos) end = folder.size();
      if (folder.compare(start, end - start, "..") == 0) return std::nullopt;
      start = end + 1;
    }
    const std::optional<std::string> resolved = files.resolvingSymlinks(folder);
    if (!resolved) return std::nullopt;
    const std::optional<FileAttributes> attributes = files.attributesOfItem(*resolved);
    if (!attributes || attributes->kind != FileKind::Directory) return std::nullopt;
    return folder;
  }

  StackModule& module_;
  std::shared_ptr<StackDragSource> source_;
  std::shared_ptr<Promise> promise_;
};

// Reads a native window handle passed as an 8-byte buffer. A missing value, another type or
// another size gives nullopt.
std::optional<std::uint64_t> windowHandle(const ScriptValue* value) {
  if (!value) return std::nullopt;
  auto bytes = value->bufferBytes();
  if (!bytes || bytes->size() != 8) return std::nullopt;
  std::uint64_t window = 0;
  // Starts at the last byte, so the first ends up lowest (little-endian): 01 02 followed by six
  // zeros is 0x0201 = 513.
  for (int i = 7; i >= 0; --i) window = (window << 8) | (*bytes)[static_cast<std::size_t>(i)];
  return window;
}

int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // Also the answer for "=", so padding in a place where decodeBase64 does not accept it fails as
  // a bad digit.
  return -1;
}

bool sameWithoutCase(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  // Both strings must end together; otherwise a prefix would count as a match.
  return i == a.size() && b[i] == '\0';
}

}  // namespace

// Strict decoding: the length must be a multiple of four, and line breaks or spaces are refused.
// Empty text gives an empty vector, not nullopt, so callers must test for that separately.
std::optional<std::vector<std::uint8_t>> decodeBase64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      // Padding is accepted only as the third or fourth character of the last group. Its zero
      // value keeps the sum below valid, and the count decides how many bytes are dropped.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;  // a digit after padding
      v[k] = base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // "TWE=" has the values 19, 22, 4 and 0, which make 0x4D6100; with one padding character only
    // 4D and 61 are kept, the text "Ma".
    const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

// A window may carry several class names; one match is enough.
bool isFileManager(const std::vector<std::string>& windowClasses) {
  return std::any_of(windowClasses.begin(), windowClasses.end(), [](const std::string& name) {
    return std::any_of(kFileManagerClasses.begin(), kFileManagerClasses.end(),
                       [&name](const char* manager) { return sameWithoutCase(name, manager); });
  });
}

ScriptResult dragOut(StackModule& module, const ScriptArgs& args) {
  ModuleState& state = module.state();
  StackPlatform& platform = module.platform();

  std::optional<std::uint64_t> window;
  if (args.size() == 2) window = windowHandle(args[0]);
  if (!window) return ScriptResult::error(kDragWindowInvalid);

  std::optional<nlohmann::json> options = objectArg(args[1]);
  auto textMember = [&options](const char* key) -> const nlohmann::json* {
    auto it = options->find(key);
    return it != options->end() && it->is_string() ? &*it : nullptr;
  };
  if (!options || !textMember("token") || !textMember("file") || !textMember("thumbnail")) {
    return ScriptResult::error(kDragImageInvalid);
  }
  if (state.draggingOut || !platform.desktop || !platform.desktop->primaryButtonDown()) {
    return ScriptResult::error(kDragNotPressed);
  }
  if (!platform.dragging || !platform.dragging->windowExists(*window)) return ScriptResult::error(kDragWindowClosed);

  auto source = std::make_shared<StackDragSource>();
  source->token = (*options)["token"].get<std::string>();
  // A relative path names a file under the host's working folder, as a file URL
  // made from it would; the offered URI and the copies need the absolute form.
  const std::string file = (*options)["file"].get<std::string>();
  std::error_code ignored;
  source->file = file.empty() ? file : std::filesystem::absolute(file, ignored).string();
  if (source->file.empty() || !platform.files || !platform.files->fileExists(source->file)) {
    return ScriptResult::error(kDragFileMissing);
  }

  std::optional<platform::Bitmap> thumbnail;
  if (auto bytes = decodeBase64((*options)["thumbnail"].get<std::string>()); bytes && !bytes->empty() && platform.images) {
    auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
    if (auto imageSource = platform.images->sourceFromBytes(shared)) {
      // The header decides before any pixel is decoded: a few kilobytes may claim a
      // picture that would hold the host's main thread and memory for long.
      auto image = platform::decodeWithin(*imageSource, kMaxThumbnailPixels);
      if (image && image->width() > 0 && image->height() > 0) {
        thumbnail = image->bitmap(platform::PixelLayout::RGBA, true);
      }
    }
  }
  if (!thumbnail) return ScriptResult::error(kDragThumbnailInvalid);

  DragStart start;
  start.window = *window;
  start.file = source->file;
  const double scale = std::min(kDragImageWidth / thumbnail->width, kDragImageHeight / thumbnail->height);
  start.width = thumbnail->width * scale;
  start.height = thumbnail->height * scale;
  start.image = std::move(*thumbnail);

  if (state.sources) state.sources->push_back(source);
  state.draggingOut = true;
  module.orderPanelOut();
  try {
    platform.dragging->beginDrag(start, std::make_shared<DragSourceDelegate>(module, source));
  } catch (const platform::PlatformError&) {
    // A call that throws leaves nothing behind.
    if (state.sources) std::erase(*state.sources, source);
    state.draggingOut = false;
    return ScriptResult::error(kDragNotStarted);
  }
  return ScriptResult::value("ok");
}

}  // namespace clipvane::stack
