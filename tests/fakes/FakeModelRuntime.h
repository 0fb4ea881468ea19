#pragma once
// A model runtime whose model is a function, with scriptable compile and load
// failures. The compiled form is a real (tiny) directory holding "manifest" (the
// marker kCompiledMarker) and "source" (the model path), so the cache logic works on
// the file system as it does with the real runtime.
#include <deque>
#include <functional>
#include <optional>

#include "Platform/ModelRuntime.h"

namespace clipvane::fakes {

class FakeModelRuntime : public platform::ModelRuntime {
 public:
  using Predictor = std::function<platform::Features(const platform::Features&)>;

  std::string compile(const std::string& modelPath, const platform::ProbeShapes& probe) override;
  platform::CompiledPathState inspect(const std::string& compiledPath) override;
  std::shared_ptr<platform::Model> load(const std::string& compiledPath, const std::string& modelPath,
                                        const platform::ModelConfiguration& configuration) override;
  // Shipped models are under "/shipped/"; opening one fails with `openError` when set,
  // and for any path not in `shippedFiles`.
  std::string shippedModelPath(const std::string& part) override { return "/shipped/" + part; }
  std::shared_ptr<platform::Model> open(const std::string& modelPath,
                                        const platform::ModelConfiguration& configuration) override;

  static constexpr const char* kCompiledMarker = "fake compiled model";

  Predictor predictor;
  std::optional<platform::PlatformError> compileError;
  // Runs once, inside the next compile, after its copy is made (another process at work).
  std::function<void()> duringCompile;
  // One entry per load call, consumed in order: an error makes that load fail.
  std::deque<std::optional<platform::PlatformError>> loadResults;
  std::vector<std::string> shippedFiles;
  std::optional<platform::PlatformError> openError;

  int compiles = 0;
  std::vector<std::string> made;  // every compiled copy's temporary folder
  int loads = 0;
  int opens = 0;
  int predictions = 0;
  std::vector<platform::ProbeShapes> probes;
  std::vector<platform::ComputeUnits> computeUnits;
};

}  // namespace clipvane::fakes
