#pragma once
// Fakes of the addon's platform: script values, a scriptable desktop and panel, and
// files kept in memory.
#include <map>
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

class FakeStackDesktop : public stack::StackDesktop {
 public:
  std::int64_t dragPasteboardChangeCount() override { return changeCount; }
  bool primaryButtonDown() override { return buttonDown; }

  std::int64_t changeCount = 0;
  bool buttonDown = false;
};

class FakeStackPanel : public stack::StackPanel {
 public:
  void orderOut() override { ++orderedOut; }
  int orderedOut = 0;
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
  }

  std::vector<std::string> removed;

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
