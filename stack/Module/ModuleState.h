#pragma once
// The module-wide state that every function of the addon shares. One instance per
// process; it lives on the main thread and is never locked.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "stack/Platform/StackDesktop.h"
#include "stack/Platform/StackFiles.h"

namespace clipvane::stack {

// A JSON object with the string member "kind".
using Event = nlohmann::json;

// A drag-out session started by "drag". Held in `sources` until "poll" prunes it, so
// that late promise writes still find it.
struct StackDragSource {
  std::string token;
  std::string file;
  // Platform clock seconds when the drag ended; empty while it runs.
  std::optional<double> ended;
};

// A drop received into a temporary folder, from its start until "releaseDrop".
struct StackIncomingDrop {
  std::string token;
  std::string directory;
  // The folder, held open since it was made.
  std::shared_ptr<StackFolder> folder;
  std::vector<std::string> files;
  // Where the drag was released, in the desktop's global points.
  StackPoint point;
  std::uint64_t generation = 0;
  bool finished = false;
  // Tells the drag's source, once, whether the drop was taken in the end.
  std::function<void(bool taken)> answerSource;
};

struct ModuleState {
  bool enabled = false;
  // How many more images the stack can take, 0..50.
  std::int64_t available = 0;
  // Raised each time drops are switched off; a drop that started under an older
  // value is discarded when it completes.
  std::uint64_t dropGeneration = 0;
  // Created by the first successful "configure"; nothing is recorded before.
  std::optional<std::vector<Event>> events;
  std::optional<std::vector<std::shared_ptr<StackDragSource>>> sources;
  std::int64_t idlePasteboardCount = -1;
  std::shared_ptr<StackPanel> dropPanel;
  // The drag pasteboard's change count when the last "poll" showed the panel; empty
  // while the panel is hidden.
  std::optional<std::int64_t> panelShownForCount;
  std::optional<std::map<std::string, std::shared_ptr<StackIncomingDrop>>> incomingDrops;
  bool draggingOut = false;
};

}  // namespace clipvane::stack
