#pragma once
// The Linux implementation of the addon's platform: the X11 desktop on the addon's
// own connection, files through POSIX, and the host's main thread on its libuv loop.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "stack/Platform/Linux/X11/StackXConnection.h"
#include "stack/Platform/Linux/X11/StackXwaylandCorners.h"
#include "stack/Platform/StackDesktop.h"
#include "stack/Platform/StackFiles.h"

namespace clipvane::stack::linux_impl {

std::shared_ptr<StackFiles> makePosixFiles();

// The desktop on the addon's own X connection. Everything here runs on the main
// thread, where the connection's events are processed.
class StackX11Desktop final : public StackDesktop {
 public:
  // Listens on `x` for the owners of the drag selection. Throws
  // platform::PlatformError when the server cannot report them.
  explicit StackX11Desktop(std::shared_ptr<StackXConnection> x);
  ~StackX11Desktop() override;
  StackX11Desktop(const StackX11Desktop&) = delete;
  StackX11Desktop& operator=(const StackX11Desktop&) = delete;

  const std::shared_ptr<StackXConnection>& connection() const { return x_; }

  std::int64_t dragPasteboardChangeCount() override;
  std::vector<std::string> dragPasteboardTypes() override;
  bool primaryButtonDown() override;
  StackPoint pointerLocation() override;
  std::optional<StackPoint> cornerDragLocation() override;
  std::vector<StackRect> screens() override;
  std::shared_ptr<StackPanel> makePanel(StackDropHandler& handler) override;

  // Points per pixel are 1 / scale: Xft.dpi / 96, 1 without it.
  double scale() const { return scale_; }

 private:
  void ownerChanged(xcb_window_t owner);
  void addTypes(std::uint64_t generation, const xcb_atom_t* atoms, std::size_t count);
  void refreshScreens();

  std::shared_ptr<StackXConnection> x_;
  std::uint64_t listener_ = 0;
  std::int64_t ownerChanges_ = 0;
  double scale_ = 1;
  // The drop types as atoms, and the types of the current drag's owner.
  std::vector<std::pair<xcb_atom_t, std::string>> knownTypes_;
  std::uint64_t typesGeneration_ = 0;
  std::vector<std::string> types_;
  std::uint64_t targetsConversion_ = 0;
  StackPoint pointer_;
  std::vector<StackRect> screens_;
  bool screensPending_ = false;
  // In a Wayland session: the windows that see native drags come into a corner.
  std::unique_ptr<StackXwaylandCorners> corners_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A desktop that is not there: the button is never down, the pasteboard never moves.
class AbsentDesktop final : public StackDesktop {
 public:
  std::int64_t dragPasteboardChangeCount() override { return 0; }
  bool primaryButtonDown() override { return false; }
};

}  // namespace clipvane::stack::linux_impl
