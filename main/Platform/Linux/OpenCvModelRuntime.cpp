// Image models on OpenCV's DNN module, from ONNX files.
//
// Compiled form: a directory holding "model.onnx" (the source, byte for byte) and
// "manifest.json" (format version, the SHA-256 of the model bytes, and the names,
// element types and shapes of the inputs and outputs, the output shapes as the probe
// run produced them). Loading checks all of it against the model file, so a damaged
// or foreign directory fails to load instead of running something else.
//
// OpenCV computes in single precision whatever the graph declares; outputs are handed
// out in the element type the graph declares for them, so callers see the model's own
// contract (a Float16 output stays Float16).
#include <glib.h>
#include <stdlib.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Platform/Linux/LinuxPlatform.h"
#include "Platform/ModelRuntime.h"

namespace clipvane::platform::linux_impl {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kDomain = "ClipvaneModelRuntime";
// compile() writes this number and load() demands an exact match, so raising it makes existing
// compiled directories fail to load.
constexpr int kFormatVersion = 1;
constexpr const char* kModelFile = "model.onnx";
constexpr const char* kManifestFile = "manifest.json";

enum ErrorCode { kCompileFailed = 1, kLoadFailed = 2, kPredictFailed = 3 };

[[noreturn]] void fail(ErrorCode code, const std::string& description) {
  throw PlatformError(kDomain, code, description);
}

// ---------------------------------------------------------------------------------
// The inputs and outputs an ONNX file declares, read straight from its protobuf
// encoding (only the few fields needed here).

struct TensorDeclaration {
  std::string name;
  int elementType = 0;             // ONNX TensorProto.DataType
  std::vector<std::int64_t> dims;  // -1 where the dimension is symbolic or absent
};

struct Signature {
  std::vector<TensorDeclaration> inputs;
  std::vector<TensorDeclaration> outputs;
};

// The element types the runtime accepts; arrayType() maps any other number to nullopt, which makes
// compile() fail.
constexpr int kOnnxFloat = 1, kOnnxFloat16 = 10, kOnnxDouble = 11;

// A forward-only cursor over bytes it does not own. Damage is sticky: once ok_ is false, more()
// and next() return false, so loops end by themselves and callers can check ok() once afterwards.
class WireReader {
 public:
  explicit WireReader(std::string_view bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  bool ok() const { return ok_; }
  bool more() const { return ok_ && p_ < end_; }
  // Seven bits per byte, lowest group first, with the high bit meaning that more follow: AC 02
  // gives 0x2C + (2 << 7) = 300. Running out of bytes, or a tenth byte that still has its high bit
  // set, marks the input as damaged.
  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ >= end_) break;
      const auto byte = static_cast<std::uint8_t>(*p_++);
      value |= std::uint64_t{byte & 0x7fu} << shift;
      if (!(byte & 0x80u)) return value;
    }
    ok_ = false;
    return 0;
  }
  // Next field; false at the end or on damage.
  bool next(std::uint32_t& field, std::uint32_t& wire) {
    if (!more()) return false;
    const std::uint64_t key = varint();
    field = static_cast<std::uint32_t>(key >> 3);
    wire = static_cast<std::uint32_t>(key & 7);
    return ok_;
  }
  std::string_view bytes() {
    const std::uint64_t n = varint();
    // The length is compared with what remains before the pointer moves, so a huge length cannot
    // carry p_ past end_. The returned view shares the input's memory.
    if (!ok_ || n > static_cast<std::uint64_t>(end_ - p_)) {
      ok_ = false;
      return {};
    }
    std::string_view v(p_, static_cast<std::size_t>(n));
    p_ += n;
    return v;
  }
  // Wire types other than 0, 1, 2 and 5 have no length known here, so they count as damage instead
  // of being guessed past.
  void skip(std::uint32_t wire) {
    switch (wire) {
      case 0: varint(); break;
      case 1: advance(8); break;
      case 2: bytes(); break;
      case 5: advance(4); break;
      default: ok_ = false;
    }
  }

 private:
  void advance(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) ok_ = false;
    else p_ += n;
  }
  const char* p_;
  const char* end_;
  bool ok_ = true;
};

// Calls `each(field, reader)` for every length-delimited field, skips the others.
template <typename Each>
bool forEachMessage(std::string_view bytes, Each&& each) {
  WireReader r(bytes);
  std::uint32_t field = 0, wire = 0;
  while (r.next(field, wire)) {
    if (wire == 2) {
      std::string_view sub = r.bytes();
      // Checked before the callback, which would otherwise receive the empty view of a failed read
      // as if it were a real field.
      if (!r.ok()) return false;
      each(field, sub);
    } else {
      r.skip(wire);
    }
  }
  return r.ok();
}

// When the field is repeated the last value wins, as is usual in protobuf. An absent field and a
// damaged message both give nullopt.
std::optional<std::uint64_t> varintField(std::string_view message, std::uint32_t wanted) {
  WireReader r(message);
  std::uint32_t field = 0, wire = 0;
  std::optional<std::uint64_t> found;
  while (r.next(field, wire)) {
    if (field == wanted && wire == 0) found = r.varint();
    else r.skip(wire);
  }
  return r.ok() ? found : std::nullopt;
}

// Descends from the type to its tensor type, then to the shape, its dimensions and their values. A
// shape with a symbolic batch size and 3 channels becomes {-1, 3}. The result covers the outermost
// level and the name; a missing type shows up later as element type 0.
bool parseValueInfo(std::string_view bytes, TensorDeclaration& out) {
  bool ok = forEachMessage(bytes, [&](std::uint32_t field, std::string_view sub) {
    if (field == 1) out.name = std::string(sub);
    if (field != 2) return;  // TypeProto
    forEachMessage(sub, [&](std::uint32_t typeField, std::string_view tensor) {
      if (typeField != 1) return;  // tensor_type
      out.elementType = static_cast<int>(varintField(tensor, 1).value_or(0));
      forEachMessage(tensor, [&](std::uint32_t tensorField, std::string_view shape) {
        if (tensorField != 2) return;
        forEachMessage(shape, [&](std::uint32_t shapeField, std::string_view dim) {
          if (shapeField != 1) return;
          auto value = varintField(dim, 1);
          out.dims.push_back(value ? static_cast<std::int64_t>(*value) : -1);
        });
      });
    });
  });
  return ok && !out.name.empty();
}

// Works in two steps: find the graph (field 7) in the model, then scan it for initializers, inputs
// (field 11) and outputs (field 12). `graph` is a view into `model`, but the names in the result
// are copies, so the Signature may outlive the bytes.
std::optional<Signature> parseSignature(std::string_view model) {
  std::string_view graph;
  bool found = false;
  if (!forEachMessage(model, [&](std::uint32_t field, std::string_view sub) {
        if (field == 7) {
          graph = sub;
          found = true;
        }
      }) ||
      !found)
    return std::nullopt;
  Signature sig;
  // Gathered during the scan and applied after it, so the result does not depend on whether
  // initializers or inputs come first in the file. Inputs "x" and "w" with an initializer "w"
  // leave just "x".
  std::vector<std::string> initializers;
  bool ok = true;
  if (!forEachMessage(graph, [&](std::uint32_t field, std::string_view sub) {
        if (field == 5) {  // TensorProto initializer: its name is field 8
          forEachMessage(sub, [&](std::uint32_t f, std::string_view v) {
            if (f == 8) initializers.emplace_back(v);
          });
        } else if (field == 11 || field == 12) {
          TensorDeclaration d;
          if (!parseValueInfo(sub, d)) ok = false;
          (field == 11 ? sig.inputs : sig.outputs).push_back(std::move(d));
        }
      }) ||
      !ok)
    return std::nullopt;
  // Older files list their weights among the inputs too.
  std::erase_if(sig.inputs, [&](const TensorDeclaration& d) {
    return std::find(initializers.begin(), initializers.end(), d.name) != initializers.end();
  });
  if (sig.inputs.empty() || sig.outputs.empty()) return std::nullopt;
  return sig;
}

std::optional<ArrayDataType> arrayType(int onnxType) {
  switch (onnxType) {
    case kOnnxFloat: return ArrayDataType::Float32;
    case kOnnxFloat16: return ArrayDataType::Float16;
    case kOnnxDouble: return ArrayDataType::Float64;
    default: return std::nullopt;
  }
}

// These strings are stored in the manifest, so renaming one makes directories written earlier
// unreadable.
const char* typeName(ArrayDataType type) {
  switch (type) {
    case ArrayDataType::Float16: return "float16";
    case ArrayDataType::Float32: return "float32";
    case ArrayDataType::Float64: return "float64";
  }
  return "float32";
}

// Compares against typeName() instead of keeping a second table, so that writing and reading
// cannot drift apart.
std::optional<ArrayDataType> typeFromName(const std::string& name) {
  for (auto t : {ArrayDataType::Float16, ArrayDataType::Float32, ArrayDataType::Float64})
    if (name == typeName(t)) return t;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------

std::optional<std::string> readFile(const fs::path& path) {
  // The error_code overload reports a missing or inaccessible path as "not a regular file" instead
  // of throwing. An empty file is still a success and gives an empty string.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::string sha256(const std::string& bytes) {
  // GLib allocates the hex text and the caller has to release it, hence the copy before g_free.
  gchar* text = g_compute_checksum_for_data(G_CHECKSUM_SHA256,
                                            reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string digest(text ? text : "");
  g_free(text);
  return digest;
}

// Shared by the probe run and by loading, so a model is tried with the same backend and target it
// later runs on.
cv::dnn::Net importNet(const std::string& bytes) {
  cv::dnn::Net net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
  // Raised as a cv::Exception so that the callers' existing handlers turn it into their own error
  // code; its text reaches the user through `err`.
  if (net.empty()) throw cv::Exception(0, "empty network", "importNet", __FILE__, __LINE__);
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  return net;
}

// Makes a packed single-precision copy, whatever the element type and strides of the array.
cv::Mat toMat(const MultiArray& array) {
  std::vector<int> sizes(array.shape().begin(), array.shape().end());
  cv::Mat mat(static_cast<int>(sizes.size()), sizes.data(), CV_32F);
  const std::size_t count = mat.total();
  float* out = mat.ptr<float>();
  // Walk the elements in row-major order, reading through the strides.
  const auto& shape = array.shape();
  const auto& strides = array.strides();
  std::vector<std::int64_t> index(shape.size(), 0);
  for (std::size_t n = 0; n < count; ++n) {
    std::int64_t offset = 0;
    // Strides count elements, not bytes, because the offset indexes a typed pointer. With shape
    // {2, 3} and strides {4, 1}, index {1, 2} reads element 6 and fills position 5 of the packed
    // result.
    for (std::size_t d = 0; d < shape.size(); ++d) offset += index[d] * strides[d];
    switch (array.dataType()) {
      case ArrayDataType::Float32: out[n] = static_cast<const float*>(array.data())[offset]; break;
      case ArrayDataType::Float64:
        out[n] = static_cast<float>(static_cast<const double*>(array.data())[offset]);
        break;
      case ArrayDataType::Float16:
        out[n] = halfToFloat(static_cast<const std::uint16_t*>(array.data())[offset]);
        break;
    }
    // Counts up like an odometer with the last dimension fastest: in shape {2, 3}, {0, 2} wraps
    // its last digit and becomes {1, 0}.
    for (std::size_t d = shape.size(); d-- > 0;) {
      if (++index[d] < shape[d]) break;
      index[d] = 0;
    }
  }
  return mat;
}

// Returns the bit pattern, since Float16 arrays are stored here as uint16_t.
std::uint16_t floatToHalf(float value) {
  cv::float16_t h(value);
  return h.bits();
}

MultiArray fromMat(const cv::Mat& mat, ArrayDataType type) {
  // The copy loop below uses one flat index, which needs elements without gaps between rows;
  // clone() packs a matrix that has them.
  cv::Mat source = mat.isContinuous() ? mat : mat.clone();
  std::vector<std::int64_t> shape;
  for (int i = 0; i < source.dims; ++i) shape.push_back(source.size[i]);
  MultiArray array(shape, type);
  const std::size_t count = source.total();
  cv::Mat floats;
  // Brings every result to single precision first, so the loop has one source type. A Float64
  // output therefore has the wide type but single-precision values.
  source.convertTo(floats, CV_32F);
  const float* in = floats.ptr<float>();
  for (std::size_t i = 0; i < count; ++i) {
    switch (type) {
      case ArrayDataType::Float32: static_cast<float*>(array.data())[i] = in[i]; break;
      case ArrayDataType::Float64: static_cast<double*>(array.data())[i] = in[i]; break;
      case ArrayDataType::Float16: static_cast<std::uint16_t*>(array.data())[i] = floatToHalf(in[i]); break;
    }
  }
  return array;
}

// In contrast to TensorDeclaration, the shape here holds actual sizes: the caller's for inputs,
// those of the probe run for outputs.
struct TensorEntry {
  std::string name;
  ArrayDataType type;
  std::vector<std::int64_t> shape;
};

class OpenCvModel final : public Model {
 public:
  OpenCvModel(cv::dnn::Net net, std::vector<TensorEntry> inputs, std::vector<TensorEntry> outputs)
      : net_(std::move(net)), inputs_(std::move(inputs)), outputs_(std::move(outputs)) {
    // Reads the member, as the parameter has been moved from by now. The names keep the order of
    // outputs_, which is what lets predict() pair results by index.
    for (const auto& o : outputs_) outputNames_.push_back(o.name);
  }

  Features predict(const Features& features) override {
    // One network object runs one prediction at a time.
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      for (const auto& input : inputs_) {
        auto it = features.find(input.name);
        if (it == features.end()) fail(kPredictFailed, "模型缺少输入“" + input.name + "”。");
        // Only the number of dimensions is compared. With a stored shape of {1, 3, 224, 224}, an
        // array of {1, 3, 320, 320} passes this test and OpenCV decides whether it can run. Extra
        // features are ignored.
        if (it->second.shape().size() != input.shape.size())
          fail(kPredictFailed, "模型输入“" + input.name + "”的维数不符。");
        net_.setInput(toMat(it->second), input.name);
      }
      std::vector<cv::Mat> results;
      net_.forward(results, outputNames_);
      // Guards the indexing below, which assumes one result per declared output.
      if (results.size() != outputs_.size()) fail(kPredictFailed, "模型没有给出全部输出。");
      Features out;
      for (std::size_t i = 0; i < outputs_.size(); ++i)
        out.emplace(outputs_[i].name, fromMat(results[i], outputs_[i].type));
      return out;
    } catch (const cv::Exception& e) {
      fail(kPredictFailed, std::string("模型运行失败：") + e.err);
    }
  }

 private:
  // Guards net_; the other members do not change after construction.
  std::mutex mutex_;
  cv::dnn::Net net_;
  std::vector<TensorEntry> inputs_;
  std::vector<TensorEntry> outputs_;
  std::vector<std::string> outputNames_;
};

// The list keeps the order of the entries, which load() relies on when it compares them with the
// model by position.
json entriesJson(const std::vector<TensorEntry>& entries) {
  json list = json::array();
  for (const auto& e : entries)
    list.push_back({{"name", e.name}, {"dataType", typeName(e.type)}, {"shape", e.shape}});
  return list;
}

std::optional<std::vector<TensorEntry>> entriesFromJson(const json& list) {
  // Also catches a key missing from the manifest, for which load() passes a null value.
  if (!list.is_array() || list.empty()) return std::nullopt;
  std::vector<TensorEntry> entries;
  for (const auto& item : list) {
    // All types are tested before any get<>(), which would throw a JSON exception on a mismatch
    // where load() expects nullopt.
    if (!item.is_object() || !item.contains("name") || !item["name"].is_string() ||
        !item.contains("dataType") || !item["dataType"].is_string() || !item.contains("shape") ||
        !item["shape"].is_array())
      return std::nullopt;
    auto type = typeFromName(item["dataType"].get<std::string>());
    if (!type) return std::nullopt;
    TensorEntry e{item["name"].get<std::string>(), *type, {}};
    for (const auto& d : item["shape"]) {
      // Sizes must be integers of at least 1, so 0, -1 and 2.5 each reject the whole list.
      if (!d.is_number_integer() || d.get<std::int64_t>() < 1) return std::nullopt;
      e.shape.push_back(d.get<std::int64_t>());
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

class OpenCvModelRuntime final : public ModelRuntime {
 public:
  // Failures reach the caller as errors; OpenCV's own log would repeat them on stderr.
  OpenCvModelRuntime() { cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT); }

  // Goes from cheap to costly: read, parse, compare with the probe shapes, run once, and only then
  // write. The returned directory is temporary and is left to the caller to move or delete.
  std::string compile(const std::string& modelPath, const ProbeShapes& probe) override {
    auto bytes = readFile(modelPath);
    if (!bytes) fail(kCompileFailed, "无法编译模型：找不到模型文件“" + modelPath + "”。");
    auto signature = parseSignature(*bytes);
    if (!signature) fail(kCompileFailed, "无法编译模型：“" + modelPath + "”不是有效的 ONNX 模型。");

    std::vector<TensorEntry> inputs, outputs;
    for (const auto& declared : signature->inputs) {
      auto it = probe.find(declared.name);
      auto type = arrayType(declared.elementType);
      // Each declared input needs a probe shape and a supported type. Names in `probe` that the
      // model does not declare are ignored.
      if (it == probe.end() || !type)
        fail(kCompileFailed, "无法编译模型：模型的输入“" + declared.name + "”与约定不符。");
      for (auto d : it->second)
        if (d < 1) fail(kCompileFailed, "无法编译模型：试运行的输入形状无效。");
      // The shape comes from the caller, not from the file, where a dimension may be -1.
      inputs.push_back({declared.name, *type, it->second});
    }
    for (const auto& declared : signature->outputs) {
      auto type = arrayType(declared.elementType);
      if (!type) fail(kCompileFailed, "无法编译模型：模型输出“" + declared.name + "”的数据类型不受支持。");
      // The shape stays empty until the probe run shows what the network really produces.
      outputs.push_back({declared.name, *type, {}});
    }

    // Probe run: the model must import and run on zeros of the contract's shapes.
    try {
      cv::dnn::Net net = importNet(*bytes);
      for (const auto& input : inputs) {
        std::vector<int> sizes(input.shape.begin(), input.shape.end());
        // Zeros in single precision even for a Float16 or Float64 input, matching what toMat()
        // supplies in real predictions.
        net.setInput(cv::Mat(static_cast<int>(sizes.size()), sizes.data(), CV_32F, cv::Scalar(0)),
                     input.name);
      }
      std::vector<std::string> names;
      for (const auto& o : outputs) names.push_back(o.name);
      std::vector<cv::Mat> results;
      net.forward(results, names);
      if (results.size() != outputs.size()) fail(kCompileFailed, "无法编译模型：试运行没有给出全部输出。");
      // Takes the sizes from each result in turn: a result of 1 × 4 × 100 is recorded as {1, 4,
      // 100}.
      for (std::size_t i = 0; i < outputs.size(); ++i)
        for (int d = 0; d < results[i].dims; ++d) outputs[i].shape.push_back(results[i].size[d]);
    } catch (const cv::Exception& e) {
      fail(kCompileFailed, std::string("无法编译模型：") + e.err);
    }

    // Created only after the probe run has succeeded, so a model that fails there leaves no
    // directory behind.
    std::string pattern = (fs::temp_directory_path() / "clipvane-model-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so `dir` has to be built from `pattern` after
    // this call.
    if (!mkdtemp(pattern.data())) fail(kCompileFailed, "无法编译模型：无法创建临时目录。");
    const fs::path dir(pattern);
    json manifest = {{"formatVersion", kFormatVersion},
                     {"sourceDigest", sha256(*bytes)},
                     {"inputs", entriesJson(inputs)},
                     {"outputs", entriesJson(outputs)}};
    std::ofstream model(dir / kModelFile, std::ios::binary);
    model.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    // Closing flushes the buffer, and a failure to do so sets the stream's error state. Both files
    // are closed before the check below so that a full disk is noticed there.
    model.close();
    std::ofstream manifestFile(dir / kManifestFile, std::ios::binary);
    manifestFile << manifest.dump(2) << '\n';
    manifestFile.close();
    if (!model || !manifestFile) {
      // With the error_code overload, a failed cleanup does not throw and hide the actual compile
      // error.
      std::error_code ec;
      fs::remove_all(dir, ec);
      fail(kCompileFailed, "无法编译模型：无法写入编译结果。");
    }
    return dir.string();
  }

  std::shared_ptr<Model> load(const std::string& compiledPath, const ModelConfiguration&) override {
    const fs::path dir(compiledPath);
    const std::string damaged = "无法加载模型：“" + compiledPath + "”不是完整的编译模型。";
    auto manifestText = readFile(dir / kManifestFile);
    auto bytes = readFile(dir / kModelFile);
    if (!manifestText || !bytes) fail(kLoadFailed, damaged);
    // With exceptions turned off, malformed text gives a discarded value, which the is_object()
    // test then refuses. That test comes first because value() throws on anything but an object.
    json manifest = json::parse(*manifestText, nullptr, false);
    if (!manifest.is_object() || manifest.value("formatVersion", 0) != kFormatVersion ||
        !manifest.contains("sourceDigest") || !manifest["sourceDigest"].is_string() ||
        manifest["sourceDigest"].get<std::string>() != sha256(*bytes))
      fail(kLoadFailed, damaged);
    auto inputs = entriesFromJson(manifest.value("inputs", json()));
    auto outputs = entriesFromJson(manifest.value("outputs", json()));
    // Parsed again from the model so that the manifest's names can be held against the graph. The
    // counts must agree first, since the loops below index both lists together.
    auto signature = parseSignature(*bytes);
    if (!inputs || !outputs || !signature || signature->inputs.size() != inputs->size() ||
        signature->outputs.size() != outputs->size())
      fail(kLoadFailed, damaged);
    for (std::size_t i = 0; i < inputs->size(); ++i)
      if (signature->inputs[i].name != (*inputs)[i].name) fail(kLoadFailed, damaged);
    for (std::size_t i = 0; i < outputs->size(); ++i)
      if (signature->outputs[i].name != (*outputs)[i].name ||
          arrayType(signature->outputs[i].elementType) != (*outputs)[i].type)
        fail(kLoadFailed, damaged);
    try {
      // No GPU path here: every compute-unit choice runs on the CPU.
      return std::make_shared<OpenCvModel>(importNet(*bytes), std::move(*inputs), std::move(*outputs));
    } catch (const cv::Exception& e) {
      fail(kLoadFailed, std::string("无法加载模型：") + e.err);
    }
  }
};

}  // namespace

// Creating a runtime silences OpenCV's log for the whole process, not just for this object. The
// runtime holds no state, and each loaded model owns its network, so models can outlive it.
std::shared_ptr<ModelRuntime> makeOpenCvModelRuntime() { return std::make_shared<OpenCvModelRuntime>(); }

}  // namespace clipvane::platform::linux_impl
