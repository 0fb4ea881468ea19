#pragma once
// The Linux implementation of the addon's platform: the X11 desktop on the addon's
// own connection, files through POSIX, and the host's main thread on its libuv loop.
#include <cstdint>
#include <memory>

#include "stack/Platform/Linux/X11/StackXConnection.h"
#include "stack/Platform/StackDesktop.h"
#include "stack/Platform/StackFiles.h"

namespace clipvane::stack::linux_impl {

std::shared_ptr<StackFiles> makePosixFiles();

// The desktop on the addon's own X connection. Everything here runs on the main
// thread, where the connection's events are processed.
class StackX11Desktop final : public StackDesktop {
 public:
  // Listens on `x` for the owners of the drag selection.
  explicit StackX11Desktop(std::shared_ptr<StackXConnection> x);
  ~StackX11Desktop() override;
  StackX11Desktop(const StackX11Desktop&) = delete;
  StackX11Desktop& operator=(const StackX11Desktop&) = delete;

  const std::shared_ptr<StackXConnection>& connection() const { return x_; }

  std::int64_t dragPasteboardChangeCount() override;
  bool primaryButtonDown() override;

 private:
  std::shared_ptr<StackXConnection> x_;
  std::uint64_t listener_ = 0;
  std::int64_t ownerChanges_ = 0;
};

// A desktop that is not there: the button is never down, the pasteboard never moves.
class AbsentDesktop final : public StackDesktop {
 public:
  std::int64_t dragPasteboardChangeCount() override { return 0; }
  bool primaryButtonDown() override { return false; }
};

}  // namespace clipvane::stack::linux_impl
