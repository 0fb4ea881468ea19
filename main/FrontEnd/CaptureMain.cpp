#include "FrontEnd/CaptureMain.h"

#include <csignal>

#include "FrontEnd/Commands.h"
#include "Protocol/Errors.h"

namespace clipvane {
namespace {

struct CommandEntry {
  const char* word;
  void (*run)(CommandContext&);
};

// Compared in this order, whole words, case-sensitive.
constexpr CommandEntry kCommands[] = {
    {"scroll", runScrollCommand},
    {"check-screen-permission", runCheckScreenPermission},
    {"request-screen-permission", runRequestScreenPermission},
    {"portrait-check", runPortraitCheckCommand},
    {"portrait-restoration", runPortraitRestorationCommand},
    {"super-resolution", runSuperResolutionCommand},
    {"cutout", runCutoutCommand},
    {"recognize-text", runRecognizeTextCommand},
    {"microphones", runMicrophonesCommand},
    {"screenshot-worker", runScreenshotWorkerCommand},
    {"screenshot", runScreenshotCommand},
    {"record", runRecordCommand},
    // Linux edition: the host's toolkit numbers displays differently from X11.
    {"displays", runDisplaysCommand},
};

}  // namespace

[[noreturn]] void unknownCommand(const std::string& word) { throw CaptureFailure("未知命令 " + word); }

int captureMain(const std::vector<std::string>& argumentList, platform::Platform& platform) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    Arguments arguments(argumentList);
    if (argumentList.empty()) throw CaptureFailure("缺少命令：screenshot、microphones 或 record。");
    const std::string& word = argumentList[0];
    for (const auto& entry : kCommands) {
      if (word == entry.word) {
        CommandContext context{arguments, platform};
        entry.run(context);
        return 0;
      }
    }
    unknownCommand(word);
  } catch (...) {
    emit(errorEvent(std::current_exception()));
    return 1;
  }
}

}  // namespace clipvane
