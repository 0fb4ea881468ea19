#include "FrontEnd/Commands.h"

namespace clipvane {

// Not built yet: behaves like an unknown command word.
void runScreenshotWorkerCommand(CommandContext&) { unknownCommand("screenshot-worker"); }

}  // namespace clipvane
