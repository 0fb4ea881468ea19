/*
 * Collects the four paths and runs superResolve with srProgress as its progress callback. A
 * missing option throws before that work starts, and completion is reported only after a normal
 * return.
 */
#include "FrontEnd/Commands.h"
#include "Protocol/Events.h"
#include "SuperResolution/SuperResolution.h"

namespace clipvane {

void runSuperResolutionCommand(CommandContext& context) {
  const Arguments& args = context.arguments;
  const std::string input = args.value("--input");
  const std::string output = args.value("--output");
  const std::string model = args.value("--model");
  const std::string compiled = args.value("--compiled");
  superResolve(context.platform, input, output, model, compiled, srProgress);
  emit(Event{{"type", "super-resolution-complete"}});
}

}  // namespace clipvane
