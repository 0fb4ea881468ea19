#include "SuperResolution/ModelCache.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace clipvane {
namespace fs = std::filesystem;

void moveItem(const std::string& from, const std::string& to) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(to, ec)))
    throw platform::PlatformError("ClipvaneFileSystem", EEXIST, "无法移动“" + from + "”：“" + to + "”已存在。");
  fs::rename(from, to, ec);
  if (ec == std::errc::cross_device_link) {
    // The compiled form is made in the temporary folder, which may be another volume.
    fs::copy(from, to, fs::copy_options::recursive, ec);
    if (!ec) {
      std::error_code ignored;
      fs::remove_all(from, ignored);
    } else {
      std::error_code ignored;
      fs::remove_all(to, ignored);
    }
  }
  if (ec)
    throw platform::PlatformError("ClipvaneFileSystem", ec.value(),
                                  "无法把“" + from + "”移动到“" + to + "”：" + ec.message());
}

void compileModel(platform::ModelRuntime& runtime, const std::string& modelPath,
                  const std::string& compiledPath, const platform::ProbeShapes& probe) {
  const std::string compiled = runtime.compile(modelPath, probe);
  try {
    moveItem(compiled, compiledPath);
  } catch (...) {
    std::error_code ignored;
    fs::remove_all(compiled, ignored);
    throw;
  }
}

std::shared_ptr<platform::Model> loadCachedModel(platform::ModelRuntime& runtime,
                                                 const std::string& modelPath,
                                                 const std::string& compiledPath,
                                                 const platform::ProbeShapes& probe,
                                                 const platform::ModelConfiguration& configuration) {
  std::error_code ec;
  if (!fs::exists(compiledPath, ec)) compileModel(runtime, modelPath, compiledPath, probe);
  try {
    return runtime.load(compiledPath, configuration);
  } catch (const std::exception&) {
    // A cache from another version or a damaged one: rebuild it once.
  }
  fs::remove_all(compiledPath, ec);
  compileModel(runtime, modelPath, compiledPath, probe);
  return runtime.load(compiledPath, configuration);
}

}  // namespace clipvane
