#include <set>

#include "Capture/Screenshot.h"
#include "FrontEnd/Commands.h"
#include "Protocol/Errors.h"

namespace clipvane {

namespace {

constexpr const char* kBadNumbers = "无效的显示器或进程编号。";
constexpr const char* kBadIncludeList = "贴图窗口参数无效";

std::set<std::uint32_t> includeWindows(const Arguments& arguments) {
  std::set<std::uint32_t> including;
  if (!arguments.has("--include-windows")) return including;
  const std::string list = arguments.value("--include-windows");
  if (list.empty()) return including;
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = list.find(',', start);
    pieces.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (pieces.size() > 12) throw CaptureFailure(kBadIncludeList);
  for (const auto& piece : pieces) {
    auto number = piece.empty() ? std::nullopt : parseUInt32(piece);
    if (!number || *number == 0) throw CaptureFailure(kBadIncludeList);
    including.insert(*number);
  }
  return including;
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
  bool forceStream = arguments.has("--stream-screenshot");
  screenshot(context.platform, *displayId, output, *excludePid, including, forceStream, emit);
}

}  // namespace clipvane
