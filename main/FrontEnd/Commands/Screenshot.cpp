/*
 * Converts the command line into one screenshot() call, which emits its event through the sink
 * passed as the last argument. Options are read and checked first, so a bad number or window list
 * throws before any capture work begins.
 */
#include <set>

#include "Capture/Screenshot.h"
#include "FrontEnd/Commands.h"
#include "Protocol/Errors.h"
#include "Records/Records.h"

namespace clipvane {

namespace {

constexpr const char* kBadNumbers = "无效的显示器或进程编号。";
constexpr const char* kBadIncludeList = "贴图窗口参数无效";

// An absent option and an empty value both mean that no window is kept.
std::set<std::uint32_t> includeWindows(const Arguments& arguments) {
  if (!arguments.has("--include-windows")) return {};
  const std::string list = arguments.value("--include-windows");
  if (list.empty()) return {};
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // Splits at each comma and keeps empty pieces: "12,34" gives "12" and "34", while "12," gives
  // "12" and "".
  for (;;) {
    std::size_t comma = list.find(',', start);
    pieces.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Too many pieces fail before any is converted.
  if (pieces.size() > kMaxIncludedWindows) throw CaptureFailure(kBadIncludeList);
  std::vector<std::uint32_t> windows;
  for (const auto& piece : pieces) {
    // An empty piece counts as a bad number, so "12,,34" is refused as a whole instead of losing a
    // piece.
    auto number = piece.empty() ? std::nullopt : parseUInt32(piece);
    if (!number) throw CaptureFailure(kBadIncludeList);
    windows.push_back(*number);
  }
  // The same rule as for the worker's requests, with the command line's message.
  if (!isValidWindowList(windows)) throw CaptureFailure(kBadIncludeList);
  return std::set<std::uint32_t>(windows.begin(), windows.end());
}

}  // namespace

void runScreenshotCommand(CommandContext& context) {
  const Arguments& arguments = context.arguments;
  auto displayId = parseUInt32(arguments.value("--display"));
  if (!displayId) throw CaptureFailure(kBadNumbers);
  auto excludePid = parseInt32(arguments.value("--exclude-pid"));
  if (!excludePid) throw CaptureFailure(kBadNumbers);
  std::set<std::uint32_t> including = includeWindows(arguments);
  std::string output = arguments.value("--output");
  // A bare flag: its presence is enough and no value is read.
  bool forceStream = arguments.has("--stream-screenshot");
  screenshot(context.platform, *displayId, output, *excludePid, including, forceStream, emit);
}

}  // namespace clipvane
