#include "FrontEnd/Commands.h"

namespace clipvane {

// Not built yet: behaves like an unknown command word.
void runPortraitCheckCommand(CommandContext&) { unknownCommand("portrait-check"); }

}  // namespace clipvane
