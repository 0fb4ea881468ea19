#pragma once
// What the Wayland compositor tells any client about the desktop: its outputs with
// their names and geometry, stills of an output where wlroots offers screencopy, and
// sway's own window list. Every wait is bounded so a frozen compositor never hangs a
// command.
#include <chrono>
#include <cstdint>
#include <memory>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Bitmap.h"
#include "Platform/Geometry.h"

namespace clipvane::platform::linux_impl {

struct WaylandOutput {
  std::string name;                 // wl_output v4 name ("HEADLESS-1", "Meta-0")
  std::string description;          // wl_output v4 description, may be empty
  std::int32_t x = 0, y = 0;        // logical position, global (zxdg_output_v1)
  std::int32_t logicalWidth = 0, logicalHeight = 0;
  std::int32_t pixelWidth = 0, pixelHeight = 0;  // current mode, after the output's transform
};

// A stable 32-bit display id for an output name: the same name gives the same id in every run.
std::uint32_t waylandDisplayId(const std::string& outputName);

// One connection to the compositor ($WAYLAND_DISPLAY); every wait bounded (a frozen compositor never hangs).
class WaylandDesktop {
 public:
  static std::unique_ptr<WaylandDesktop> open();   // nullptr when no compositor answers
  // The same with another bound (2 s above): each call, open() included, returns within it.
  static std::unique_ptr<WaylandDesktop> open(std::chrono::milliseconds bound);
  virtual ~WaylandDesktop() = default;
  // current outputs (hot-plug noticed); the last seen when the compositor does not answer in time, none once broken
  virtual std::vector<WaylandOutput> outputs() = 0;
  virtual bool hasScreencopy() = 0;                  // zwlr_screencopy_manager_v1 offered (wlroots)
  // One still of an output at its pixel size, BGRA (alpha 255); nullopt when the copy failed, the output is gone
  // or the compositor did not answer in time. It is the next frame the compositor draws: up to one refresh later.
  // Stills of the same size reuse one shared-memory buffer; where its bytes are the picture as they stand, the
  // picture borrows them (its fourth bytes marked as padding) and the next still gets another while it lives.
  virtual std::optional<Bitmap> screencopy(const std::string& outputName, bool withCursor) = 0;
  virtual bool broken() = 0;                         // the connection is lost
};
// Not safe to share between threads: one serial queue owns a desktop.

// sway's IPC ($SWAYSOCK, i3-ipc GET_TREE): visible windows front to back (floating above tiled; the focused
// workspace of each output), with owner pid and the window's global logical rectangle (title bar included).
// nullopt when not on sway, or when sway does not answer within the bound (2 s unless given).
struct SwayWindow {
  std::int64_t id = 0;
  std::int32_t pid = 0;
  Rect bounds;
  std::string appId;
};
std::optional<std::vector<SwayWindow>> swayWindows();
std::optional<std::vector<SwayWindow>> swayWindows(std::chrono::milliseconds bound);

// The same over one connection kept between calls: a connection and sway's setting it
// up cost as much as the list of a few windows. A connection sway closed is made again
// within the same call; one that timed out is not used again. Callable from any queue:
// a call takes the kept connection or, while another call holds it, makes its own, so
// no call waits for another's round trip.
class SwayIpc {
 public:
  SwayIpc();
  explicit SwayIpc(std::chrono::milliseconds bound);
  ~SwayIpc();
  SwayIpc(const SwayIpc&) = delete;
  SwayIpc& operator=(const SwayIpc&) = delete;
  std::optional<std::vector<SwayWindow>> windows();

 private:
  struct Connection;
  void keep(std::unique_ptr<Connection> connection);
  const std::chrono::milliseconds bound_;
  std::atomic<Connection*> kept_{nullptr};
};

}  // namespace clipvane::platform::linux_impl
