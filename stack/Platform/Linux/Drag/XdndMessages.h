#pragma once
// What the addon reads out of the bytes another X client controls: the data of the
// XDND client messages sent to the drop panel, the atom list of a source's
// XdndTypeList, the X Direct Save property a target or source writes and the
// answer of its conversion. Kept apart from the X calls so that a fuzzer feeds them
// anything.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace clipvane::stack::linux_impl {

// XdndEnter: the types it names (atoms that are not None), or that the full list is
// on the source window (bit 0 of its second long).
struct XdndEnterTypes {
  bool listOnSourceWindow = false;
  std::vector<std::uint32_t> atoms;
};
XdndEnterTypes xdndEnterTypes(const std::uint32_t data[5]);

// XdndPosition's root position (x in the high half of the third long), in points.
std::pair<double, double> xdndPosition(const std::uint32_t data[5], double scale);

// The atoms of an XdndTypeList or TARGETS value of `bytes` bytes (format 32): whole
// atoms only.
std::vector<std::uint32_t> atomList(const std::uint8_t* bytes, std::size_t length);

// The names of the atoms the module knows, in the atoms' order; others are left out.
std::vector<std::string> knownTypeNames(const std::vector<std::uint32_t>& atoms,
                                        const std::vector<std::pair<std::uint32_t, std::string>>& known);

// A name a source proposes for its file must stay a plain name inside the drop's
// folder.
bool plainFileName(const std::string& name);

// The source's answer to the XdndDirectSave0 conversion: 'S' (saved), 'F' (the target
// should write the data itself), 'E' (failed), or 0 for anything else.
char directSaveAnswer(const std::vector<std::uint8_t>& bytes);

}  // namespace clipvane::stack::linux_impl
