#include "FrontEnd/Commands.h"

namespace clipvane {

// Not built yet: behaves like an unknown command word.
void runCutoutCommand(CommandContext&) { unknownCommand("cutout"); }

}  // namespace clipvane
