#include "FrontEnd/Commands.h"

namespace clipvane {

// Not built yet: behaves like an unknown command word.
void runRecordCommand(CommandContext&) { unknownCommand("record"); }

}  // namespace clipvane
