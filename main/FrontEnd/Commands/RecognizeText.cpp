#include "FrontEnd/Commands.h"

namespace clipvane {

// Not built yet: behaves like an unknown command word.
void runRecognizeTextCommand(CommandContext&) { unknownCommand("recognize-text"); }

}  // namespace clipvane
