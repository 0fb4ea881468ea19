#pragma once
// One ONNX model opened in ONNX Runtime (CPU execution provider), for the platform
// facilities that run models: the model runtime behind super-resolution and portrait
// restoration, and text recognition.
//
// The runtime's own headers stay inside OnnxSession.cpp; users see multi-arrays only.
// Every failure throws platform::PlatformError with domain kOnnxErrorDomain, the
// runtime's error code (OrtErrorCode) as code and its English message as description;
// callers put their own user-facing text around it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Error.h"
#include "Platform/ModelRuntime.h"

namespace clipvane::platform::linux_impl::onnx {

// Codes of failures found here rather than by the runtime (the runtime's own are 1…14).
inline constexpr std::int64_t kUnsupportedType = 100;
inline constexpr std::int64_t kBadInput = 101;
// The runtime's codes for bytes that are not a readable ONNX protobuf, or hold no model.
inline constexpr std::int64_t kInvalidProtobuf = 7;
inline constexpr std::int64_t kNoModel = 4;

// The runtime's version ("1.29.0").
const char* runtimeVersion();

// The cores this process may run on (its CPU affinity mask, which `taskset` and
// cgroups narrow), at least 1.
int usableCores();

enum class Optimization { Basic, Extended, All };

struct SessionSettings {
  // Threads one operator may use; 0 takes usableCores(). Operators run one after the
  // other (no second pool), and idle threads sleep instead of spinning, so a busy
  // machine is not charged for waiting.
  int threads = 0;
  Optimization optimization = Optimization::All;
  // When not empty, the graph as optimised while opening is written to this file (the
  // runtime's offline optimisation); open it later with the same or a higher level.
  std::string optimizedModelPath;
};

// What the model declares of one input or output. `shape` holds -1 for every free
// (symbolic or absent) dimension; `type` is empty for element types other than
// float16, float32 and float64, which cannot be exchanged as multi-arrays.
struct TensorDeclaration {
  std::string name;
  std::optional<ArrayDataType> type;
  std::vector<std::int64_t> shape;
};

class Session {
 public:
  // Opens the model file at `path`, or the model held in `bytes`.
  static std::unique_ptr<Session> open(const std::string& path, const SessionSettings& settings);
  static std::unique_ptr<Session> openBytes(std::string_view bytes, const SessionSettings& settings);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::vector<TensorDeclaration>& inputs() const;
  const std::vector<TensorDeclaration>& outputs() const;

  // Runs the model once. `inputs` holds every declared input by name; each array has
  // the declared rank, and any size where the model leaves the dimension free (fixed
  // dimensions must match). Arrays of another float type or with other strides are
  // converted. Returns every output in its declared type as a contiguous array.
  // Safe to call from several threads at once.
  Features run(const Features& inputs) const;

 private:
  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace clipvane::platform::linux_impl::onnx
