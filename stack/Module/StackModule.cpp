#include "stack/Module/StackModule.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "stack/Panel/DropPanel.h"
#include "stack/Surface/Arguments.h"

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
  if (it->is_number_unsigned()) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), kMaxAvailable));
  }
  if (it->is_number_integer()) return std::clamp<std::int64_t>(it->get<std::int64_t>(), 0, kMaxAvailable);
  if (it->is_number_float()) {
    const double value = std::trunc(it->get<double>());
    if (!(value > 0)) return 0;
    return value >= static_cast<double>(kMaxAvailable) ? kMaxAvailable : static_cast<std::int64_t>(value);
  }
  return 0;
}

}  // namespace

StackModule::StackModule(StackPlatform platform)
    : platform_(std::move(platform)),
      dragOut_(platform_, events_, [this] { orderPanelOut(); }),
      incoming_(platform_, events_, state_, [this] { return dragOut_.draggingOut(); }, [this] { orderPanelOut(); }) {}

ScriptResult StackModule::configure(const ScriptArgs& args) {
  std::optional<nlohmann::json> options;
  if (args.size() == 1) options = objectArg(args[0]);
  if (!options) return ScriptResult::error(kConfigureInvalid);

  const bool enabled = readEnabled(*options);
  if (state_.enabled && !enabled) ++state_.dropGeneration;
  state_.enabled = enabled;
  state_.available = readAvailable(*options);

  if (!events_.isOpen()) {
    events_.open();
    dragOut_.open();
    state_.idlePasteboardCount = platform_.desktop ? platform_.desktop->dragPasteboardChangeCount() : 0;
    incoming_.sweepAbandonedFolders();
  }
  if (!state_.enabled) orderPanelOut();
  return ScriptResult::value("ok");
}

ScriptResult StackModule::poll(const ScriptArgs&) {
  updateDropPanel({state_.enabled, dragOut_.draggingOut(), state_.idlePasteboardCount, state_.dropPanel,
                   state_.panelShownForCount},
                  platform_.desktop.get(), incoming_);
  dragOut_.pruneSources();
  nlohmann::json list = nlohmann::json::array();
  for (auto& event : events_.take()) list.push_back(std::move(event));
  return ScriptResult::value(json(list));
}

ScriptResult StackModule::drag(const ScriptArgs& args) { return dragOut_.drag(args); }

ScriptResult StackModule::releaseDrop(const ScriptArgs& args) {
  if (args.size() == 1) {
    if (auto token = stringArg(args[0])) incoming_.release(*token);
  }
  return ScriptResult::value("ok");
}

ScriptResult StackModule::closeDrop(const ScriptArgs&) {
  closeReceiver();
  return ScriptResult::value("ok");
}

void StackModule::closeReceiver() {
  // A drag-out under way ends with the module: no target may ask for its file after.
  dragOut_.endDrag();
  ++state_.dropGeneration;
  state_.enabled = false;
  orderPanelOut();
  incoming_.releaseAll();
}

void StackModule::removeDropFolders() { incoming_.removeFolders(); }



void StackModule::pushEvent(Event event) { events_.push(std::move(event)); }


void StackModule::orderPanelOut() {
  state_.panelShownForCount.reset();
  if (state_.dropPanel) state_.dropPanel->orderOut();
}

}  // namespace clipvane::stack
