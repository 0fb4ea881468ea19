// The addon's functions as a host script may call them: any number of arguments,
// strings or other values, for "configure", "poll", "releaseDrop", "close" and the
// synchronous checks of "prepare". Every call answers with a text or a thrown message,
// and the event list of "poll" is always JSON.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "FuzzInput.h"
#include "fakes/FakeStack.h"
#include "fakes/VirtualDispatcher.h"
#include "stack/Import/Prepare.h"
#include "stack/Module/StackModule.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace clipvane;
  static auto dispatcher = std::make_shared<fakes::VirtualDispatcher>(1000);
  stack::StackPlatform platform;
  platform.dispatcher = dispatcher;
  platform.desktop = std::make_shared<fakes::FakeStackDesktop>();
  platform.files = std::make_shared<fakes::FakeStackFiles>();
  stack::StackModule module(platform);
  // Calls are separated by 0xFE bytes; in a call, the first byte names the function and
  // arguments are separated by 0xFF bytes; an argument starting with 0x01 is no string.
  for (const std::string& call : fuzz::pieces(fuzz::text(data, size), '\xfe')) {
    if (call.empty()) continue;
    fakes::FakeArgs args;
    for (const std::string& piece : fuzz::pieces(call.substr(1), '\xff')) {
      if (!piece.empty() && piece[0] == '\x01') args.values.push_back(fakes::FakeScriptValue::notAString());
      else args.values.push_back(fakes::FakeScriptValue::string(piece));
    }
    stack::ScriptResult result;
    switch (static_cast<unsigned char>(call[0]) % 5) {
      case 0: result = module.configure(args.args()); break;
      case 1: result = module.poll(args.args()); break;
      case 2: result = module.releaseDrop(args.args()); break;
      case 3: result = module.closeDrop(args.args()); break;
      case 4: (void)stack::prepareJobFromArguments(args.args()); continue;
    }
    if (result.text.empty()) std::abort();
    if (!result.thrown && static_cast<unsigned char>(call[0]) % 5 == 1 &&
        !nlohmann::json::parse(result.text, nullptr, false).is_array())
      std::abort();
  }
  return 0;
}
