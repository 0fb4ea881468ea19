#include "stack/Panel/DropPanel.h"

#include "stack/Module/StackModule.h"

namespace clipvane::stack {

void updateDropPanel(StackModule& module) {
  ModuleState& state = module.state();
  StackDesktop* desktop = module.platform().desktop.get();
  // While the button is up no drag can be under way: remember the pasteboard as it
  // is now, so that a later press without a fresh drag never shows the panel.
  if (!desktop || !desktop->primaryButtonDown()) {
    if (desktop) state.idlePasteboardCount = desktop->dragPasteboardChangeCount();
    module.orderPanelOut();
    return;
  }
  if (!state.enabled || state.draggingOut) {
    module.orderPanelOut();
    return;
  }
  // Showing the panel for a drag that offers drop content comes with the panel
  // itself; until then it stays hidden.
  module.orderPanelOut();
}

}  // namespace clipvane::stack
