/*
 * Reads four required options in order, so the first one missing is reported, then restores the
 * portrait. Its completion event has the same type as the super-resolution command's.
 */
#include "FrontEnd/Commands.h"
#include "ImageTools/PortraitRestoration.h"
#include "Protocol/Events.h"

namespace clipvane {

void runPortraitRestorationCommand(CommandContext& context) {
  const std::string input = context.arguments.value("--input");
  const std::string output = context.arguments.value("--output");
  const std::string backgroundModel = context.arguments.value("--model");
  const std::string faceModel = context.arguments.value("--face-model");
  restorePortrait(context.platform, input, output, backgroundModel, faceModel);
  emit(Event{{"type", "super-resolution-complete"}});
}

}  // namespace clipvane
