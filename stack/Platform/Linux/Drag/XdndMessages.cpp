#include "stack/Platform/Linux/Drag/XdndMessages.h"

#include <cstring>

namespace clipvane::stack::linux_impl {

XdndEnterTypes xdndEnterTypes(const std::uint32_t data[5]) {
  XdndEnterTypes types;
  types.listOnSourceWindow = (data[1] & 1) != 0;
  if (types.listOnSourceWindow) return types;
  for (int i = 2; i <= 4; ++i) {
    if (data[i]) types.atoms.push_back(data[i]);
  }
  return types;
}

std::pair<double, double> xdndPosition(const std::uint32_t data[5], double scale) {
  return {static_cast<double>(data[2] >> 16) / scale, static_cast<double>(data[2] & 0xffff) / scale};
}

std::vector<std::uint32_t> atomList(const std::uint8_t* bytes, std::size_t length) {
  std::vector<std::uint32_t> atoms(length / 4);
  if (!atoms.empty()) std::memcpy(atoms.data(), bytes, atoms.size() * 4);
  return atoms;
}

std::vector<std::string> knownTypeNames(const std::vector<std::uint32_t>& atoms,
                                        const std::vector<std::pair<std::uint32_t, std::string>>& known) {
  std::vector<std::string> names;
  for (std::uint32_t atom : atoms) {
    for (const auto& [id, name] : known) {
      if (id == atom) names.push_back(name);
    }
  }
  return names;
}

bool plainFileName(const std::string& name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

char directSaveAnswer(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() != 1) return 0;
  const char code = static_cast<char>(bytes[0]);
  return code == 'S' || code == 'F' || code == 'E' ? code : 0;
}

}  // namespace clipvane::stack::linux_impl
