#include "FrontEnd/Commands.h"
#include "FrontEnd/WorkerLoop.h"

namespace clipvane {

void runScreenshotWorkerCommand(CommandContext& context) {
  // A termination request ends the worker like the end of its input: after the
  // request in hand has been answered.
  auto& process = *context.platform.process;
  process.endInputOnTermination();
  LineReader input(process.standardInput(), kMaxRequestLineBytes + 1);
  runWorkerLoop(context.platform, input, emit);
}

}  // namespace clipvane
