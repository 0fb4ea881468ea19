#pragma once
// The compiled-model cache next to a model file: compile once, load from the cache
// afterwards, and rebuild a cache that no longer loads, once per call.
#include <memory>
#include <string>

#include "Platform/ModelRuntime.h"

namespace clipvane {

// Compiles `modelPath` and moves the compiled form to `compiledPath`. Errors of both
// steps are thrown unchanged.
void compileModel(platform::ModelRuntime& runtime, const std::string& modelPath,
                  const std::string& compiledPath, const platform::ProbeShapes& probe);

// Loads the model cached at `compiledPath`, compiling it first when nothing is there.
// A cache that fails to load is removed, compiled again and loaded again; the first
// loading error is dropped, every error of the second attempt is thrown.
std::shared_ptr<platform::Model> loadCachedModel(platform::ModelRuntime& runtime,
                                                 const std::string& modelPath,
                                                 const std::string& compiledPath,
                                                 const platform::ProbeShapes& probe,
                                                 const platform::ModelConfiguration& configuration);

// Moves a file or folder, also across file systems. Throws platform::PlatformError.
void moveItem(const std::string& from, const std::string& to);

}  // namespace clipvane
