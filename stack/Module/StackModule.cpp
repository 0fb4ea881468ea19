#include "stack/Module/StackModule.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "stack/Drag/DragOut.h"
#include "stack/Module/Arguments.h"
#include "stack/Panel/DropPanel.h"

namespace clipvane::stack {
namespace {

// A number counts as true when it is not zero. Values of other kinds are not what
// the host sends; they count as absent.
bool readEnabled(const nlohmann::json& options) {
  auto it = options.find("enabled");
  if (it == options.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number_integer()) return it->get<std::int64_t>() != 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() != 0;
  if (it->is_number_float()) return it->get<double>() != 0.0;
  return false;
}

// Truncated toward zero and clamped, without passing through an integer that could
// overflow.
std::int64_t readAvailable(const nlohmann::json& options) {
  auto it = options.find("available");
  if (it == options.end()) return 0;
  // Unsigned comes first because the library's integer test is true for unsigned values too; read
  // as signed, a huge count would turn negative and clamp to 0 instead of 50.
  if (it->is_number_unsigned()) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), kMaxAvailable));
  }
  if (it->is_number_integer()) return std::clamp<std::int64_t>(it->get<std::int64_t>(), 0, kMaxAvailable);
  if (it->is_number_float()) {
    const double value = std::trunc(it->get<double>());
    // Written as a negation so that NaN gives 0 as well. 7.9 gives 7, and 1e300 gives 50 before
    // the cast could overflow.
    if (!(value > 0)) return 0;
    return value >= static_cast<double>(kMaxAvailable) ? kMaxAvailable : static_cast<std::int64_t>(value);
  }
  return 0;
}

}  // namespace

StackModule::StackModule(StackPlatform platform) : platform_(std::move(platform)) {}

ScriptResult StackModule::configure(const ScriptArgs& args) {
  std::optional<nlohmann::json> options;
  if (args.size() == 1) options = objectArg(args[0]);
  if (!options) return ScriptResult::error(kConfigureInvalid);

  const bool enabled = readEnabled(*options);
  if (state_.enabled && !enabled) ++state_.dropGeneration;
  state_.enabled = enabled;
  state_.available = readAvailable(*options);

  if (!state_.events) {
    state_.events.emplace();
    state_.sources.emplace();
    state_.idlePasteboardCount = platform_.desktop ? platform_.desktop->dragPasteboardChangeCount() : 0;
    sweepAbandonedDropFolders();
  }
  if (!state_.enabled) orderPanelOut();
  return ScriptResult::value("ok");
}

ScriptResult StackModule::poll(const ScriptArgs&) {
  updateDropPanel({state_.enabled, state_.draggingOut, state_.idlePasteboardCount, state_.dropPanel,
                   state_.panelShownForCount},
                  platform_.desktop.get(), *this);
  pruneSources();
  nlohmann::json list = nlohmann::json::array();
  if (state_.events) {
    for (auto& event : *state_.events) list.push_back(std::move(event));
    state_.events->clear();
  }
  return ScriptResult::value(json(list));
}

ScriptResult StackModule::drag(const ScriptArgs& args) { return dragOut(*this, args); }

std::shared_ptr<platform::SerialQueue> StackModule::promiseQueue() {
  if (!promiseQueue_) promiseQueue_ = platform_.dispatcher->makeQueue("vantrix.stack.promises");
  return promiseQueue_;
}

ScriptResult StackModule::releaseDrop(const ScriptArgs& args) {
  if (args.size() == 1) {
    if (auto token = stringArg(args[0])) releaseIncoming(*token);
  }
  return ScriptResult::value("ok");
}

ScriptResult StackModule::closeDrop(const ScriptArgs&) {
  closeReceiver();
  return ScriptResult::value("ok");
}

void StackModule::closeReceiver() {
  // A drag-out under way ends with the module: no target may ask for its file after.
  if (platform_.dragging) platform_.dragging->endDrag();
  ++state_.dropGeneration;
  state_.enabled = false;
  orderPanelOut();
  if (state_.incomingDrops) {
    std::vector<std::string> tokens;
    for (const auto& [token, drop] : *state_.incomingDrops) tokens.push_back(token);
    for (const auto& token : tokens) releaseIncoming(token);
  }
}

void StackModule::removeDropFolders() {
  if (!state_.incomingDrops || !platform_.files) return;
  for (const auto& [token, drop] : *state_.incomingDrops) platform_.files->removeItem(drop->directory);
}

void StackModule::sweepAbandonedDropFolders() {
  if (!platform_.files) return;
  // A host that ended abruptly (a signal) ran no clean-up. Only this user's folders
  // of our own kind whose owner is gone are taken; one without a record yet may be
  // in the making by a live process, unless it is older than any drop lasts.
  const std::string folder = platform_.files->temporaryDirectory();
  for (const std::string& name : platform_.files->namesIn(folder)) {
    if (name.rfind(kDropDirectoryPrefix, 0) != 0) continue;
    const std::string path = folder + "/" + name;
    if (platform_.files->abandonedFolder(path, kDropDirectoryMode, 2 * kIncomingDropTimeout)) {
      platform_.files->removeItem(path);
    }
  }
}

void StackModule::pushEvent(Event event) {
  if (!state_.events || state_.events->size() >= kMaxQueuedEvents) return;
  state_.events->push_back(std::move(event));
}

void StackModule::releaseIncoming(const std::string& token) {
  if (!state_.incomingDrops) return;
  auto it = state_.incomingDrops->find(token);
  if (it == state_.incomingDrops->end()) return;
  // Keeps the drop alive past the erase, for its folder and its callback.
  std::shared_ptr<StackIncomingDrop> drop = it->second;
  drop->finished = true;
  state_.incomingDrops->erase(it);
  if (platform_.files && !drop->directory.empty()) platform_.files->removeItem(drop->directory);
  // A source still waiting for the outcome learns that nothing was taken.
  if (auto answer = std::exchange(drop->answerSource, nullptr)) answer(false);
}

void StackModule::orderPanelOut() {
  state_.panelShownForCount.reset();
  if (state_.dropPanel) state_.dropPanel->orderOut();
}

void StackModule::pruneSources() {
  if (!state_.sources || state_.sources->empty() || !platform_.dispatcher) return;
  const double now = platform_.dispatcher->clock().now();
  // A running source has no end time and stays; one that ended at 100 goes once the clock passes
  // 280.
  std::erase_if(*state_.sources, [now](const std::shared_ptr<StackDragSource>& source) {
    return source->ended && now - *source->ended > kDragSourceLifetime;
  });
}

}  // namespace clipvane::stack
