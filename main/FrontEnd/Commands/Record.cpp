#include "FrontEnd/Commands.h"
#include "Protocol/Errors.h"
#include "Recorder/Recorder.h"
#include "Records/Records.h"

namespace clipvane {
namespace {

// A configuration is a few hundred bytes; anything far beyond is not one.
constexpr std::uint64_t kMaxConfigurationBytes = 1 << 20;

}  // namespace

void runRecordCommand(CommandContext& context) {
  // From the start on, a termination request stops the recording as "stop" does (a
  // request during start-up takes effect once the recording runs).
  context.platform.process->endInputOnTermination();
  std::string path = context.arguments.value("--config");
  if (!context.platform.fileSystem) throw platform::PlatformError(platform::kCocoaErrorDomain, platform::kCocoaFileReadUnknown, "未能读取文件。");
  RecordingConfig config = decodeRecordingConfig(context.platform.fileSystem->readFile(path, kMaxConfigurationBytes));
  auto recorder = std::make_shared<Recorder>(config, RecorderServices{context.platform, displayResolver(context.platform), {}, {}});
  recorder->run();
}

}  // namespace clipvane
