#pragma once
// Fakes of the addon's platform: script values, a scriptable desktop and panel, and
// files kept in memory.
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "stack/Platform/StackDesktop.h"
#include "stack/Platform/StackDragging.h"
#include "stack/Platform/StackFiles.h"
#include "stack/Platform/StackScript.h"

namespace clipvane::fakes {

// A script string, a Buffer, or a value of another kind (a number, an object).
class FakeScriptValue : public stack::ScriptValue {
 public:
  static FakeScriptValue string(std::string text) { return FakeScriptValue(std::move(text)); }
  // Neither text nor bytes are set, so both utf8Length and bufferBytes answer nothing.
  static FakeScriptValue notAString() { return FakeScriptValue(std::nullopt); }
  static FakeScriptValue buffer(std::vector<std::uint8_t> bytes) {
    FakeScriptValue value(std::nullopt);
    value.buffer_ = std::move(bytes);
    return value;
  }
  // The 8-byte little-endian handle of a window.
  static FakeScriptValue window(std::uint64_t id) {
    // The lowest byte goes first: id 0x0102 becomes 02 01 followed by six zero bytes. The shift
    // ends at 56, within the 64 bits of the id.
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
    return buffer(std::move(bytes));
  }

  // Counts bytes, not characters. An empty string gives 0 and a value that is no string gives
  // nothing, a difference utf8Text cannot show because it returns "" for both.
  std::optional<std::size_t> utf8Length() const override {
    if (!text_) return std::nullopt;
    return text_->size();
  }
  std::string utf8Text() const override { return text_.value_or(""); }
  std::optional<std::vector<std::uint8_t>> bufferBytes() const override { return buffer_; }

 private:
  explicit FakeScriptValue(std::optional<std::string> text) : text_(std::move(text)) {}
  std::optional<std::string> text_;
  std::optional<std::vector<std::uint8_t>> buffer_;
};

// Arguments that own their values.
struct FakeArgs {
  // args() hands out addresses of these elements, so this object must outlive the result, and
  // adding a value afterwards may move the elements and leave the pointers dangling.
  std::vector<FakeScriptValue> values;
  stack::ScriptArgs args() const {
    stack::ScriptArgs out;
    for (const auto& value : values) out.push_back(&value);
    return out;
  }
};
inline FakeArgs strings(std::vector<std::string> texts) {
  FakeArgs a;
  for (auto& text : texts) a.values.push_back(FakeScriptValue::string(std::move(text)));
  return a;
}

// Records the sessions it is asked to start; the test ends them and asks for their
// promises through the recorded delegates.
class FakeStackDragging : public stack::StackDragging {
 public:
  bool windowExists(std::uint64_t window) override { return windows.count(window) > 0; }
  void beginDrag(const stack::DragStart& start, std::shared_ptr<stack::StackDragDelegate> delegate) override {
    // Thrown before anything is recorded, so a refused drag leaves started and delegates as they
    // were.
    if (refuse) throw platform::PlatformError("FakeDragging", 1, "the drag selection could not be taken");
    // Both lists grow together: started[i] and delegates[i] belong to the same session. The shared
    // pointer keeps the delegate alive until the test drops it or the fake goes away.
    started.push_back(start);
    delegates.push_back(std::move(delegate));
  }

  std::set<std::uint64_t> windows;
  bool refuse = false;
  std::vector<stack::DragStart> started;
  std::vector<std::shared_ptr<stack::StackDragDelegate>> delegates;
};

// Keeps the last frame and counts calls, so a test can tell a panel shown twice from one shown
// once. Hiding it leaves the frame in place.
class FakeStackPanel : public stack::StackPanel {
 public:
  void show(stack::StackRect frame) override {
    shown = true;
    this->frame = frame;
    ++shows;
  }
  void orderOut() override {
    shown = false;
    ++orderedOut;
  }
  bool shown = false;
  stack::StackRect frame;
  int shows = 0;
  int orderedOut = 0;
};

class FakeStackDesktop : public stack::StackDesktop {
 public:
  std::int64_t dragPasteboardChangeCount() override { return changeCount; }
  std::vector<std::string> dragPasteboardTypes() override { return types; }
  bool primaryButtonDown() override { return buttonDown; }
  stack::StackPoint pointerLocation() override { return pointer; }
  std::optional<stack::StackPoint> cornerDragLocation() override { return cornerDrag; }
  std::vector<stack::StackRect> screens() override { return screenList; }
  std::shared_ptr<stack::StackPanel> makePanel(stack::StackDropHandler& handler) override {
    this->handler = &handler;
    ++panelsMade;
    panel = std::make_shared<FakeStackPanel>();
    return panel;
  }

  std::int64_t changeCount = 0;
  std::vector<std::string> types;
  bool buttonDown = false;
  stack::StackPoint pointer;
  std::optional<stack::StackPoint> cornerDrag;
  std::vector<stack::StackRect> screenList;
  stack::StackDropHandler* handler = nullptr;
  std::shared_ptr<FakeStackPanel> panel;
  int panelsMade = 0;
};

// A drag released over the panel; reads and the promise are answered by the test.
class FakeDragInfo : public stack::StackDragInfo {
 public:
  std::vector<std::string> types() const override { return offered; }
  stack::StackPoint location() const override { return at; }
  void readData(const std::string& type, std::uint64_t maxBytes, std::function<void(stack::StackDragData)> done) override {
    // Nothing is answered yet. Several reads can be open at once, and the test may finish them in
    // any order through reads[i].done.
    reads.push_back({type, maxBytes, std::move(done)});
  }
  void receivePromise(const std::string& directory, std::function<void(stack::StackPromiseDelivery)> done) override {
    // Unlike reads, only the latest promise is kept; another call overwrites its directory and
    // callback.
    promiseDirectory = directory;
    promise = std::move(done);
  }
  struct Read {
    std::string type;
    std::uint64_t maxBytes;
    std::function<void(stack::StackDragData)> done;
  };
  std::vector<std::string> offered;
  stack::StackPoint at;
  std::vector<Read> reads;
  std::string promiseDirectory;
  std::function<void(stack::StackPromiseDelivery)> promise;
};

class FakeStackFiles : public stack::StackFiles {
 public:
  void addFile(const std::string& path, std::string content) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Braced initialisers are evaluated from left to right, so the size is read before the content
    // is moved away. Swapping the order would record the size of a moved-from string.
    entries_[path] = {stack::FileAttributes{stack::FileKind::Regular, content.size()}, std::move(content)};
  }
  // An entry whose attributes say what the test wants, whatever its content.
  void addEntry(const std::string& path, stack::FileAttributes attributes, std::string content = {}) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The attributes are not checked against the content, so an entry can claim a huge size while
    // holding no bytes.
    entries_[path] = {attributes, std::move(content)};
  }
  void failReading(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Affects readFile alone: attributes, existence and content() still answer for this path. The
    // mark outlasts removing or rewriting the entry.
    unreadable_.insert(path);
  }

  std::optional<stack::FileAttributes> attributesOfItem(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(path);
    if (it == entries_.end()) return std::nullopt;
    return it->second.attributes;
  }
  std::shared_ptr<const std::vector<std::uint8_t>> readFile(const std::string& path, std::uint64_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(path);
    if (it == entries_.end() || unreadable_.count(path)) return nullptr;
    return std::make_shared<std::vector<std::uint8_t>>(it->second.content.begin(), it->second.content.end());
  }
  void removeItem(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    removed.push_back(path);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->first == path || it->first.rfind(path + "/", 0) == 0) {
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::string temporaryDirectory() override { return "/tmp"; }
  std::optional<platform::ErrorInfo> createDirectory(const std::string& path, unsigned int mode) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failCreating || entries_.count(path)) return platform::ErrorInfo{"FakeFiles", 17, "File exists"};
    entries_[path] = {stack::FileAttributes{stack::FileKind::Directory, 0}, {}};
    modes[path] = mode;
    return std::nullopt;
  }
  std::optional<platform::ErrorInfo> writeFileAtomically(const std::string& path,
                                                         const std::vector<std::uint8_t>& bytes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failWriting) return platform::ErrorInfo{"FakeFiles", 28, "No space left on device"};
    entries_[path] = {stack::FileAttributes{stack::FileKind::Regular, bytes.size()}, std::string(bytes.begin(), bytes.end())};
    return std::nullopt;
  }
  // Links are resolved through `links` (path -> target); everything else is itself.
  std::optional<std::string> resolvingSymlinks(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto link = links.find(path);
    if (link != links.end()) return link->second;
    if (!entries_.count(path)) return std::nullopt;
    return path;
  }
  // A path that leads to an existing entry, as a link would.
  void addLink(const std::string& path, const std::string& target) {
    std::lock_guard<std::mutex> lock(mutex_);
    links_[path] = target;
  }
  bool sameFile(const std::string& a, const std::string& b) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto resolve = [&](const std::string& path) {
      auto link = links_.find(path);
      return link == links_.end() ? path : link->second;
    };
    const std::string target = resolve(a);
    return entries_.count(target) && target == resolve(b);
  }
  bool fileExists(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.count(path) > 0;
  }
  // Copies within memory; a destination under a folder named by failCopiesInto fails
  // like an unwritable folder would.
  std::optional<platform::ErrorInfo> copyItem(const std::string& from, const std::string& to) override {
    std::lock_guard<std::mutex> lock(mutex_);
    copies.push_back({from, to});
    for (const auto& folder : unwritableFolders) {
      if (to.rfind(folder + "/", 0) == 0) return platform::ErrorInfo{"FakeFiles", 13, "Permission denied"};
    }
    auto it = entries_.find(from);
    if (it == entries_.end()) return platform::ErrorInfo{"FakeFiles", 2, "No such file or directory"};
    if (entries_.count(to)) return platform::ErrorInfo{"FakeFiles", 17, "File exists"};
    entries_[to] = it->second;
    return std::nullopt;
  }
  // The folder's entries as the fake holds them: links, folders, files with other
  // hard links and large ones are refused as the real folder refuses them.
  class FakeFolder final : public stack::StackFolder {
   public:
    FakeFolder(FakeStackFiles& files, std::string path) : files_(files), path_(std::move(path)) {}
    std::optional<platform::ErrorInfo> copyEntry(const std::string& name, const std::string& copyName,
                                                 std::uint64_t maxBytes) override {
      std::lock_guard<std::mutex> lock(files_.mutex_);
      if (name.find('/') != std::string::npos) return platform::ErrorInfo{"FakeFiles", 22, "Invalid argument"};
      auto it = files_.entries_.find(path_ + "/" + name);
      if (it == files_.entries_.end()) return platform::ErrorInfo{"FakeFiles", 2, "No such file or directory"};
      const stack::FileAttributes& a = it->second.attributes;
      if (a.kind != stack::FileKind::Regular || a.links != 1) return platform::ErrorInfo{"FakeFiles", 1, "refused"};
      if (a.size > maxBytes) return platform::ErrorInfo{"FakeFiles", 27, "File too large"};
      const std::string to = path_ + "/" + copyName;
      if (files_.entries_.count(to)) return platform::ErrorInfo{"FakeFiles", 17, "File exists"};
      files_.copies.push_back({it->first, to});
      files_.entries_[to] = it->second;
      return std::nullopt;
    }

   private:
    FakeStackFiles& files_;
    std::string path_;
  };
  void fillRandom(std::uint8_t* bytes, std::size_t count) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(random_());
  }
  std::optional<platform::ErrorInfo> recordOwner(const std::string& folder) override {
    std::lock_guard<std::mutex> lock(mutex_);
    owners.insert(folder);
    return std::nullopt;
  }
  bool abandonedFolder(const std::string& path, unsigned int, double) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return abandoned.count(path) > 0;
  }
  std::vector<std::string> namesIn(const std::string& folder) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [path, entry] : entries_) {
      if (path.rfind(folder + "/", 0) == 0 && path.find('/', folder.size() + 1) == std::string::npos)
        names.push_back(path.substr(folder.size() + 1));
    }
    return names;
  }
  std::shared_ptr<stack::StackFolder> openFolder(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(path);
    if (it == entries_.end() || it->second.attributes.kind != stack::FileKind::Directory) return nullptr;
    return std::make_shared<FakeFolder>(*this, path);
  }

  std::optional<std::string> content(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(path);
    if (it == entries_.end()) return std::nullopt;
    return it->second.content;
  }

  std::vector<std::string> removed;
  std::map<std::string, unsigned int> modes;
  std::map<std::string, std::string> links;
  bool failCreating = false;
  bool failWriting = false;
  std::vector<std::pair<std::string, std::string>> copies;
  std::vector<std::string> unwritableFolders;
  // Folders that recorded their owner, and those the fake calls abandoned.
  std::set<std::string> owners;
  std::set<std::string> abandoned;

 private:
  struct Entry {
    stack::FileAttributes attributes;
    std::string content;
  };
  std::mutex mutex_;
  std::map<std::string, std::string> links_;
  std::map<std::string, Entry> entries_;
  std::set<std::string> unreadable_;
  std::mt19937 random_{7};
};

}  // namespace clipvane::fakes
