#include <unistd.h>

#include "FrontEnd/Commands.h"
#include "FrontEnd/WorkerLoop.h"

namespace clipvane {

void runScreenshotWorkerCommand(CommandContext& context) {
  LineReader input(STDIN_FILENO);
  runWorkerLoop(context.platform, input, emit);
}

}  // namespace clipvane
