#include "fakes/FakeModelRuntime.h"

#include <stdlib.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <utility>
#include <iterator>

namespace clipvane::fakes {
namespace {

class FakeModel final : public platform::Model {
 public:
  FakeModel(FakeModelRuntime::Predictor predictor, int& predictions)
      : predictor_(std::move(predictor)), predictions_(predictions) {}
  platform::Features predict(const platform::Features& inputs) override {
    ++predictions_;
    // Calling an empty std::function would throw, so a model loaded without a predictor answers
    // with empty features.
    if (!predictor_) return {};
    return predictor_(inputs);
  }

 private:
  FakeModelRuntime::Predictor predictor_;
  int& predictions_;
};

}  // namespace

std::string FakeModelRuntime::compile(const std::string& modelPath, const platform::ProbeShapes& probe) {
  ++compiles;
  probes.push_back(probe);
  if (compileError) throw *compileError;
  std::string pattern = (std::filesystem::temp_directory_path() / "fake-model-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw platform::PlatformError("Fake", 1, "mkdtemp");
  std::ofstream(std::filesystem::path(pattern) / "source") << modelPath;
  std::ofstream(std::filesystem::path(pattern) / "manifest") << kCompiledMarker;
  made.push_back(pattern);
  if (auto hook = std::exchange(duringCompile, nullptr)) hook();
  return pattern;
}

namespace {

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

platform::CompiledPathState FakeModelRuntime::inspect(const std::string& compiledPath) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // symlink_status does not follow links, so a link to a compiled directory, or a dangling one, is
  // Other and not Missing.
  const auto status = fs::symlink_status(compiledPath, ec);
  if (!fs::exists(status)) return platform::CompiledPathState::Missing;
  const fs::path manifest = fs::path(compiledPath) / "manifest";
  if (fs::is_directory(status) && fs::is_regular_file(fs::symlink_status(manifest, ec)) &&
      contents(manifest) == kCompiledMarker)
    return platform::CompiledPathState::CompiledModel;
  return platform::CompiledPathState::Other;
}

std::shared_ptr<platform::Model> FakeModelRuntime::load(const std::string& compiledPath,
                                                        const std::string& modelPath,
                                                        const platform::ModelConfiguration& configuration) {
  ++loads;
  computeUnits.push_back(configuration.computeUnits);
  // An empty entry uses up its turn and lets this load go on to the real checks, as does an
  // exhausted queue. To fail only the second load, script an empty entry and then an error.
  if (!loadResults.empty()) {
    auto result = loadResults.front();
    loadResults.pop_front();
    if (result) throw *result;
  }
  if (inspect(compiledPath) != platform::CompiledPathState::CompiledModel)
    throw platform::PlatformError("Fake", 2, "not a compiled model");
  if (contents(std::filesystem::path(compiledPath) / "source") != modelPath)
    throw platform::PlatformError("Fake", 2, "compiled from another model");
  return std::make_shared<FakeModel>(predictor, predictions);
}

}  // namespace clipvane::fakes

namespace clipvane::fakes {

std::shared_ptr<platform::Model> FakeModelRuntime::open(const std::string& modelPath,
                                                        const platform::ModelConfiguration& configuration) {
  ++opens;
  computeUnits.push_back(configuration.computeUnits);
  if (openError) throw *openError;
  if (std::find(shippedFiles.begin(), shippedFiles.end(), modelPath) == shippedFiles.end())
    throw platform::PlatformError("Fake", 2, "no model file at " + modelPath);
  return std::make_shared<FakeModel>(predictor, predictions);
}

}  // namespace clipvane::fakes
