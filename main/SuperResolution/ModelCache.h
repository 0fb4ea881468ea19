#pragma once
// The compiled-model cache next to a model file: compile once, load from the cache
// afterwards, and rebuild a cache that no longer loads (damaged, of another format, or
// made from another model file), once per call. Only a folder that is recognisably a
// compiled model is ever replaced; anything else in its place is left alone.
#include <memory>
#include <string>

#include "Platform/ModelRuntime.h"

namespace clipvane {

// Compiles `modelPath` and moves the compiled form to `compiledPath`. Errors of both
// steps are thrown unchanged.
void compileModel(platform::ModelRuntime& runtime, const std::string& modelPath,
                  const std::string& compiledPath, const platform::ProbeShapes& probe);

// Loads the model cached at `compiledPath`, compiling it first when nothing is there.
// A compiled model that fails to load (even one just made) is compiled again, put in
// place of the old one
// and loaded again; the first loading error is dropped, every error of the second
// attempt is thrown (the old folder stays when compiling fails). Anything at
// `compiledPath` that is not a compiled model fails at once with kCacheOccupied's
// message, in the super-resolution domain, and is not touched.
std::shared_ptr<platform::Model> loadCachedModel(platform::ModelRuntime& runtime,
                                                 const std::string& modelPath,
                                                 const std::string& compiledPath,
                                                 const platform::ProbeShapes& probe,
                                                 const platform::ModelConfiguration& configuration);

// The message for an occupied cache path, with the path filled in.
std::string cacheOccupiedMessage(const std::string& compiledPath);

// Moves a file or folder, also across file systems. Throws platform::PlatformError.
void moveItem(const std::string& from, const std::string& to);

}  // namespace clipvane
