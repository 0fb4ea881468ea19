// The addon's functions as a host script may call them: any number of arguments,
// strings, Buffers or other values, for "configure", "poll", "drag", "releaseDrop",
// "close" and the synchronous checks of "prepare". Every call answers with a text or a thrown message,
// and the event list of "poll" is always JSON.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "FuzzInput.h"
#include "fakes/FakeImageIO.h"
#include "fakes/FakeStack.h"
#include "fakes/VirtualDispatcher.h"
#include "stack/Import/Prepare.h"
#include "stack/Module/StackModule.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace clipvane;
  auto dispatcher = std::make_shared<fakes::VirtualDispatcher>(1000);
  stack::StackPlatform platform;
  platform.dispatcher = dispatcher;
  platform.mainQueue = dispatcher->makeQueue("main");
  auto desktop = std::make_shared<fakes::FakeStackDesktop>();
  desktop->buttonDown = true;  // so that "drag" gets past the button check
  platform.desktop = desktop;
  auto dragging = std::make_shared<fakes::FakeStackDragging>();
  dragging->windows.insert(1);
  platform.dragging = dragging;
  auto files = std::make_shared<fakes::FakeStackFiles>();
  files->addFile("/p.png", "picture");
  platform.files = files;
  auto images = std::make_shared<fakes::FakeImageIO>();
  images->add("p", fakes::FakePicture::solid(40, 20));  // a thumbnail whose bytes are "p"
  platform.images = images;
  stack::StackModule module(platform);
  // Calls are separated by 0xFE bytes; in a call, the first byte names the function and
  // arguments are separated by 0xFF bytes; an argument starting with 0x01 is no string,
  // 0x02 a Buffer of the bytes after it, 0x03 the handle of the host's window.
  for (const std::string& call : fuzz::pieces(fuzz::text(data, size), '\xfe')) {
    if (call.empty()) continue;
    fakes::FakeArgs args;
    for (const std::string& piece : fuzz::pieces(call.substr(1), '\xff')) {
      if (!piece.empty() && piece[0] == '\x01') args.values.push_back(fakes::FakeScriptValue::notAString());
      else if (!piece.empty() && piece[0] == '\x02')
        args.values.push_back(fakes::FakeScriptValue::buffer(std::vector<std::uint8_t>(piece.begin() + 1, piece.end())));
      else if (!piece.empty() && piece[0] == '\x03') args.values.push_back(fakes::FakeScriptValue::window(1));
      else args.values.push_back(fakes::FakeScriptValue::string(piece));
    }
    stack::ScriptResult result;
    const unsigned function = static_cast<unsigned char>(call[0]) % 6;
    switch (function) {
      case 0: result = module.configure(args.args()); break;
      case 1: result = module.poll(args.args()); break;
      case 2: result = module.releaseDrop(args.args()); break;
      case 3: result = module.closeDrop(args.args()); break;
      case 4: (void)stack::prepareJobFromArguments(args.args()); continue;
      case 5: result = module.drag(args.args()); break;
    }
    if (result.text.empty()) std::abort();
    if (!result.thrown && function == 1 &&
        !nlohmann::json::parse(result.text, nullptr, false).is_array())
      std::abort();
  }
  return 0;
}
