#include "stack/Panel/DropPanel.h"

#include <algorithm>

namespace clipvane::stack {

StackRect dropCardRect(double width) {
  // A view 240 wide gets a card from 38 to 234; one 100 wide gets 5 to 95, keeping a margin of 5
  // on both sides.
  return {std::max(5.0, width - 202), 12, std::min(196.0, width - 10), 130};
}

StackPoint dropCaptionOrigin(double viewWidth, double captionWidth) {
  const StackRect card = dropCardRect(viewWidth);
  return {card.x + card.width / 2 - captionWidth / 2, 46};
}

StackPoint dropPlusOrigin(double viewWidth) {
  const StackRect card = dropCardRect(viewWidth);
  return {card.x + card.width / 2 - 15, 76};
}

std::vector<std::string> dropTypes() {
  return {kTypeFileUrl, kTypePng, kTypeTiff, kTypeJpeg, kTypeWebp, kTypeHeic, kTypeHeif, kTypeGif, kTypeFilePromise};
}

bool hasDropContent(const std::vector<std::string>& types) {
  const std::vector<std::string> wanted = dropTypes();
  return std::any_of(types.begin(), types.end(), [&](const std::string& type) {
    return std::find(wanted.begin(), wanted.end(), type) != wanted.end();
  });
}

StackRect cornerZone(const StackRect& screen) {
  return {screen.x + screen.width - kCornerZoneWidth, screen.y, kCornerZoneWidth, kCornerZoneHeight};
}

void updateDropPanel(DropPanelState state, StackDesktop* desktop, StackDropHandler& handler) {
  auto orderOut = [&] {
    state.shownForCount.reset();
    if (state.panel) state.panel->orderOut();
  };
  auto showAt = [&](StackPoint pointer, std::int64_t count) {
    for (const StackRect& screen : desktop->screens()) {
      const StackRect zone = cornerZone(screen);
      if (!zone.contains(pointer)) continue;
      if (!state.panel) state.panel = desktop->makePanel(handler);
      if (state.panel) {
        state.panel->show(zone);
        state.shownForCount = count;
      }
      return;
    }
    orderOut();
  };
  // A drag the desktop sees only in a corner zone (the pointer and button tell
  // nothing of it) is its own evidence: it shows the panel while it is there.
  if (const std::optional<StackPoint> at = desktop ? desktop->cornerDragLocation() : std::nullopt) {
    if (!state.enabled || state.draggingOut || !hasDropContent(desktop->dragPasteboardTypes())) return orderOut();
    return showAt(*at, desktop->dragPasteboardChangeCount());
  }
  // While the button is up no drag can be under way: remember the pasteboard as it
  // is now, so that a later press without a fresh drag never shows the panel.
  if (!desktop || !desktop->primaryButtonDown()) {
    if (desktop) state.idlePasteboardCount = desktop->dragPasteboardChangeCount();
    return orderOut();
  }
  if (!state.enabled || state.draggingOut) return orderOut();
  const std::int64_t count = desktop->dragPasteboardChangeCount();
  if (count == state.idlePasteboardCount || !hasDropContent(desktop->dragPasteboardTypes())) {
    return orderOut();
  }
  showAt(desktop->pointerLocation(), count);
}

}  // namespace clipvane::stack
