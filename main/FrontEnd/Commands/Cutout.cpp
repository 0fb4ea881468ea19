/*
 * Hands both paths to extractForeground and reports completion after it returns; an exception
 * skips the event.
 */
#include "FrontEnd/Commands.h"
#include "ImageTools/Cutout.h"
#include "Protocol/Events.h"

namespace clipvane {

void runCutoutCommand(CommandContext& context) {
  const std::string input = context.arguments.value("--input");
  const std::string output = context.arguments.value("--output");
  extractForeground(context.platform, input, output);
  emit(Event{{"type", "cutout-complete"}});
}

}  // namespace clipvane
