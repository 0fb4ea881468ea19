// ONNX Runtime sessions on small models that tests/e2e/onnx_models.py writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Platform/Linux/Models/OnnxSession.h"

namespace fs = std::filesystem;
using namespace clipvane::platform;
using namespace clipvane::platform::linux_impl;

namespace {

// Sessions are run on two small models that a Python script writes once for the suite: one
// enlarges a picture of any size to twice its sides, the other gives half precision output. Most
// inputs come from ramp, where each element holds its own index, so an output value tells which
// input element it came from. Failures are read from the code in the thrown PlatformError. The
// last test needs no model: it narrows the CPU affinity of the running thread, checks the core
// count and puts the mask back.
class OnnxSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("clipvane-onnx-" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    const fs::path script = fs::path(CLIPVANE_TESTS_DIR) / "e2e" / "onnx_models.py";
    // The kind is both the argument that selects the model and the name of its file.
    for (const char* kind : {"free_nearest", "half_output"}) {
      const std::string command = "/usr/bin/python3 '" + script.string() + "' " + kind + " '" +
                                  (*dir_ / (std::string(kind) + ".onnx")).string() + "'";
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  static std::string at(const std::string& name) { return (*dir_ / name).string(); }
  static fs::path* dir_;
};
fs::path* OnnxSessionTest::dir_ = nullptr;

MultiArray ramp(std::vector<std::int64_t> shape) {
  MultiArray a(std::move(shape), ArrayDataType::Float32);
  float* p = static_cast<float*>(a.data());
  // The largest ramp here has 3 * 256 * 256 = 196608 elements, and a float holds whole numbers of
  // that size exactly.
  for (std::size_t i = 0; i < a.byteCount() / 4; ++i) p[i] = static_cast<float>(i);
  return a;
}

TEST_F(OnnxSessionTest, FreeDimensionsTakeAnySizeRunAfterRun) {
  onnx::SessionSettings settings;
  settings.threads = 2;
  auto session = onnx::Session::open(at("free_nearest.onnx"), settings);
  ASSERT_EQ(session->inputs().size(), 1u);
  EXPECT_EQ(session->inputs()[0].name, "input");
  EXPECT_EQ(session->inputs()[0].type, ArrayDataType::Float32);
  // -1 marks a free dimension; the three channels are fixed.
  EXPECT_EQ(session->inputs()[0].shape, (std::vector<std::int64_t>{-1, 3, -1, -1}));
  EXPECT_EQ(session->outputs()[0].shape, (std::vector<std::int64_t>{-1, 3, -1, -1}));

  // One session takes all three shapes in turn, larger and then smaller, so nothing may be kept
  // from the size of the run before.
  for (auto [batch, h, w] : {std::tuple{1, 5, 7}, {2, 32, 3}, {1, 1, 1}}) {
    auto out = session->run({{"input", ramp({batch, 3, h, w})}});
    const MultiArray& o = out.at("output");
    ASSERT_EQ(o.shape(), (std::vector<std::int64_t>{batch, 3, 2 * h, 2 * w}));
    ASSERT_EQ(o.dataType(), ArrayDataType::Float32);
    const float* p = static_cast<const float*>(o.data());
    // Nearest ×2: output (y, x) is input (y / 2, x / 2) of the same plane.
    const std::int64_t lastPlane = batch * 3 - 1;
    const std::int64_t y = 2 * h - 1, x = 2 * w - 1;
    // Checks the very last element. For batch 1 and 5 by 7 that is output index (2 * 10 + 9) * 14
    // + 13 = 419, which must hold input (2 * 5 + 4) * 7 + 6 = 104.
    EXPECT_EQ(p[(lastPlane * 2 * h + y) * 2 * w + x], static_cast<float>((lastPlane * h + y / 2) * w + x / 2));
  }
}

TEST_F(OnnxSessionTest, InputsOfOtherTypesAndStridesAreConverted) {
  auto session = onnx::Session::open(at("free_nearest.onnx"), {});
  // A [1, 3, 2, 2] double array stored transposed (width before height).
  auto storage = std::make_shared<std::vector<std::byte>>(12 * sizeof(double));
  double* d = reinterpret_cast<double*>(storage->data());
  for (int i = 0; i < 12; ++i) d[i] = i;
  // Strides count elements, not bytes: a step down a row is 1 and a step along a column is 2.
  // Reading the storage straight through would swap the values checked below.
  MultiArray transposed({1, 3, 2, 2}, {12, 4, 1, 2}, ArrayDataType::Float64, storage);
  auto out = session->run({{"input", transposed}}).at("output");
  const float* p = static_cast<const float*>(out.data());
  EXPECT_EQ(p[0], 0.0f);
  EXPECT_EQ(p[2], 2.0f);   // row 0, column 1 (output column 2): stored at offset 2
  EXPECT_EQ(p[8], 1.0f);   // row 1, column 0 (output row 2): stored at offset 1
}

TEST_F(OnnxSessionTest, FailuresCarryTheRuntimesCodeAndMessage) {
  auto session = onnx::Session::open(at("free_nearest.onnx"), {});
  auto code = [](auto&& call) -> std::int64_t {
    try {
      call();
    } catch (const PlatformError& e) {
      EXPECT_EQ(e.info().domain, kOnnxErrorDomain);
      EXPECT_FALSE(e.info().description.empty());
      return e.info().code;
    }
    return -1;
  };
  EXPECT_EQ(code([&] { session->run({}); }), onnx::kBadInput);
  EXPECT_EQ(code([&] { session->run({{"input", ramp({1, 3, 4})}}); }), onnx::kBadInput);
  EXPECT_NE(code([&] { session->run({{"input", ramp({1, 4, 4, 4})}}); }), -1);  // fixed channel count

  std::ofstream(at("junk.onnx")) << "not a model";
  EXPECT_EQ(code([&] { onnx::Session::open(at("junk.onnx"), {}); }), onnx::kInvalidProtobuf);
  EXPECT_NE(code([&] { onnx::Session::open(at("missing.onnx"), {}); }), -1);
}

TEST_F(OnnxSessionTest, TheOptimisedGraphIsWrittenAndOpensAgain) {
  const std::string optimised = at("optimised.onnx");
  onnx::SessionSettings settings;
  settings.optimization = onnx::Optimization::Extended;
  settings.optimizedModelPath = optimised;
  // Opening is enough to write the optimised file, so the session itself is dropped at once.
  onnx::Session::open(at("half_output.onnx"), settings);
  ASSERT_TRUE(fs::is_regular_file(optimised));
  std::ifstream in(optimised, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto session = onnx::Session::openBytes(bytes, {});
  auto out = session->run({{"input", ramp({1, 3, 256, 256})}}).at("output");
  EXPECT_EQ(out.dataType(), ArrayDataType::Float16);
  EXPECT_EQ(out.shape(), (std::vector<std::int64_t>{1, 3, 512, 512}));
  // Output column 2 comes from input column 1, whose ramp value is 1, a number that half precision
  // holds exactly.
  EXPECT_EQ(halfToFloat(static_cast<const std::uint16_t*>(out.data())[2]), 1.0f);
}

TEST(OnnxCores, TheAffinityMaskIsCounted) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  // The count must follow the mask of this thread, which can be smaller than the number of cores
  // in the machine.
  EXPECT_EQ(onnx::usableCores(), CPU_COUNT(&set));
  cpu_set_t one;
  CPU_ZERO(&one);
  // Takes the first CPU that is already allowed, because the kernel refuses a mask that has none
  // of the permitted ones.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &one);
      break;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // EXPECT and not ASSERT, so that a wrong count still lets the next line restore the mask for
  // later tests.
  EXPECT_EQ(onnx::usableCores(), 1);
  ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
}

}  // namespace
