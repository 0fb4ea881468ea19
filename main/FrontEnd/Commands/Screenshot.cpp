#include "FrontEnd/Commands.h"

namespace clipvane {

// Not built yet: behaves like an unknown command word.
void runScreenshotCommand(CommandContext&) { unknownCommand("screenshot"); }

}  // namespace clipvane
