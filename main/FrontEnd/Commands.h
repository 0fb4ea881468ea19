#pragma once
// The commands of the capture tool. Each command lives in Commands/<Name>.cpp; it
// looks up its options, runs its task and emits the events that belong to it.
// A thrown error becomes the error event and exit status 1.
#include "FrontEnd/Options.h"
#include "Platform/Platform.h"

namespace clipvane {

struct CommandContext {
  const Arguments& arguments;
  platform::Platform& platform;
};

void runScrollCommand(CommandContext& context);
void runCheckScreenPermission(CommandContext& context);
void runRequestScreenPermission(CommandContext& context);
void runPortraitCheckCommand(CommandContext& context);
void runPortraitRestorationCommand(CommandContext& context);
void runSuperResolutionCommand(CommandContext& context);
void runCutoutCommand(CommandContext& context);
void runRecognizeTextCommand(CommandContext& context);
void runMicrophonesCommand(CommandContext& context);
void runScreenshotWorkerCommand(CommandContext& context);
void runScreenshotCommand(CommandContext& context);
void runRecordCommand(CommandContext& context);
void runDisplaysCommand(CommandContext& context);
void runCapabilitiesCommand(CommandContext& context);

// A command word this build does not provide yet behaves like an unknown word.
[[noreturn]] void unknownCommand(const std::string& word);

}  // namespace clipvane
