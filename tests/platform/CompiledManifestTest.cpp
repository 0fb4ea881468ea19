// What counts as a compiled model's manifest: the one rule that decides whether a
// folder may be replaced.
#include <gtest/gtest.h>

#include "Platform/Linux/Models/CompiledManifest.h"

using namespace clipvane::platform;
using namespace clipvane::platform::linux_impl;

namespace {

// A digest of the accepted form, 64 lower-case hexadecimal digits.
const std::string kDigest(64, 'a');

// The values differ on purpose: the second digest uses b, and 512 and Float64 belong to the output
// alone, so a text replacement in the tests below hits the intended field.
CompiledManifest sample() {
  return {"onnxruntime 1.29.0", kDigest, std::string(64, 'b'),
          {{"input", ArrayDataType::Float32, {1, 3, 256, 256}}},
          {{"output", ArrayDataType::Float64, {1, 3, 512, 512}}}};
}

TEST(CompiledManifest, WrittenManifestsReadBackFieldForField) {
  const std::string text = manifestText(sample());
  EXPECT_EQ(manifestKind(text), ManifestKind::Current);
  auto read = parseManifest(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->runtime, "onnxruntime 1.29.0");
  EXPECT_EQ(read->sourceDigest, kDigest);
  EXPECT_EQ(read->outputs.at(0).type, ArrayDataType::Float64);
  EXPECT_EQ(read->inputs.at(0).shape, (std::vector<std::int64_t>{1, 3, 256, 256}));
}

TEST(CompiledManifest, OnlyOurMarkerOrTheEarliestLayoutIsOurs) {
  // The earliest layout has no format marker, so it is known by version 1 together with a
  // full-length digest. The cases below change one of these at a time, to "abc" or to version 2,
  // and the text is no longer ours.
  const std::string v1 = R"({"formatVersion":1,"sourceDigest":")" + kDigest + R"(","inputs":[],"outputs":[]})";
  const std::pair<std::string, ManifestKind> cases[] = {
      // Ours, but not loadable: rebuilt.
      {R"({"format":"clipvane-compiled-model"})", ManifestKind::Ours},
      {R"({"format":"clipvane-compiled-model","formatVersion":3})", ManifestKind::Ours},
      {v1, ManifestKind::Ours},
      // Anything else: left alone.
      {R"({"formatVersion":1,"sourceDigest":"abc","inputs":[],"outputs":[]})", ManifestKind::Foreign},
      {R"({"formatVersion":2,"sourceDigest":")" + kDigest + R"(","inputs":[],"outputs":[]})", ManifestKind::Foreign},
      {R"({"format":"something-else","formatVersion":2})", ManifestKind::Foreign},
      {R"({"name":"my web app","version":"1.0.0"})", ManifestKind::Foreign},
      {R"(["clipvane-compiled-model"])", ManifestKind::Foreign},
      {"", ManifestKind::Foreign},
      {"{\"format\":\"clipvane-compiled-model\"", ManifestKind::Foreign},
      {"\xff\xfe{}", ManifestKind::Foreign},
      {R"({"format":"clipvane-compiled-model")" + std::string(kManifestLimit, ' ') + "}", ManifestKind::Foreign},
  };
  // The message is cut to 80 characters because the case padded past kManifestLimit would flood
  // the output. That case has a valid marker and is refused for its length.
  for (const auto& [text, kind] : cases) EXPECT_EQ(manifestKind(text), kind) << text.substr(0, 80);
}

TEST(CompiledManifest, EveryFieldIsChecked) {
  const std::string good = manifestText(sample());
  // Changes the first match in a good manifest, so each case has a single defect. The expectation
  // catches a pattern that no longer matches what manifestText writes, spacing included.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // For the shape, the first 512 is replaced, giving for example 1, 3, -512, 512. Zero, negative
  // and fractional sizes are all refused, as are an upper-case digit and a digest of 63 digits.
  for (const auto& text : {with("\"formatVersion\": 2", "\"formatVersion\": 1"),
                           with("\"float64\"", "\"int8\""),
                           with("512", "0"),
                           with("512", "-512"),
                           with("512", "5.5"),
                           with(std::string(64, 'b'), "B" + std::string(63, 'b')),
                           with(std::string(64, 'b'), std::string(63, 'b')),
                           with("\"runtime\": \"onnxruntime 1.29.0\"", "\"runtime\": 1"),
                           with("\"name\": \"input\"", "\"name\": 7")}) {
    EXPECT_FALSE(parseManifest(text)) << text;
    // The marker is still intact, so a manifest that cannot be loaded still counts as ours and its
    // folder may be rebuilt.
    EXPECT_EQ(manifestKind(text), ManifestKind::Ours) << text;
  }
}

}  // namespace
