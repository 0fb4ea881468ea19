/*
 * Both commands answer with the same event, and a missing screen service counts as not granted
 * instead of raising an error.
 */
#include "FrontEnd/Commands.h"
#include "Protocol/Events.h"

namespace clipvane {

void runCheckScreenPermission(CommandContext& context) {
  bool granted = context.platform.screen && context.platform.screen->preflightAccess();
  emit(Event{{"type", "screen-permission"}, {"granted", granted}});
}

void runRequestScreenPermission(CommandContext& context) {
  auto& screen = context.platform.screen;
  // requestAccess() runs only when the preflight check fails.
  bool granted = screen && (screen->preflightAccess() || screen->requestAccess());
  emit(Event{{"type", "screen-permission"}, {"granted", granted}});
}

}  // namespace clipvane
