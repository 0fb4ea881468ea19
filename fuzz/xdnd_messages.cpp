// What another X client controls in the addon's XDND exchange: the five longs of a
// client message to the drop panel, a source's type list, the name it proposes for a
// promised file, its answer to the X Direct Save conversion, and the file URI a
// target writes into the drag source's XdndDirectSave0 property. Pieces are
// separated by 0xFF bytes; the first 20 bytes are the message's longs.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FuzzInput.h"
#include "stack/Platform/Linux/Drag/FileUri.h"
#include "stack/Platform/Linux/Drag/XdndMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace clipvane::stack::linux_impl;
  std::uint32_t longs[5] = {};
  std::memcpy(longs, data, std::min<std::size_t>(size, sizeof longs));
  const XdndEnterTypes entered = xdndEnterTypes(longs);
  if (entered.listOnSourceWindow && !entered.atoms.empty()) std::abort();
  for (std::uint32_t atom : entered.atoms)
    if (atom == 0) std::abort();
  const double scale = 1 + (size > 20 ? data[20] % 4 : 0);
  const auto [x, y] = xdndPosition(longs, scale);
  if (!(x >= 0 && y >= 0 && x <= 65535 && y <= 65535)) std::abort();

  const std::string rest = size > 21 ? clipvane::fuzz::text(data + 21, size - 21) : std::string();
  const std::vector<std::string> parts = clipvane::fuzz::pieces(rest, '\xff');
  auto part = [&parts](std::size_t i) { return i < parts.size() ? parts[i] : std::string(); };

  const std::string list = part(0);
  const std::vector<std::uint32_t> atoms =
      atomList(reinterpret_cast<const std::uint8_t*>(list.data()), list.size());
  if (atoms.size() != list.size() / 4) std::abort();
  const std::vector<std::string> names = knownTypeNames(atoms, {{1, "public.file-url"}, {2, "public.png"}, {2, "x"}});
  if (names.size() > 2 * atoms.size()) std::abort();

  const std::string name = part(1);
  if (plainFileName(name) && (name.find('/') != std::string::npos || name == ".." || name.empty())) std::abort();
  const std::string answer = part(2);
  const char code = directSaveAnswer(std::vector<std::uint8_t>(answer.begin(), answer.end()));
  if (code != 0 && answer.size() != 1) std::abort();

  // A path read from a URI names the same path once written as a URI again.
  if (const auto path = localPathOfFileUri(part(3))) {
    if (path->empty() || (*path)[0] != '/' || path->find('\0') != std::string::npos) std::abort();
    if (localPathOfFileUri(fileUri(*path)) != path) std::abort();
  }
  return 0;
}
