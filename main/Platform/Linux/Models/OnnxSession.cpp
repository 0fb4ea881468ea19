/*
 * Runs ONNX models on the CPU for callers that deal in multi-arrays. Opening builds the runtime
 * session, reads what the model declares of its inputs and outputs, and then collects pointers to
 * those names. After that a run only reads the shared state. It walks the declared inputs in
 * order, brings each array to the declared type and a contiguous layout, lends the memory to the
 * runtime and copies the results out. Runtime exceptions are turned into PlatformError where
 * sessions are opened and run.
 */
#include "Platform/Linux/Models/OnnxSession.h"

#include <sched.h>

#include <onnxruntime_cxx_api.h>
#include <onnxruntime_session_options_config_keys.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace clipvane::platform::linux_impl::onnx {
namespace {

[[noreturn]] void fail(std::int64_t code, const std::string& description) {
  throw PlatformError(kOnnxErrorDomain, code, description);
}

// Being [[noreturn]], it lets functions that return a value end in their catch block without a
// return statement.
[[noreturn]] void rethrow(const Ort::Exception& e) { fail(e.GetOrtErrorCode(), e.what()); }

// One environment for the whole process. It is never destroyed: sessions may live
// until the process ends, and tearing the runtime down during exit buys nothing.
Ort::Env& environment() {
  // A function-local static is initialised once even when several threads arrive together. Callers
  // reach it inside their try blocks, so a failure to create it is translated too.
  static Ort::Env* env = [] {
    // Failures come back to the callers as errors; the runtime's log would only
    // repeat them (and its warnings are about choices made here on purpose).
    return new Ort::Env(ORT_LOGGING_LEVEL_FATAL, "clipvane");
  }();
  return *env;
}

// An empty result does not stop a model from opening; run() refuses it later. An int64 input, for
// example, is still listed among the declarations, with no type.
std::optional<ArrayDataType> arrayType(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return ArrayDataType::Float32;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return ArrayDataType::Float16;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return ArrayDataType::Float64;
    default: return std::nullopt;
  }
}

ONNXTensorElementDataType onnxType(ArrayDataType type) {
  switch (type) {
    case ArrayDataType::Float16: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
    case ArrayDataType::Float32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    case ArrayDataType::Float64: return ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE;
  }
  return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
}

Ort::SessionOptions sessionOptions(const SessionSettings& settings) {
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(settings.threads > 0 ? settings.threads : usableCores());
  options.SetInterOpNumThreads(1);
  options.SetExecutionMode(ORT_SEQUENTIAL);
  options.AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning, "0");
  options.AddConfigEntry(kOrtSessionOptionsConfigAllowInterOpSpinning, "0");
  switch (settings.optimization) {
    case Optimization::Basic: options.SetGraphOptimizationLevel(ORT_ENABLE_BASIC); break;
    case Optimization::Extended: options.SetGraphOptimizationLevel(ORT_ENABLE_EXTENDED); break;
    case Optimization::All: options.SetGraphOptimizationLevel(ORT_ENABLE_ALL); break;
  }
  if (!settings.optimizedModelPath.empty()) options.SetOptimizedModelFilePath(settings.optimizedModelPath.c_str());
  return options;
}

std::vector<TensorDeclaration> declarations(const Ort::Session& session, bool inputs) {
  Ort::AllocatorWithDefaultOptions allocator;
  const std::size_t count = inputs ? session.GetInputCount() : session.GetOutputCount();
  std::vector<TensorDeclaration> list;
  for (std::size_t i = 0; i < count; ++i) {
    TensorDeclaration d;
    // The runtime's name lives in a smart pointer that is gone at the end of this statement, so
    // the text is copied into the string here.
    d.name = (inputs ? session.GetInputNameAllocated(i, allocator) : session.GetOutputNameAllocated(i, allocator)).get();
    Ort::TypeInfo info = inputs ? session.GetInputTypeInfo(i) : session.GetOutputTypeInfo(i);
    // Sequences, maps and other non-tensors have no tensor information to ask for. They keep an
    // empty type and shape, and the empty type makes run() reject them.
    if (info.GetONNXType() == ONNX_TYPE_TENSOR) {
      auto tensor = info.GetTensorTypeAndShapeInfo();
      d.type = arrayType(tensor.GetElementType());
      d.shape = tensor.GetShape();
      // Zero counts as free as well: {0, 3, -1} becomes {-1, 3, -1}.
      for (auto& dim : d.shape)
        if (dim < 1) dim = -1;
    }
    list.push_back(std::move(d));
  }
  return list;
}

// `offset` counts elements, not bytes, because it indexes a typed pointer; the strides passed in
// through contiguousAs() are therefore in elements too.
double element(const MultiArray& a, std::int64_t offset) {
  switch (a.dataType()) {
    case ArrayDataType::Float32: return static_cast<const float*>(a.data())[offset];
    case ArrayDataType::Float64: return static_cast<const double*>(a.data())[offset];
    case ArrayDataType::Float16: return halfToFloat(static_cast<const std::uint16_t*>(a.data())[offset]);
  }
  return 0;
}

void store(MultiArray& a, std::size_t index, double value) {
  switch (a.dataType()) {
    case ArrayDataType::Float32: static_cast<float*>(a.data())[index] = static_cast<float>(value); break;
    case ArrayDataType::Float64: static_cast<double*>(a.data())[index] = value; break;
    case ArrayDataType::Float16:
      // The value is narrowed to float first; Float16_t then packs it into the 16 bits that are
      // stored.
      static_cast<std::uint16_t*>(a.data())[index] = Ort::Float16_t(static_cast<float>(value)).val;
      break;
  }
}

// An empty shape gives 1, the single element of a scalar, and a zero dimension gives 0. {2, 3, 4}
// gives 24.
std::int64_t elementCount(const std::vector<std::int64_t>& shape) {
  std::int64_t count = 1;
  for (auto d : shape) count *= d;
  return count;
}

// `array` as a contiguous array of `type`: itself when it already is one.
MultiArray contiguousAs(const MultiArray& array, ArrayDataType type) {
  if (array.dataType() == type && array.contiguous()) return array;
  MultiArray copy(array.shape(), type);
  const auto& shape = array.shape();
  const auto& strides = array.strides();
  std::vector<std::int64_t> index(shape.size(), 0);
  const std::int64_t count = elementCount(shape);
  // Elements are read in row-major order and written one after the other. Shape {2, 3} with
  // strides {1, 2} reads offsets 0, 2, 4, 1, 3, 5 into places 0 to 5.
  for (std::int64_t n = 0; n < count; ++n) {
    std::int64_t offset = 0;
    for (std::size_t d = 0; d < shape.size(); ++d) offset += index[d] * strides[d];
    store(copy, static_cast<std::size_t>(n), element(array, offset));
    // Advances the index like an odometer, last dimension first: in shape {2, 3}, {0, 2} wraps its
    // last digit and carries to {1, 0}. The decrement inside the condition lets the unsigned
    // counter reach 0 without wrapping in the body.
    for (std::size_t d = shape.size(); d-- > 0;) {
      if (++index[d] < shape[d]) break;
      index[d] = 0;
    }
  }
  return copy;
}

}  // namespace

const char* runtimeVersion() { return OrtGetApiBase()->GetVersionString(); }

int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;  // unknown: one thread is always safe
  return std::max(1, CPU_COUNT(&set));
}

struct Session::Impl {
  Ort::Session session{nullptr};
  std::vector<TensorDeclaration> inputs, outputs;
  // These point into the strings of `inputs` and `outputs`, so those lists must not change once
  // the names are collected. Moving the unique_ptr leaves the Impl where it is and the pointers
  // valid.
  std::vector<const char*> inputNames, outputNames;
};

// Both declaration lists must be complete before this runs, since the names are taken from them
// here only.
Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  for (const auto& d : impl_->inputs) impl_->inputNames.push_back(d.name.c_str());
  for (const auto& d : impl_->outputs) impl_->outputNames.push_back(d.name.c_str());
}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Session::~Session() = default;

std::unique_ptr<Session> Session::open(const std::string& path, const SessionSettings& settings) {
  try {
    auto impl = std::make_unique<Impl>();
    impl->session = Ort::Session(environment(), path.c_str(), sessionOptions(settings));
    impl->inputs = declarations(impl->session, true);
    impl->outputs = declarations(impl->session, false);
    // The constructor is private, which rules out make_unique.
    return std::unique_ptr<Session>(new Session(std::move(impl)));
  } catch (const Ort::Exception& e) {
    rethrow(e);
  }
}

// Takes the same steps as open(), but passes a pointer and a length, so zero bytes inside the
// model do not cut it short.
std::unique_ptr<Session> Session::openBytes(std::string_view bytes, const SessionSettings& settings) {
  try {
    auto impl = std::make_unique<Impl>();
    impl->session = Ort::Session(environment(), bytes.data(), bytes.size(), sessionOptions(settings));
    impl->inputs = declarations(impl->session, true);
    impl->outputs = declarations(impl->session, false);
    return std::unique_ptr<Session>(new Session(std::move(impl)));
  } catch (const Ort::Exception& e) {
    rethrow(e);
  }
}

const std::vector<TensorDeclaration>& Session::inputs() const { return impl_->inputs; }
const std::vector<TensorDeclaration>& Session::outputs() const { return impl_->outputs; }

Features Session::run(const Features& features) const {
  // Checked before any input is converted, so a model whose results could not be returned costs no
  // inference.
  for (const auto& d : impl_->outputs)
    if (!d.type) fail(kUnsupportedType, "output \"" + d.name + "\" has an element type other than float16/32/64");
  try {
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<MultiArray> held;  // keeps converted inputs alive through the run
    std::vector<Ort::Value> values;
    // Declared order keeps values[i] paired with inputNames[i]. Features the model does not
    // declare are ignored.
    for (const auto& d : impl_->inputs) {
      auto it = features.find(d.name);
      if (it == features.end()) fail(kBadInput, "input \"" + d.name + "\" is missing");
      if (!d.type) fail(kUnsupportedType, "input \"" + d.name + "\" has an element type other than float16/32/64");
      const MultiArray& given = it->second;
      // Only the rank is compared here; a wrong size in a fixed dimension is left for the runtime
      // to report.
      if (given.shape().size() != d.shape.size()) fail(kBadInput, "input \"" + d.name + "\" has the wrong rank");
      held.push_back(contiguousAs(given, *d.type));
      MultiArray& array = held.back();
      const std::size_t bytes = static_cast<std::size_t>(elementCount(array.shape())) * elementSize(*d.type);
      // The runtime is told the full shape and would read past the end of a shorter buffer. Shape
      // {1, 3, 224, 224} in Float16 needs 150528 × 2 = 301056 bytes.
      if (bytes > array.byteCount()) fail(kBadInput, "input \"" + d.name + "\" holds fewer elements than its shape");
      // The tensor borrows the array's memory instead of copying it, so the array has to outlive
      // the run.
      values.push_back(Ort::Value::CreateTensor(memory, array.data(), bytes, array.shape().data(),
                                                array.shape().size(), onnxType(*d.type)));
    }
    auto results = impl_->session.Run(Ort::RunOptions{nullptr}, impl_->inputNames.data(), values.data(),
                                      values.size(), impl_->outputNames.data(), impl_->outputNames.size());
    Features out;
    for (std::size_t i = 0; i < results.size(); ++i) {
      // Results come back in the order of the requested names, which is that of `outputs`.
      const auto& d = impl_->outputs[i];
      if (!results[i].IsTensor()) fail(kUnsupportedType, "output \"" + d.name + "\" is not a tensor");
      auto info = results[i].GetTensorTypeAndShapeInfo();
      auto type = arrayType(info.GetElementType());
      if (!type) fail(kUnsupportedType, "output \"" + d.name + "\" has an element type other than float16/32/64");
      // The shape comes from the result, as free dimensions get their size only in the run: a
      // declared {-1, 3} may return as {5, 3}, which is 60 bytes in Float32.
      MultiArray array(info.GetShape(), *type);
      const std::size_t bytes = info.GetElementCount() * elementSize(*type);
      // The runtime's buffer goes away with `results`, hence the copy. An empty output, such as
      // shape {0, 4}, has nothing to copy and its pointers are not touched.
      if (bytes) std::memcpy(array.data(), results[i].GetTensorRawData(), bytes);
      out.emplace(d.name, std::move(array));
    }
    return out;
  } catch (const Ort::Exception& e) {
    rethrow(e);
  }
}

}  // namespace clipvane::platform::linux_impl::onnx
