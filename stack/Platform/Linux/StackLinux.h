#pragma once
// The Linux implementation of the addon's platform: the X11 desktop on the addon's
// own connection, files through POSIX, and the host's main thread on its libuv loop.
#include <cstdint>
#include <memory>

#include "stack/Platform/StackDesktop.h"
#include "stack/Platform/StackFiles.h"

namespace clipvane::stack::linux_impl {

std::shared_ptr<StackFiles> makePosixFiles();

// The desktop on the addon's own X connection. Everything here runs on the main
// thread; the connection's descriptor is watched from the host's event loop, which
// calls processEvents whenever it becomes readable.
class StackX11Desktop final : public StackDesktop {
 public:
  // Connects to `display` (the environment's DISPLAY when null). Null when no X
  // server can be reached: then drops simply never happen.
  static std::shared_ptr<StackX11Desktop> open(const char* display = nullptr);
  ~StackX11Desktop() override;
  StackX11Desktop(const StackX11Desktop&) = delete;
  StackX11Desktop& operator=(const StackX11Desktop&) = delete;

  int fileDescriptor() const;
  // Handles every event that has arrived. False once the connection is broken;
  // from then on the desktop answers as an absent one would.
  bool processEvents();
  bool connected() const;

  std::int64_t dragPasteboardChangeCount() override;
  bool primaryButtonDown() override;

 private:
  struct Connection;
  explicit StackX11Desktop(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> x_;
};

// A desktop that is not there: the button is never down, the pasteboard never moves.
class AbsentDesktop final : public StackDesktop {
 public:
  std::int64_t dragPasteboardChangeCount() override { return 0; }
  bool primaryButtonDown() override { return false; }
};

}  // namespace clipvane::stack::linux_impl
