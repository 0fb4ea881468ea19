#pragma once
// Where the parts of an installation are found, in the build tree and in the bundle.
//
// The build tree keeps everything beside the tool (build/clipvane-capture,
// build/clipvane-facilities.so, build/text-models/). The bundle a host ships is laid out
// as bin/clipvane-capture, lib/ (the modules and the libraries), share/clipvane/ (the
// data read at run time). Both are relative to the running tool, so either can be moved
// anywhere as a whole.
#include <filesystem>
#include <string>

namespace clipvane::platform::linux_impl {

// The folder of the running executable (empty when it cannot be read).
std::filesystem::path toolFolder();

// A facilities module: lib/NAME of the bundle, else NAME beside the tool.
std::filesystem::path modulePath(const std::string& name);

// A data folder read at run time: share/clipvane/NAME of the bundle when the tool runs
// from one, else NAME beside the tool (the build tree).
std::filesystem::path dataFolder(const std::string& name);

// Whether the tool runs from a bundle (it lies in a folder named bin/).
bool runsFromBundle();

// Throws the PlatformError whose description tells the user that `part` is missing
// and that reinstalling mends it.
[[noreturn]] void throwMissingPart(const std::string& part);

// The part a failed dlopen names: the library the loader could not find or read, else
// `module`.
std::string missingPartOfLoadError(const std::string& loaderMessage, const std::string& module);

}  // namespace clipvane::platform::linux_impl
