#include "FrontEnd/Commands.h"

namespace clipvane {

// Not built yet: behaves like an unknown command word.
void runSuperResolutionCommand(CommandContext&) { unknownCommand("super-resolution"); }

}  // namespace clipvane
