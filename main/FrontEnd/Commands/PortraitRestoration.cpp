#include "FrontEnd/Commands.h"

namespace clipvane {

// Not built yet: behaves like an unknown command word.
void runPortraitRestorationCommand(CommandContext&) { unknownCommand("portrait-restoration"); }

}  // namespace clipvane
