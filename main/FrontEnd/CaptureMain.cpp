#include "FrontEnd/CaptureMain.h"

#include <csignal>
#include <cstdio>

#include "FrontEnd/Commands.h"
#include "Protocol/Errors.h"

namespace clipvane {
namespace {

struct CommandEntry {
  const char* word;
  void (*run)(CommandContext&);
  // Screen capture and the short queries start fast without the picture, inference
  // and movie facilities; the other commands need their group loaded first.
  FacilityGroup facilities;
  // Options as the help lists them, and what the command does.
  const char* options;
  const char* summary;
};

// Compared in this order, whole words, case-sensitive.
constexpr CommandEntry kCommands[] = {
    {"scroll", runScrollCommand, FacilityGroup::None,
     "--display ID --exclude-pid PID --x X --y Y --width W --height H --pixels-wide PW "
     "--pixels-high PH --output PNG",
     "capture stream of a region; each \"sample\" line on standard input writes the newest "
     "frame, \"stop\" ends"},
    {"check-screen-permission", runCheckScreenPermission, FacilityGroup::None, "",
     "whether the screen may be captured"},
    {"request-screen-permission", runRequestScreenPermission, FacilityGroup::None, "",
     "the same, asking where a system asks"},
    {"portrait-check", runPortraitCheckCommand, FacilityGroup::Pictures, "--input PATH",
     "whether a picture holds one to eight clear frontal faces"},
    {"portrait-restoration", runPortraitRestorationCommand, FacilityGroup::Pictures,
     "--input PATH --output PNG --model BG.onnx --face-model FACE.onnx",
     "doubles a portrait and restores its faces"},
    {"super-resolution", runSuperResolutionCommand, FacilityGroup::Pictures,
     "--input PATH --output PNG --model MODEL.onnx --compiled DIR", "doubles a picture's size"},
    {"cutout", runCutoutCommand, FacilityGroup::Pictures, "--input PATH --output PNG",
     "the picture's subjects on a transparent background"},
    {"recognize-text", runRecognizeTextCommand, FacilityGroup::Pictures, "--input PATH",
     "the text lines of a picture with their boxes"},
    {"microphones", runMicrophonesCommand, FacilityGroup::None, "", "the sound server's microphones"},
    {"screenshot-worker", runScreenshotWorkerCommand, FacilityGroup::None, "",
     "answers one screenshot request (a JSON line on standard input) per line"},
    {"screenshot", runScreenshotCommand, FacilityGroup::None,
     "--display ID --exclude-pid PID [--include-windows N,N,...] --output PNG "
     "[--stream-screenshot]",
     "one picture of a display without the windows of process PID, and the window list"},
    {"record", runRecordCommand, FacilityGroup::Movies, "--config PATH",
     "records a display to MP4; {\"command\":\"pause\"|\"resume\"|\"stop\"} lines on "
     "standard input"},
    // Linux edition: the host's toolkit numbers displays differently from X11.
    {"displays", runDisplaysCommand, FacilityGroup::None, "", "the displays with their identifiers"},
    {"capabilities", runCapabilitiesCommand, FacilityGroup::None, "",
     "whether this desktop can leave windows out of captures and list them"},
};

// The bundle version of the property list installed beside the binary.
constexpr const char* kVersion = "1";

// Help and version are for people at a terminal, not for the host: plain text, and
// only when the word stands alone in front, so no protocol line ever changes.
bool writeTextAnswer(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return false;
  const std::string& word = arguments[0];
  std::string text;
  if (word == "--version") {
    text = std::string("clipvane-capture ") + kVersion + "\n";
  } else if (word == "--help" || word == "help") {
    text = "usage: clipvane-capture COMMAND [OPTIONS]\n\n"
           "Each command prints its events as JSON lines on standard output and ends with\n"
           "status 0, or 1 after an error event.\n\ncommands:\n";
    for (const auto& entry : kCommands) {
      text += std::string("  ") + entry.word;
      if (*entry.options) text += std::string(" ") + entry.options;
      text += std::string("\n      ") + entry.summary + "\n";
    }
    text += "  --help, help\n      this list\n  --version\n      the version\n";
  } else {
    return false;
  }
  // No event is written in these processes, so the event writer's lock is not needed;
  // the entry point ends with _exit, hence the flush.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return true;
}

const CommandEntry* findCommand(const std::string& word) {
  for (const auto& entry : kCommands)
    if (word == entry.word) return &entry;
  return nullptr;
}

}  // namespace

[[noreturn]] void unknownCommand(const std::string& word) { throw CaptureFailure("未知命令 " + word); }

FacilityGroup commandFacilities(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return FacilityGroup::None;
  const CommandEntry* entry = findCommand(arguments[0]);
  return entry ? entry->facilities : FacilityGroup::None;
}

int captureMain(const std::vector<std::string>& argumentList, platform::Platform& platform) {
  std::signal(SIGPIPE, SIG_IGN);
  if (platform.process) setEventOutput(platform.process->standardOutput());
  if (writeTextAnswer(argumentList)) return 0;
  try {
    Arguments arguments(argumentList);
    if (argumentList.empty()) throw CaptureFailure("缺少命令：screenshot、microphones 或 record。");
    const std::string& word = argumentList[0];
    if (const CommandEntry* entry = findCommand(word)) {
      CommandContext context{arguments, platform};
      entry->run(context);
      return 0;
    }
    unknownCommand(word);
  } catch (...) {
    emit(errorEvent(std::current_exception()));
    return 1;
  }
}

}  // namespace clipvane
