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

}  // namespace

void runRecordCommand(CommandContext& context) {
  // From the start on, a termination request stops the recording as "stop" does (a
  // request during start-up takes effect once the recording runs).
  context.platform.process->endInputOnTermination();
  std::string path = context.arguments.value("--config");
  RecordingConfig config = decodeRecordingConfig(readConfigurationFile(path));
  auto recorder = std::make_shared<Recorder>(config, RecorderServices{context.platform, displayResolver(context.platform), {}, {}});
  recorder->run();
}

}  // namespace clipvane
