#pragma once
// Running image models: compile a model file into its compiled form (a directory),
// load a compiled model, predict with named multi-array features.
//
// Failures throw platform::PlatformError; system code passes them on unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Error.h"

namespace clipvane::platform {

enum class ArrayDataType { Float16, Float32, Float64 };

inline std::size_t elementSize(ArrayDataType type) {
  switch (type) {
    case ArrayDataType::Float16: return 2;
    case ArrayDataType::Float32: return 4;
    case ArrayDataType::Float64: return 8;
  }
  return 4;
}

// An n-dimensional array: shape, strides in elements (not bytes), and its data. The
// strides need not be those of a contiguous array; readers address every element
// through them. Copies share the data.
class MultiArray {
 public:
  MultiArray() = default;
  // A contiguous, zeroed array (last dimension varies fastest).
  MultiArray(std::vector<std::int64_t> shape, ArrayDataType type)
      : shape_(std::move(shape)), type_(type) {
    strides_.assign(shape_.size(), 1);
    std::int64_t count = 1;
    for (std::size_t i = shape_.size(); i-- > 0;) {
      strides_[i] = count;
      count *= shape_[i];
    }
    storage_ = std::make_shared<std::vector<std::byte>>(static_cast<std::size_t>(count) *
                                                        elementSize(type));
  }
  // An array over the given storage with explicit strides; `storage` must reach every
  // element the strides address.
  MultiArray(std::vector<std::int64_t> shape, std::vector<std::int64_t> strides, ArrayDataType type,
             std::shared_ptr<std::vector<std::byte>> storage)
      : shape_(std::move(shape)), strides_(std::move(strides)), type_(type),
        storage_(std::move(storage)) {}

  const std::vector<std::int64_t>& shape() const { return shape_; }
  const std::vector<std::int64_t>& strides() const { return strides_; }
  ArrayDataType dataType() const { return type_; }
  void* data() { return storage_ ? storage_->data() : nullptr; }
  const void* data() const { return storage_ ? storage_->data() : nullptr; }
  std::size_t byteCount() const { return storage_ ? storage_->size() : 0; }
  // True for a contiguous layout of the shape.
  bool contiguous() const {
    std::int64_t expect = 1;
    for (std::size_t i = shape_.size(); i-- > 0;) {
      if (shape_[i] != 1 && strides_[i] != expect) return false;
      expect *= shape_[i];
    }
    return true;
  }

 private:
  std::vector<std::int64_t> shape_;
  std::vector<std::int64_t> strides_;
  ArrayDataType type_ = ArrayDataType::Float32;
  std::shared_ptr<std::vector<std::byte>> storage_;
};

using Features = std::map<std::string, MultiArray>;

enum class ComputeUnits { CPUOnly = 0, CPUAndGPU = 1, All = 2 };

struct ModelConfiguration {
  ComputeUnits computeUnits = ComputeUnits::All;
};

class Model {
 public:
  virtual ~Model() = default;
  // Runs the model once. The result holds every output the model declares, under its
  // name, with the model's declared element type.
  virtual Features predict(const Features& inputs) = 0;
};

// What a compile step feeds the model to check that it runs: input name → shape.
using ProbeShapes = std::map<std::string, std::vector<std::int64_t>>;

// What is found where a compiled model is kept.
enum class CompiledPathState {
  Missing,        // nothing at all, not even a dangling symbolic link
  CompiledModel,  // a folder that a compile step made (its manifest says so)
  Other,          // anything else: a user's folder or file, a FIFO, a link, ...
};

class ModelRuntime {
 public:
  virtual ~ModelRuntime() = default;
  // Imports and checks the model file at `modelPath` (a probe run with zero inputs
  // of the given shapes must succeed) and writes its compiled form into a new
  // temporary directory, whose path is returned; the caller moves it where it keeps
  // it. Throws when the file is missing or not a usable model.
  virtual std::string compile(const std::string& modelPath, const ProbeShapes& probe) = 0;
  // Tells what `compiledPath` holds without following a symbolic link there and
  // without opening anything but a compiled model's manifest. Never throws.
  virtual CompiledPathState inspect(const std::string& compiledPath) = 0;
  // Loads the compiled form at `compiledPath` of the model file at `modelPath`.
  // Anything missing, damaged or inconsistent there is a load failure (thrown), and so
  // is a model file that is missing or not the one that was compiled.
  virtual std::shared_ptr<Model> load(const std::string& compiledPath, const std::string& modelPath,
                                      const ModelConfiguration& configuration) = 0;
  // Where this installation keeps the model file that ships with the tool as `part`
  // (named relative to the tool's data: "subject-model/u2netp.onnx"). The file need not
  // be there. Never throws.
  virtual std::string shippedModelPath(const std::string& part) = 0;
  // Opens the model file at `modelPath` as it is, without a compiled form: for models
  // shipped with the tool, which have no writable place for one, and small enough to
  // be optimised on every opening (the cut-out's 4.5 MB model opens in under 0.1 s).
  // Throws when the file is missing, unreadable or not a usable model.
  virtual std::shared_ptr<Model> open(const std::string& modelPath, const ModelConfiguration& configuration) = 0;
};

// Half precision to single, for readers of Float16 arrays.
inline float halfToFloat(std::uint16_t h) {
  const std::uint32_t sign = (h & 0x8000u) << 16;
  std::uint32_t exponent = (h >> 10) & 0x1f;
  std::uint32_t mantissa = h & 0x3ffu;
  std::uint32_t bits;
  if (exponent == 0x1f) {
    bits = sign | 0x7f800000u | (mantissa << 13);
  } else if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {
      exponent = 127 - 15 + 1;
      while (!(mantissa & 0x400u)) {
        mantissa <<= 1;
        --exponent;
      }
      bits = sign | (exponent << 23) | ((mantissa & 0x3ffu) << 13);
    }
  } else {
    bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace clipvane::platform
