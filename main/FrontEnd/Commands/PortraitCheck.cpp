/*
 * The completion event means checkPortrait returned; a picture it rejects by throwing produces no
 * such event.
 */
#include "FrontEnd/Commands.h"
#include "ImageTools/Portrait.h"
#include "Protocol/Events.h"

namespace clipvane {

void runPortraitCheckCommand(CommandContext& context) {
  const std::string input = context.arguments.value("--input");
  checkPortrait(context.platform, input);
  emit(Event{{"type", "portrait-check-complete"}});
}

}  // namespace clipvane
