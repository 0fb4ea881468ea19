/*
 * The event sent is recognizeText's own return value; a missing --input throws before recognition.
 */
#include "FrontEnd/Commands.h"
#include "Protocol/Events.h"
#include "TextRecognition/RecognizeText.h"

namespace clipvane {

void runRecognizeTextCommand(CommandContext& context) {
  const std::string input = context.arguments.value("--input");
  emit(recognizeText(context.platform, input));
}

}  // namespace clipvane
