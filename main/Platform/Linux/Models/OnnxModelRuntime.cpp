// Image models on ONNX Runtime, from ONNX files.
//
// Compiled form: a folder holding "model.onnx", the graph as the runtime's offline
// optimisation left it, and "manifest.json" (CompiledManifest.h): the SHA-256 of the
// source model and of the stored one, the runtime that optimised it, and the names,
// element types and shapes of the inputs and outputs, as the probe run showed them.
// Loading checks all of it, and that the source model is still the one compiled, so a
// damaged, stale or foreign folder fails to load instead of running something else.
//
// The stored graph carries the optimisations that hold on any machine (the runtime's
// "extended" level); layout changes that depend on this processor's vector width are
// made again each time the model is loaded.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

#include "Platform/Linux/Files/InstalledParts.h"
#include "Platform/Linux/Files/RegularFiles.h"
#include "Platform/Linux/LinuxPlatform.h"
#include "Platform/Linux/Models/CompiledManifest.h"
#include "Platform/Linux/Models/OnnxSession.h"
#include "Platform/ModelRuntime.h"

namespace clipvane::platform::linux_impl {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDomain = kModelRuntimeErrorDomain;
constexpr const char* kModelFile = "model.onnx";
constexpr const char* kManifestFile = "manifest.json";

enum ErrorCode { kCompileFailed = 1, kLoadFailed = 2, kPredictFailed = 3 };

[[noreturn]] void fail(ErrorCode code, const std::string& description) {
  throw PlatformError(kDomain, code, description);
}

// ---------------------------------------------------------------------------------
// Files. Only regular files are read (Files/RegularFiles.h): a FIFO or a device named as
// a model would block or never end.

constexpr std::uint64_t kModelLimit = std::uint64_t{4} << 30;

using Bytes = std::vector<std::uint8_t>;

std::string_view view(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::optional<Bytes> readFile(const fs::path& path, std::uint64_t limit = kModelLimit,
                              FinalLink link = FinalLink::Follow) {
  try {
    return readRegularFile(path.string(), limit, link);
  } catch (const FileAccessError&) {
    return std::nullopt;  // missing, unreadable, not a regular file or too large: the callers say which file
  }
}

class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) ok_ = false;
  }
  ~Sha256() { EVP_MD_CTX_free(context_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(const char* data, std::size_t n) {
    if (ok_ && EVP_DigestUpdate(context_, data, n) != 1) ok_ = false;
  }
  // Lower-case hex; empty when the digest could not be computed (never equal to a
  // recorded one, so nothing unverified is taken as verified).
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok_ || EVP_DigestFinal_ex(context_, digest, &length) != 1) return "";
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
      text += digits[digest[i] >> 4];
      text += digits[digest[i] & 15];
    }
    return text;
  }

 private:
  EVP_MD_CTX* context_;
  bool ok_ = true;
};

std::string sha256(std::string_view bytes) {
  Sha256 hash;
  hash.add(bytes.data(), bytes.size());
  return hash.hex();
}

// The digest of a file read in pieces: source models may be hundreds of megabytes.
std::optional<std::string> fileDigest(const fs::path& path) {
  Sha256 hash;
  try {
    FileDescriptor fd = openRegularInput(path.string());
    std::vector<char> buffer(1 << 20);
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      hash.add(buffer.data(), static_cast<std::size_t>(n));
    }
  } catch (const FileAccessError&) {
    return std::nullopt;
  }
  return hash.hex();
}

bool writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

// A temporary folder that is removed unless kept.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "clipvane-model-XXXXXX").string();
    if (!mkdtemp(pattern.data())) fail(kCompileFailed, "无法编译模型：无法创建临时目录。");
    path_ = pattern;
  }
  ~TemporaryFolder() {
    if (path_.empty()) return;
    std::error_code ignored;  // a stray folder in the temporary directory is all that is left
    fs::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const fs::path& path() const { return path_; }
  std::string keep() {
    std::string kept = path_.string();
    path_.clear();
    return kept;
  }

 private:
  fs::path path_;
};

// ---------------------------------------------------------------------------------

std::string runtimeName() { return std::string("onnxruntime ") + onnx::runtimeVersion(); }

onnx::SessionSettings settingsFor(onnx::Optimization level, std::string optimizedPath = {}) {
  onnx::SessionSettings settings;
  settings.threads = onnx::usableCores();
  settings.optimization = level;
  settings.optimizedModelPath = std::move(optimizedPath);
  return settings;
}

// A declared shape admits a concrete one: same rank, free dimensions take any size.
bool admits(const std::vector<std::int64_t>& declared, const std::vector<std::int64_t>& shape) {
  if (declared.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (declared[i] != -1 && declared[i] != shape[i]) return false;
  return true;
}

class OnnxModel final : public Model {
 public:
  OnnxModel(std::unique_ptr<onnx::Session> session, std::vector<ManifestTensor> inputs)
      : session_(std::move(session)), inputs_(std::move(inputs)) {}

  Features predict(const Features& features) override {
    for (const auto& input : inputs_) {
      auto it = features.find(input.name);
      if (it == features.end()) fail(kPredictFailed, "模型缺少输入“" + input.name + "”。");
      if (it->second.shape().size() != input.shape.size())
        fail(kPredictFailed, "模型输入“" + input.name + "”的维数不符。");
    }
    Features out;
    try {
      out = session_->run(features);
    } catch (const PlatformError& e) {
      fail(kPredictFailed, "模型运行失败：" + e.info().description);
    }
    if (out.size() != session_->outputs().size()) fail(kPredictFailed, "模型没有给出全部输出。");
    return out;
  }

 private:
  std::unique_ptr<onnx::Session> session_;
  std::vector<ManifestTensor> inputs_;
};

class OnnxModelRuntime final : public ModelRuntime {
 public:
  std::string compile(const std::string& modelPath, const ProbeShapes& probe) override {
    auto bytes = readFile(modelPath);
    if (!bytes) fail(kCompileFailed, "无法编译模型：找不到模型文件“" + modelPath + "”。");
    TemporaryFolder folder;
    const fs::path stored = folder.path() / kModelFile;

    std::unique_ptr<onnx::Session> session;
    try {
      session = onnx::Session::openBytes(view(*bytes), settingsFor(onnx::Optimization::Extended, stored.string()));
    } catch (const PlatformError& e) {
      if (e.info().code == onnx::kInvalidProtobuf || e.info().code == onnx::kNoModel)
        fail(kCompileFailed, "无法编译模型：“" + modelPath + "”不是有效的 ONNX 模型。");
      fail(kCompileFailed, "无法编译模型：" + e.info().description);
    }
    CompiledManifest manifest{runtimeName(), sha256(view(*bytes)), "", {}, {}};
    for (const auto& declared : session->inputs()) {
      auto it = probe.find(declared.name);
      if (it == probe.end() || !declared.type || !admits(declared.shape, it->second))
        fail(kCompileFailed, "无法编译模型：模型的输入“" + declared.name + "”与约定不符。");
      for (auto d : it->second)
        if (d < 1) fail(kCompileFailed, "无法编译模型：试运行的输入形状无效。");
      manifest.inputs.push_back({declared.name, *declared.type, it->second});
    }
    for (const auto& declared : session->outputs())
      if (!declared.type)
        fail(kCompileFailed, "无法编译模型：模型输出“" + declared.name + "”的数据类型不受支持。");
    session.reset();

    // Probe run on the stored graph, opened as loading will open it: it must run on
    // zeros of the contract's shapes.
    auto optimised = readFile(stored);
    if (!optimised) fail(kCompileFailed, "无法编译模型：无法写入编译结果。");
    manifest.modelDigest = sha256(view(*optimised));
    try {
      auto probeSession = onnx::Session::openBytes(view(*optimised), settingsFor(onnx::Optimization::All));
      Features zeros;
      for (const auto& input : manifest.inputs) zeros.emplace(input.name, MultiArray(input.shape, input.type));
      Features results = probeSession->run(zeros);
      if (results.size() != probeSession->outputs().size())
        fail(kCompileFailed, "无法编译模型：试运行没有给出全部输出。");
      for (const auto& declared : probeSession->outputs()) {
        const MultiArray& result = results.at(declared.name);
        for (auto d : result.shape())
          if (d < 1) fail(kCompileFailed, "无法编译模型：试运行没有给出全部输出。");
        manifest.outputs.push_back({declared.name, result.dataType(), result.shape()});
      }
    } catch (const PlatformError& e) {
      if (e.info().domain == kDomain) throw;
      fail(kCompileFailed, "无法编译模型：" + e.info().description);
    }
    if (!writeFile(folder.path() / kManifestFile, manifestText(manifest)))
      fail(kCompileFailed, "无法编译模型：无法写入编译结果。");
    return folder.keep();
  }

  CompiledPathState inspect(const std::string& compiledPath) override {
    struct stat st {};
    // Nothing that can be seen (also an unreadable or missing parent folder): the move
    // into place never replaces anything, and reports why it failed.
    if (::lstat(compiledPath.c_str(), &st) != 0) return CompiledPathState::Missing;
    if (!S_ISDIR(st.st_mode)) return CompiledPathState::Other;
    // The manifest itself must not be a link either: only what a compile step wrote.
    struct stat manifestStat {};
    const fs::path manifest = fs::path(compiledPath) / kManifestFile;
    if (::lstat(manifest.c_str(), &manifestStat) != 0 || !S_ISREG(manifestStat.st_mode))
      return CompiledPathState::Other;
    auto text = readFile(manifest, kManifestLimit, FinalLink::Refuse);
    if (!text || manifestKind(view(*text)) == ManifestKind::Foreign) return CompiledPathState::Other;
    return CompiledPathState::CompiledModel;
  }

  std::shared_ptr<Model> load(const std::string& compiledPath, const std::string& modelPath,
                              const ModelConfiguration&) override {
    const fs::path dir(compiledPath);
    const std::string damaged = "无法加载模型：“" + compiledPath + "”不是完整的编译模型。";
    auto manifestText = readFile(dir / kManifestFile, kManifestLimit);
    if (!manifestText) fail(kLoadFailed, damaged);
    auto manifest = parseManifest(view(*manifestText));
    // A folder another runtime optimised is compiled again for this one.
    if (!manifest || manifest->runtime != runtimeName()) fail(kLoadFailed, damaged);
    auto bytes = readFile(dir / kModelFile);
    if (!bytes || sha256(view(*bytes)) != manifest->modelDigest) fail(kLoadFailed, damaged);
    auto source = fileDigest(modelPath);
    if (!source) fail(kLoadFailed, "无法加载模型：找不到模型文件“" + modelPath + "”。");
    if (*source != manifest->sourceDigest)
      fail(kLoadFailed, "无法加载模型：“" + compiledPath + "”不是由“" + modelPath + "”编译的。");

    std::unique_ptr<onnx::Session> session;
    try {
      // No GPU path here: every compute-unit choice runs on the CPU.
      session = onnx::Session::openBytes(view(*bytes), settingsFor(onnx::Optimization::All));
    } catch (const PlatformError& e) {
      fail(kLoadFailed, "无法加载模型：" + e.info().description);
    }
    const auto& inputs = session->inputs();
    const auto& outputs = session->outputs();
    if (inputs.size() != manifest->inputs.size() || outputs.size() != manifest->outputs.size())
      fail(kLoadFailed, damaged);
    for (std::size_t i = 0; i < inputs.size(); ++i)
      if (inputs[i].name != manifest->inputs[i].name || !inputs[i].type ||
          !admits(inputs[i].shape, manifest->inputs[i].shape))
        fail(kLoadFailed, damaged);
    for (std::size_t i = 0; i < outputs.size(); ++i)
      if (outputs[i].name != manifest->outputs[i].name || outputs[i].type != manifest->outputs[i].type)
        fail(kLoadFailed, damaged);
    return std::make_shared<OnnxModel>(std::move(session), std::move(manifest->inputs));
  }

  // `part` is "FOLDER/FILE": FOLDER one of the data folders read at run time.
  std::string shippedModelPath(const std::string& part) override {
    const auto slash = part.find('/');
    if (slash == std::string::npos) return dataFolder(part).string();
    return (dataFolder(part.substr(0, slash)) / part.substr(slash + 1)).string();
  }

  std::shared_ptr<Model> open(const std::string& modelPath, const ModelConfiguration&) override {
    auto bytes = readFile(modelPath);
    if (!bytes) fail(kLoadFailed, "无法加载模型：找不到模型文件“" + modelPath + "”。");
    std::unique_ptr<onnx::Session> session;
    try {
      // Without the processor-specific layout changes of the highest level: they keep
      // a second, blocked copy of the activations (75 MB more for the cut-out's model,
      // which is what takes a 12-megapixel cut-out past 400 MB) for 5 % of its time.
      session = onnx::Session::openBytes(view(*bytes), settingsFor(onnx::Optimization::Extended));
    } catch (const PlatformError& e) {
      fail(kLoadFailed, "无法加载模型：" + e.info().description);
    }
    std::vector<ManifestTensor> inputs;
    for (const auto& declared : session->inputs()) {
      if (!declared.type) fail(kLoadFailed, "无法加载模型：模型的输入“" + declared.name + "”的数据类型不受支持。");
      inputs.push_back({declared.name, *declared.type, declared.shape});
    }
    for (const auto& declared : session->outputs())
      if (!declared.type) fail(kLoadFailed, "无法加载模型：模型输出“" + declared.name + "”的数据类型不受支持。");
    return std::make_shared<OnnxModel>(std::move(session), std::move(inputs));
  }
};

}  // namespace

std::shared_ptr<ModelRuntime> makeOnnxModelRuntime() { return std::make_shared<OnnxModelRuntime>(); }

}  // namespace clipvane::platform::linux_impl
