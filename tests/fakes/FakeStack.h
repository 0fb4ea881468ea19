#pragma once
// Fakes of the addon's platform: script values, a scriptable desktop and panel, and
// files kept in memory.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "stack/Platform/StackDesktop.h"
#include "stack/Platform/StackFiles.h"
#include "stack/Platform/StackScript.h"

namespace clipvane::fakes {

// A script string, or a value of another kind (a number, an object) when empty.
class FakeScriptValue : public stack::ScriptValue {
 public:
  static FakeScriptValue string(std::string text) { return FakeScriptValue(std::move(text)); }
  static FakeScriptValue notAString() { return FakeScriptValue(std::nullopt); }

  std::optional<std::size_t> utf8Length() const override {
    if (!text_) return std::nullopt;
    return text_->size();
  }
  std::string utf8Text() const override { return text_.value_or(""); }

 private:
  explicit FakeScriptValue(std::optional<std::string> text) : text_(std::move(text)) {}
  std::optional<std::string> text_;
};

// Arguments that own their values.
struct FakeArgs {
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
    reads.push_back({type, maxBytes, std::move(done)});
  }
  void receivePromise(const std::string& directory, std::function<void(stack::StackPromiseDelivery)> done) override {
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
    entries_[path] = {stack::FileAttributes{stack::FileKind::Regular, content.size()}, std::move(content)};
  }
  // An entry whose attributes say what the test wants, whatever its content.
  void addEntry(const std::string& path, stack::FileAttributes attributes, std::string content = {}) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[path] = {attributes, std::move(content)};
  }
  void failReading(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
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
  void createDirectory(const std::string& path, unsigned int mode) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failCreating || entries_.count(path)) throw platform::PlatformError("NSPOSIXErrorDomain", 17, "exists");
    entries_[path] = {stack::FileAttributes{stack::FileKind::Directory, 0}, {}};
    modes[path] = mode;
  }
  void writeFileAtomically(const std::string& path, const std::vector<std::uint8_t>& bytes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failWriting) throw platform::PlatformError("NSPOSIXErrorDomain", 28, "full");
    entries_[path] = {stack::FileAttributes{stack::FileKind::Regular, bytes.size()}, std::string(bytes.begin(), bytes.end())};
  }
  void copyFile(const std::string& from, const std::string& to) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(from);
    if (it == entries_.end() || it->second.attributes.kind != stack::FileKind::Regular) {
      throw platform::PlatformError("NSPOSIXErrorDomain", 2, "missing");
    }
    entries_[to] = it->second;
  }
  // Links are resolved through `links` (path -> target); everything else is itself.
  std::optional<std::string> resolvingSymlinks(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto link = links.find(path);
    if (link != links.end()) return link->second;
    if (!entries_.count(path)) return std::nullopt;
    return path;
  }
  bool exists(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.count(path) > 0;
  }
  std::string content(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(path);
    return it == entries_.end() ? std::string() : it->second.content;
  }

  std::vector<std::string> removed;
  std::map<std::string, unsigned int> modes;
  std::map<std::string, std::string> links;
  bool failCreating = false;
  bool failWriting = false;

 private:
  struct Entry {
    stack::FileAttributes attributes;
    std::string content;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::set<std::string> unreadable_;
};

}  // namespace clipvane::fakes
