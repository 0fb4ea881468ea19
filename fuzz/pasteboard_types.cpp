// A drop on the panel as a hostile source makes it: any list of types (atoms of an
// XdndTypeList, mapped as the panel maps the ones it knows), then whatever bytes the
// source hands over for the type the module reads, and a promised file at any path.
// Every drop is answered once, and the events stay JSON. Pieces are separated by
// 0xFF bytes: the atom list, the data, the delivered path.
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "FuzzInput.h"
#include "fakes/FakeStack.h"
#include "fakes/VirtualDispatcher.h"
#include "stack/Module/StackModule.h"
#include "stack/Panel/DropPanel.h"
#include "stack/Platform/Linux/Drag/XdndMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace clipvane;
  const std::vector<std::string> parts = fuzz::pieces(fuzz::text(data, size), '\xff');
  auto part = [&parts](std::size_t i) { return i < parts.size() ? parts[i] : std::string(); };

  auto dispatcher = std::make_shared<fakes::VirtualDispatcher>(1000);
  stack::StackPlatform platform;
  platform.dispatcher = dispatcher;
  platform.mainQueue = dispatcher->makeQueue("main");
  auto desktop = std::make_shared<fakes::FakeStackDesktop>();
  desktop->screenList = {{0, 0, 1200, 1000}};
  platform.desktop = desktop;
  auto files = std::make_shared<fakes::FakeStackFiles>();
  platform.files = files;
  stack::StackModule module(platform);
  if (module.configure(fakes::strings({R"({"enabled":true,"available":3})"}).args()).thrown) std::abort();
  module.state().panelShownForCount = desktop->changeCount;

  // The atoms the panel knows, as it numbers them here: 1 to 9 in the order of dropTypes.
  std::vector<std::pair<std::uint32_t, std::string>> known;
  for (const std::string& type : stack::dropTypes()) known.emplace_back(known.size() + 1, type);
  const std::string list = part(0);
  const std::vector<std::string> types = stack::linux_impl::knownTypeNames(
      stack::linux_impl::atomList(reinterpret_cast<const std::uint8_t*>(list.data()), list.size()), known);
  (void)module.dropHandler().acceptsDrag(types);

  auto drag = std::make_shared<fakes::FakeDragInfo>();
  drag->offered = types;
  drag->at = {1100, 40};
  int answers = 0;
  module.dropHandler().performDrop(drag, [&answers](bool) { ++answers; });
  const std::string bytes = part(1);
  // The source answers every read, the first with the data, later ones with nothing.
  for (std::size_t i = 0; i < drag->reads.size(); ++i) {
    auto done = std::move(drag->reads[i].done);
    done({std::nullopt, i == 0 ? std::vector<std::uint8_t>(bytes.begin(), bytes.end()) : std::vector<std::uint8_t>()});
  }
  if (drag->promise) {
    const std::string path = drag->promiseDirectory + "/" + part(2);
    files->addFile(path, bytes);
    drag->promise({std::nullopt, path});
  }
  dispatcher->advance(61);
  if (answers > 1) std::abort();
  const stack::ScriptResult polled = module.poll({});
  if (polled.thrown || !nlohmann::json::parse(polled.text, nullptr, false).is_array()) std::abort();
  module.closeDrop({});
  return 0;
}
