#pragma once
// The manifest of a compiled model folder ("manifest.json" beside "model.onnx"): what
// made the folder, from which source model, and the contract the probe run showed.
//
// Its reader takes text from disk that anybody may have put there: it checks every
// field and never throws.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ModelRuntime.h"

namespace clipvane::platform::linux_impl {

inline constexpr const char* kCompiledFormat = "clipvane-compiled-model";
inline constexpr int kCompiledFormatVersion = 2;
// Larger manifest files are not ours.
inline constexpr std::size_t kManifestLimit = 1 << 20;

struct ManifestTensor {
  std::string name;
  ArrayDataType type = ArrayDataType::Float32;
  std::vector<std::int64_t> shape;  // every dimension at least 1
};

struct CompiledManifest {
  std::string runtime;       // the engine and version that optimised the model
  std::string sourceDigest;  // SHA-256 of the source model file, lower-case hex
  std::string modelDigest;   // SHA-256 of the stored model.onnx
  std::vector<ManifestTensor> inputs;
  std::vector<ManifestTensor> outputs;
};

enum class ManifestKind {
  Current,  // this format and version, every field readable
  Ours,     // made by a compile step, of another version, or damaged past its marker
  Foreign,  // not a compiled model's manifest
};

// Whether `text` is a compiled model's manifest. The earliest format carried no
// marker; it is recognised by its fields (formatVersion 1, a SHA-256 source digest,
// input and output lists).
ManifestKind manifestKind(std::string_view text);

// The fields of a manifest of the current format; nothing for anything else.
std::optional<CompiledManifest> parseManifest(std::string_view text);

std::string manifestText(const CompiledManifest& manifest);

const char* typeName(ArrayDataType type);

}  // namespace clipvane::platform::linux_impl
