#include "FrontEnd/Commands.h"
#include "Protocol/Errors.h"
#include "Protocol/Events.h"

namespace clipvane {

// Linux edition: the host's toolkit numbers displays its own way, so it asks us for
// ours, with what it needs to match them (name, frame, scale, primary).
void runDisplaysCommand(CommandContext& context) {
  auto& screen = context.platform.screen;
  if (!screen || !screen->preflightAccess()) throw ScreenPermissionRequired();
  Json displays = Json::array();
  for (const auto& d : screen->shareableContent(false, false).displays) {
    displays.push_back(Json{{"id", d.displayId},
                            {"name", d.name},
                            {"frame", Json{{"x", d.frame.x}, {"y", d.frame.y}, {"width", d.frame.width},
                                           {"height", d.frame.height}}},
                            {"scale", d.scale},
                            {"primary", d.primary}});
  }
  emit(Event{{"type", "displays"}, {"displays", displays}});
}

// Linux edition: what this desktop lets a capture do, so the host knows before it
// captures (never opens a session, never asks).
void runCapabilitiesCommand(CommandContext& context) {
  platform::CaptureCapabilities c;
  if (context.platform.screen) c = context.platform.screen->capabilities();
  emit(Event{{"type", "capabilities"},
             {"excludesWindows", c.excludesWindows},
             {"listsWindows", c.listsWindows},
             {"session", c.session}});
}

}  // namespace clipvane
