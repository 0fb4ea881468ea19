#include "FrontEnd/Commands.h"

namespace clipvane {

// Not built yet: behaves like an unknown command word.
void runScrollCommand(CommandContext&) { unknownCommand("scroll"); }

}  // namespace clipvane
