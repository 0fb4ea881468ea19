#include "SuperResolution/ModelCache.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "SuperResolution/SuperResolution.h"

namespace clipvane {
namespace fs = std::filesystem;

namespace {

// Removes a temporary compiled form that was not moved into place; nothing else
// refers to it, so a failure to remove only leaves a stray folder in the temporary
// directory.
void discard(const std::string& temporary) {
  std::error_code ignored;
  fs::remove_all(temporary, ignored);
}

}  // namespace

std::string cacheOccupiedMessage(const std::string& compiledPath) {
  return "编译模型位置“" + compiledPath + "”已被其他文件或文件夹占用，未作改动，请另选位置";
}

void moveItem(const std::string& from, const std::string& to) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(to, ec)))
    throw platform::PlatformError(platform::kFileSystemErrorDomain, EEXIST, "无法移动“" + from + "”：“" + to + "”已存在。");
  fs::rename(from, to, ec);
  if (ec == std::errc::cross_device_link) {
    // The compiled form is made in the temporary folder, which may be another volume.
    fs::copy(from, to, fs::copy_options::recursive, ec);
    if (!ec) {
      discard(from);
    } else {
      // Only what this copy created: `to` did not exist a moment ago.
      std::error_code ignored;
      fs::remove_all(to, ignored);
    }
  }
  if (ec)
    throw platform::PlatformError(platform::kFileSystemErrorDomain, ec.value(),
                                  "无法把“" + from + "”移动到“" + to + "”：" + ec.message());
}

void compileModel(platform::ModelRuntime& runtime, const std::string& modelPath,
                  const std::string& compiledPath, const platform::ProbeShapes& probe) {
  const std::string compiled = runtime.compile(modelPath, probe);
  try {
    moveItem(compiled, compiledPath);
  } catch (...) {
    discard(compiled);
    // Another run of the tool compiled the same model meanwhile and moved its copy
    // in first: that one serves (and is rebuilt like any other if it will not load).
    if (runtime.inspect(compiledPath) == platform::CompiledPathState::CompiledModel) return;
    throw;
  }
}

std::shared_ptr<platform::Model> loadCachedModel(platform::ModelRuntime& runtime,
                                                 const std::string& modelPath,
                                                 const std::string& compiledPath,
                                                 const platform::ProbeShapes& probe,
                                                 const platform::ModelConfiguration& configuration) {
  auto occupied = [&] {
    return CaptureFailure(kSuperResolutionDomain, 1, cacheOccupiedMessage(compiledPath));
  };
  switch (runtime.inspect(compiledPath)) {
    case platform::CompiledPathState::Other: throw occupied();
    case platform::CompiledPathState::Missing: compileModel(runtime, modelPath, compiledPath, probe); break;
    case platform::CompiledPathState::CompiledModel: break;
  }
  try {
    return runtime.load(compiledPath, modelPath, configuration);
  } catch (const std::exception&) {
    // Damaged, of another format, or made from another model: rebuild it once.
  }
  // The new form is made before the old one goes, so a model that no longer
  // compiles leaves the old folder as it was.
  const std::string compiled = runtime.compile(modelPath, probe);
  try {
    if (runtime.inspect(compiledPath) == platform::CompiledPathState::Other) throw occupied();
    std::error_code ec;
    fs::remove_all(compiledPath, ec);
    if (ec)
      throw platform::PlatformError(platform::kFileSystemErrorDomain, ec.value(),
                                    "无法替换“" + compiledPath + "”：" + ec.message());
    moveItem(compiled, compiledPath);
  } catch (...) {
    discard(compiled);
    throw;
  }
  return runtime.load(compiledPath, modelPath, configuration);
}

}  // namespace clipvane
