// Drops on the panel: file references reported at once, image data written into a
// fresh temporary folder, and file promises delivered there by the source. Everything
// here runs on the main thread except the checking and copying of a delivered file,
// which runs on the drop's own queue and hands its result back.
#include <algorithm>
#include <cstdio>

#include "stack/Module/StackModule.h"
#include "stack/Module/Arguments.h"
#include "stack/Panel/DropPanel.h"

namespace clipvane::stack {
namespace {

// A fresh random (version 4) UUID in upper-case canonical form, from the kernel's
// random source: the names made from it are not to be guessed in a shared folder.
std::string freshUuid(StackFiles& files) {
  std::uint8_t random[16];
  files.fillRandom(random, sizeof random);
  std::uint64_t high = 0, low = 0;
  for (int i = 0; i < 8; ++i) {
    high = (high << 8) | random[i];
    low = (low << 8) | random[8 + i];
  }
  high = (high & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
  low = (low & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
  char text[37];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>((high >> 16) & 0xffff), static_cast<unsigned>(high & 0xffff),
                static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xffffffffffffULL));
  return text;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The local path of a "file:" URI, or nothing: other schemes, other hosts, and
// paths that are not absolute or hold a NUL count as no file reference.
std::optional<std::string> filePath(const std::string& uri) {
  if (uri.size() < 6 || uri.compare(0, 5, "file:") != 0) return std::nullopt;
  std::string rest = uri.substr(5);
  if (rest.rfind("//", 0) == 0) {
    const std::size_t slash = rest.find('/', 2);
    if (slash == std::string::npos) return std::nullopt;
    const std::string host = rest.substr(2, slash - 2);
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest = rest.substr(slash);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && hexValue(rest[i + 1]) >= 0 && hexValue(rest[i + 2]) >= 0) {
      path += static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2]));
      i += 2;
    } else {
      path += rest[i];
    }
  }
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The paths of the file URIs of a text/uri-list, in order.
std::vector<std::string> fileReferences(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::string> paths;
  std::string text(bytes.begin(), bytes.end());
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\0' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // The host's strings hold Unicode text: a path of other bytes would reach it as
    // the name of another file.
    if (auto path = filePath(line); path && validUtf8(*path)) paths.push_back(std::move(*path));
  }
  return paths;
}

bool offers(const std::vector<std::string>& types, const char* type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

// One answer per drop, whoever gives it first.
std::function<void(bool)> once(std::function<void(bool)> done) {
  auto shared = std::make_shared<std::function<void(bool)>>(std::move(done));
  return [shared](bool taken) {
    if (auto answer = std::exchange(*shared, nullptr)) answer(taken);
  };
}

}  // namespace

std::string StackModule::caption() { return state_.available == 0 ? kCaptionFull : kCaptionReady; }

bool StackModule::panelShownForThisDrag() {
  // A client that only sends the messages, with no drag the desktop saw (or to a
  // hidden panel), gets nothing taken.
  return state_.panelShownForCount && platform_.desktop &&
         platform_.desktop->dragPasteboardChangeCount() == *state_.panelShownForCount;
}

bool StackModule::acceptsDrag(const std::vector<std::string>& types) {
  return state_.enabled && state_.available > 0 && !state_.draggingOut && hasDropContent(types) &&
         panelShownForThisDrag();
}

void StackModule::addPoint(Event& event, StackPoint point) {
  StackRect primary;
  if (platform_.desktop) {
    const std::vector<StackRect> screens = platform_.desktop->screens();
    if (!screens.empty()) primary = screens.front();
  }
  event["x"] = point.x - primary.x;
  event["y"] = point.y - primary.y;
}

void StackModule::noticeIfCurrent(const StackIncomingDrop& drop, const char* message) {
  if (stillCurrent(drop.generation)) pushEvent({{"kind", "notice"}, {"message", message}});
}

void StackModule::performDrop(std::shared_ptr<StackDragInfo> drag, std::function<void(bool taken)> answer) {
  std::function<void(bool)> done = once(std::move(answer));
  if (!state_.enabled || state_.available == 0 || state_.draggingOut || !panelShownForThisDrag()) return done(false);
  const StackPoint point = drag->location();
  const std::vector<std::string> types = drag->types();
  const std::uint64_t generation = state_.dropGeneration;

  // Image data wins over promises; both come after file references.
  auto dataOrPromise = [this, drag, types, point, done] {
    for (const char* type : {kTypePng, kTypeJpeg, kTypeWebp, kTypeHeic, kTypeHeif, kTypeGif, kTypeTiff}) {
      if (offers(types, type)) return dropImageData(drag, type, point, done);
    }
    if (offers(types, kTypeFilePromise)) return dropPromise(drag, point, done);
    pushEvent({{"kind", "notice"}, {"message", kNoticeRefused}});
    orderPanelOut();
    done(false);
  };
  if (!offers(types, kTypeFileUrl)) return dataOrPromise();
  drag->readData(kTypeFileUrl, 1'000'000, [this, generation, point, done, dataOrPromise](StackDragData data) {
    // Drops switched off while the list travelled: the drop is not taken.
    if (!stillCurrent(generation) || state_.draggingOut) return done(false);
    std::vector<std::string> paths;
    if (!data.error) paths = fileReferences(data.bytes);
    // A list without a file (web addresses only) is no file reference.
    if (paths.empty()) return dataOrPromise();
    dropFileReferences(paths, point, done);
  });
}

void StackModule::dropFileReferences(const std::vector<std::string>& paths, StackPoint point,
                                     std::function<void(bool)> done) {
  const auto cap = static_cast<std::size_t>(std::min<std::int64_t>(state_.available, kMaxAvailable));
  if (paths.size() > cap) {
    // The panel stays: the next "poll" hides it, as the button is up by then.
    pushEvent({{"kind", "notice"}, {"message", kNoticeOverCapacity}});
    return done(false);
  }
  Event event{{"kind", "drop"}, {"files", paths}};
  addPoint(event, point);
  pushEvent(std::move(event));
  orderPanelOut();
  done(true);
}

void StackModule::dropImageData(std::shared_ptr<StackDragInfo> drag, const std::string& type, StackPoint point,
                                std::function<void(bool)> done) {
  // One item per drag on this desktop, so the capacity (at least 1 here) always fits.
  auto fail = [this, done] {
    pushEvent({{"kind", "notice"}, {"message", kNoticeRefused}});
    orderPanelOut();
    done(false);
  };
  std::shared_ptr<StackIncomingDrop> drop = newIncoming(point);
  if (!drop) return fail();
  orderPanelOut();
  drag->readData(type, kMaxImageItemBytes, [this, drop, done, fail](StackDragData data) {
    if (drop->finished) return done(false);  // released meanwhile (time-out, "close")
    const std::uint64_t length = data.error ? 0 : data.bytes.size();
    if (length == 0 || length > kMaxImageItemBytes || length > kMaxImageDropBytes) {
      releaseIncoming(drop->token);
      return fail();
    }
    const std::string path = drop->directory + "/" + freshUuid(*platform_.files);
    if (platform_.files->writeFileAtomically(path, data.bytes)) {
      // The notice is the user's report; the folder goes with the drop.
      releaseIncoming(drop->token);
      return fail();
    }
    drop->files.push_back(path);
    commitIncoming(drop);
    done(true);
  });
}

void StackModule::dropPromise(std::shared_ptr<StackDragInfo> drag, StackPoint point, std::function<void(bool)> done) {
  std::shared_ptr<StackIncomingDrop> drop = newIncoming(point);
  orderPanelOut();
  if (!drop) {
    pushEvent({{"kind", "notice"}, {"message", kNoticeRefused}});
    return done(false);
  }
  // The source learns the outcome when the file is in, or when the drop is released.
  drop->answerSource = done;
  drop->files.emplace_back();
  auto queue = platform_.dispatcher->makeQueue("vantrix.stack.incoming." + drop->token);
  auto handled = std::make_shared<bool>(false);
  const std::size_t index = 0;
  drag->receivePromise(drop->directory, [this, drop, queue, handled, index](StackPromiseDelivery delivery) {
    // Checking and copying touch the disk: on the drop's own queue.
    auto files = platform_.files;
    auto mainQueue = platform_.mainQueue;
    queue->async([this, drop, handled, index, files, mainQueue, delivery = std::move(delivery)] {
      // The delivered file must be an entry of the drop's own folder, found through
      // the folder held since it was made: a folder swapped for a link meanwhile,
      // a link or a second hard link under the name hands over nothing.
      const std::string prefix = drop->directory + "/";
      const std::string copyName = "received-" + freshUuid(*files);
      bool ok = false;
      if (!delivery.error && drop->folder && !*handled && delivery.path.rfind(prefix, 0) == 0) {
        const std::string name = delivery.path.substr(prefix.size());
        // A failed copy is reported as a failed promise by the completion step.
        ok = name.find('/') == std::string::npos && !drop->folder->copyEntry(name, copyName, kMaxPromisedFileBytes);
      }
      *handled = true;
      const std::string target = prefix + copyName;
      mainQueue->async([this, drop, target, ok, index] { promiseCompleted(drop, target, ok, index); });
    });
  });
}

void StackModule::promiseCompleted(std::shared_ptr<StackIncomingDrop> drop, std::string target, bool ok,
                                   std::size_t index) {
  if (drop->finished) {
    // Released meanwhile: whatever the delivery left behind goes too.
    if (!state_.incomingDrops || !state_.incomingDrops->count(drop->token)) platform_.files->removeItem(drop->directory);
    return;
  }
  if (!ok) {
    noticeIfCurrent(*drop, kNoticePromiseFailed);
    releaseIncoming(drop->token);
    return;
  }
  drop->files[index] = target;
  if (std::find(drop->files.begin(), drop->files.end(), std::string()) == drop->files.end()) commitIncoming(drop);
}

std::shared_ptr<StackIncomingDrop> StackModule::newIncoming(StackPoint point) {
  if (!platform_.files) return nullptr;
  auto drop = std::make_shared<StackIncomingDrop>();
  drop->token = freshUuid(*platform_.files);
  drop->point = point;
  drop->generation = state_.dropGeneration;
  drop->directory = platform_.files->temporaryDirectory() + "/" + kDropDirectoryPrefix + drop->token;
  // Without its folder the drop is refused; the caller reports that.
  if (platform_.files->createDirectory(drop->directory, kDropDirectoryMode)) return nullptr;
  // Held from now on; the owner recorded for the sweep of a later process.
  drop->folder = platform_.files->openFolder(drop->directory);
  if (!drop->folder || platform_.files->recordOwner(drop->directory)) {
    platform_.files->removeItem(drop->directory);
    return nullptr;
  }
  if (!state_.incomingDrops) state_.incomingDrops.emplace();
  (*state_.incomingDrops)[drop->token] = drop;
  auto timeout = std::make_shared<platform::WorkItem>([this, drop] {
    if (drop->finished) return;
    noticeIfCurrent(*drop, kNoticeTimedOut);
    releaseIncoming(drop->token);
  });
  if (platform_.mainQueue) platform_.mainQueue->asyncAfter(kIncomingDropTimeout, timeout);
  return drop;
}

void StackModule::commitIncoming(const std::shared_ptr<StackIncomingDrop>& drop) {
  if (drop->finished) return;
  if (stillCurrent(drop->generation) && !drop->files.empty() &&
      drop->files.size() <= static_cast<std::size_t>(state_.available)) {
    drop->finished = true;
    Event event{{"kind", "drop"}, {"files", drop->files}, {"temporaryId", drop->token}};
    addPoint(event, drop->point);
    pushEvent(std::move(event));
    if (auto answer = std::exchange(drop->answerSource, nullptr)) answer(true);
    return;
  }
  releaseIncoming(drop->token);
}

}  // namespace clipvane::stack
