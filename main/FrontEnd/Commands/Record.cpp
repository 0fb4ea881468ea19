#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "FrontEnd/Commands.h"
#include "Protocol/Errors.h"
#include "Recorder/Recorder.h"
#include "Records/Records.h"

namespace clipvane {
namespace {

// The whole file, or the platform's error for a file that cannot be read.
std::string readConfigurationFile(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  auto failure = [&](int error) {
    std::int64_t code = error == ENOENT ? 260 : error == EACCES ? 257 : 256;
    std::string reason = error == ENOENT   ? "文件不存在"
                         : error == EACCES ? "没有权限"
                         : error == EISDIR ? "这是一个文件夹"
                                           : std::strerror(error);
    return platform::PlatformError("NSCocoaErrorDomain", code, "未能读取文件“" + name + "”：" + reason + "。");
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw failure(errno);
  std::string bytes;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      throw failure(error);
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// Display resolution for the recorder: access first, then the display by identifier,
// the excluded process's (and this process's) applications left out.
DisplayResolver displayResolver(platform::Platform& platform) {
  return [&platform](std::uint32_t displayId, std::int32_t excludePid, const std::set<std::uint32_t>& include) {
    auto& screen = *platform.screen;
    if (!screen.preflightAccess()) throw ScreenPermissionRequired();
    auto content = screen.shareableContent(false, false);
    const platform::Display* display = nullptr;
    for (const auto& d : content.displays) {
      if (d.displayId == displayId) {
        display = &d;
        break;
      }
    }
    if (!display) throw CaptureFailure("所选显示器已断开，请重新选择屏幕。");
    std::vector<platform::Application> excluded;
    for (const auto& app : content.applications)
      if (app.processId == excludePid || app.processId == ::getpid()) excluded.push_back(app);
    std::vector<platform::Window> excepted;
    for (const auto& w : content.windows)
      if (include.count(w.windowId) && w.owningApplication && w.owningApplication->processId == excludePid)
        excepted.push_back(w);
    auto filter = screen.makeFilter(*display, excluded, excepted);
    return std::make_pair(*display, filter);
  };
}

}  // namespace

void runRecordCommand(CommandContext& context) {
  std::string path = context.arguments.value("--config");
  RecordingConfig config = decodeRecordingConfig(readConfigurationFile(path));
  auto recorder = std::make_shared<Recorder>(config, RecorderServices{context.platform, displayResolver(context.platform), {}, {}});
  recorder->run();
}

}  // namespace clipvane
