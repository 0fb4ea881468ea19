#include "fakes/FakeModelRuntime.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace clipvane::fakes {
namespace {

class FakeModel final : public platform::Model {
 public:
  FakeModel(FakeModelRuntime::Predictor predictor, int& predictions)
      : predictor_(std::move(predictor)), predictions_(predictions) {}
  platform::Features predict(const platform::Features& inputs) override {
    ++predictions_;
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
  return pattern;
}

std::shared_ptr<platform::Model> FakeModelRuntime::load(const std::string& compiledPath,
                                                        const platform::ModelConfiguration& configuration) {
  ++loads;
  computeUnits.push_back(configuration.computeUnits);
  if (!loadResults.empty()) {
    auto result = loadResults.front();
    loadResults.pop_front();
    if (result) throw *result;
  }
  if (!std::filesystem::is_regular_file(std::filesystem::path(compiledPath) / "source"))
    throw platform::PlatformError("Fake", 2, "not a compiled model");
  return std::make_shared<FakeModel>(predictor, predictions);
}

}  // namespace clipvane::fakes
