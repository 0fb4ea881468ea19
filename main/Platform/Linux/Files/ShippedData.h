#pragma once
// Where the data that ships with the tool (models read at run time) is found. The one
// place that knows it: the build puts each data folder here (CMakeLists.txt, "run-time
// data beside the tool"), and every reader asks here.
#include <filesystem>
#include <string>

namespace clipvane::platform::linux_impl {

// The folder holding the shipped data folders: the running executable's own folder.
std::filesystem::path shippedDataFolder();

// `part` ("subject-model/u2netp.onnx") inside it.
std::filesystem::path shippedDataPath(const std::string& part);

}  // namespace clipvane::platform::linux_impl
