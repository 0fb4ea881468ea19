#include "FrontEnd/Commands.h"

namespace clipvane {

// Not built yet: behaves like an unknown command word.
void runDisplaysCommand(CommandContext&) { unknownCommand("displays"); }

}  // namespace clipvane
