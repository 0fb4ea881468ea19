/*
 * Turns a compiled model's manifest into JSON text and back, and sorts unknown text into current,
 * ours or foreign. Both readers go through parse, which yields a non-object for oversized or
 * malformed text, so one is_object test covers both failures. manifestKind leans on parseManifest
 * for the strict check, then falls back to looser marks of origin. parseManifest accepts a
 * manifest only whole: one bad field or tensor entry rejects it.
 */
#include "Platform/Linux/Models/CompiledManifest.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace clipvane::platform::linux_impl {
namespace {

using nlohmann::json;

// Inverts typeName by trying each type, so a new element type must be added to this list as well
// as to that switch.
std::optional<ArrayDataType> typeFromName(const std::string& name) {
  for (auto t : {ArrayDataType::Float16, ArrayDataType::Float32, ArrayDataType::Float64})
    if (name == typeName(t)) return t;
  return std::nullopt;
}

// The loader compares digests as plain strings, so only the form it computes passes: 64
// characters, with upper-case hex refused.
bool isDigest(const json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The pointer borrows from `object`, which must outlive it; null means the key is absent.
const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Takes the result of member directly, so a missing list (null) fails like an empty or mistyped
// one.
std::optional<std::vector<ManifestTensor>> tensors(const json* list) {
  if (!list || !list->is_array() || list->empty()) return std::nullopt;
  std::vector<ManifestTensor> entries;
  for (const auto& item : *list) {
    if (!item.is_object()) return std::nullopt;
    const json* name = member(item, "name");
    const json* type = member(item, "dataType");
    const json* shape = member(item, "shape");
    if (!name || !name->is_string() || !type || !type->is_string() || !shape || !shape->is_array())
      return std::nullopt;
    auto parsed = typeFromName(type->get<std::string>());
    if (!parsed) return std::nullopt;
    ManifestTensor entry{name->get<std::string>(), *parsed, {}};
    for (const auto& d : *shape) {
      // The integer test comes first, so get never meets a string or a fraction: [1, 3, 224]
      // passes, [1, 0] and [1, 2.5] do not. An empty shape is accepted as rank zero.
      if (!d.is_number_integer() || d.get<std::int64_t>() < 1) return std::nullopt;
      entry.shape.push_back(d.get<std::int64_t>());
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

json tensorsJson(const std::vector<ManifestTensor>& entries) {
  json list = json::array();
  // Each inner pair starts with a string, so the library builds an object from the braces, not
  // nested arrays.
  for (const auto& e : entries) list.push_back({{"name", e.name}, {"dataType", typeName(e.type)}, {"shape", e.shape}});
  return list;
}

json parse(std::string_view text) {
  if (text.size() > kManifestLimit) return json();
  // With exceptions off, bad syntax gives a discarded value, which is not an object.
  return json::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace

const char* typeName(ArrayDataType type) {
  switch (type) {
    case ArrayDataType::Float16: return "float16";
    case ArrayDataType::Float32: return "float32";
    case ArrayDataType::Float64: return "float64";
  }
  return "float32";
}

ManifestKind manifestKind(std::string_view text) {
  const json manifest = parse(text);
  if (!manifest.is_object()) return ManifestKind::Foreign;
  const json* format = member(manifest, "format");
  // Once the marker matches, the answer is never Foreign: a marked manifest with formatVersion 3
  // fails parseManifest and counts as Ours.
  if (format && format->is_string() && format->get<std::string>() == kCompiledFormat)
    return parseManifest(text) ? ManifestKind::Current : ManifestKind::Ours;
  const json* version = member(manifest, "formatVersion");
  const json* digest = member(manifest, "sourceDigest");
  const json* inputs = member(manifest, "inputs");
  const json* outputs = member(manifest, "outputs");
  // Requires the marker to be absent, so a manifest naming some other format stays Foreign even if
  // its remaining fields fit.
  if (!format && version && version->is_number_integer() && version->get<std::int64_t>() == 1 && digest &&
      isDigest(*digest) && inputs && inputs->is_array() && outputs && outputs->is_array())
    return ManifestKind::Ours;
  return ManifestKind::Foreign;
}

std::optional<CompiledManifest> parseManifest(std::string_view text) {
  const json manifest = parse(text);
  if (!manifest.is_object()) return std::nullopt;
  const json* format = member(manifest, "format");
  const json* version = member(manifest, "formatVersion");
  const json* runtime = member(manifest, "runtime");
  const json* source = member(manifest, "sourceDigest");
  const json* model = member(manifest, "modelDigest");
  // Each type test precedes its get, since get throws on a mismatched type. The runtime may be any
  // string here; the loader compares it with its own.
  if (!format || !format->is_string() || format->get<std::string>() != kCompiledFormat || !version ||
      !version->is_number_integer() || version->get<std::int64_t>() != kCompiledFormatVersion || !runtime ||
      !runtime->is_string() || !source || !isDigest(*source) || !model || !isDigest(*model))
    return std::nullopt;
  auto inputs = tensors(member(manifest, "inputs"));
  auto outputs = tensors(member(manifest, "outputs"));
  if (!inputs || !outputs) return std::nullopt;
  return CompiledManifest{runtime->get<std::string>(), source->get<std::string>(), model->get<std::string>(),
                          std::move(*inputs), std::move(*outputs)};
}

std::string manifestText(const CompiledManifest& m) {
  const json manifest = {{"format", kCompiledFormat},         {"formatVersion", kCompiledFormatVersion},
                         {"runtime", m.runtime},              {"sourceDigest", m.sourceDigest},
                         {"modelDigest", m.modelDigest},      {"inputs", tensorsJson(m.inputs)},
                         {"outputs", tensorsJson(m.outputs)}};
  return manifest.dump(2) + "\n";
}

}  // namespace clipvane::platform::linux_impl
