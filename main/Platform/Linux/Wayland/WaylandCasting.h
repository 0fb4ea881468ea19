#pragma once
// Screen capture on a Wayland desktop: the compositor's outputs, and the one
// ScreenCast session of the desktop portal that this process keeps (restored from the
// stored token without a dialog, asked for with one only on request), with one
// PipeWire connection per shared output. Shared by the screen-capture object and its
// streams; every method is safe from any thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Linux/Wayland/PipeWireFrames.h"
#include "Platform/Linux/Wayland/PortalGrant.h"
#include "Platform/Linux/Wayland/ScreenCastPortal.h"
#include "Platform/Linux/Wayland/WaylandDesktop.h"
#include "Platform/ScreenCapture.h"

namespace clipvane::platform::linux_impl {

inline constexpr const char* kWaylandErrorDomain = "ClipvaneWayland";
inline constexpr std::int64_t kWaylandNoDisplay = 1;
inline constexpr std::int64_t kWaylandNoFrame = 2;
inline constexpr std::int64_t kWaylandCannotShare = 3;
inline constexpr std::int64_t kWaylandDisplayGone = 4;
inline constexpr std::int64_t kWaylandSharingEnded = 5;

// The frames of one shared output, and the session they belong to.
struct SharedOutput {
  std::shared_ptr<PipeWireFrames> frames;
  std::uint64_t session = 0;  // which session of this process's
};

class WaylandCasting {
 public:
  WaylandCasting();
  ~WaylandCasting();

  // A stored grant, and a portal that answers (a token the desktop no longer knows
  // is forgotten). Never a dialog.
  bool granted();
  // The desktop's dialog; true when the user shared, with the grant stored.
  bool request();

  std::vector<WaylandOutput> outputs();
  // The compositor offers stills of outputs (wlroots): empty when it does not.
  std::optional<Bitmap> still(const std::string& outputName, bool cursor, bool& offered);

  // The frames of the output `display` (a restored session if none runs). Throws
  // PlatformError: the permission error when the grant does not restore without a
  // dialog, the display error when the user did not share that display.
  SharedOutput shared(DisplayId display);
  // Whether `session` ended: the desktop closed it (the user stopped sharing) or it
  // was replaced. Never waits: when another caller holds the session, false.
  bool ended(std::uint64_t session);

 private:
  void endSession();
  ScreenCastPortal* portal();
  WaylandDesktop* desktop();

  std::mutex mutex_;
  PortalGrantStore store_;
  std::unique_ptr<ScreenCastPortal> portal_;
  std::unique_ptr<WaylandDesktop> desktop_;
  struct Source {
    PortalStream stream;
    std::string outputName;  // empty: no output matched
    std::shared_ptr<PipeWireFrames> frames;
  };
  std::vector<Source> sources_;
  std::uint64_t session_ = 0;  // 0: none running
  std::uint64_t sessions_ = 0;
};

std::shared_ptr<CaptureStream> makeWaylandCaptureStream(std::shared_ptr<WaylandCasting> casting,
                                                        const ContentFilter& filter,
                                                        const StreamConfiguration& configuration,
                                                        std::weak_ptr<StreamDelegate> delegate);

}  // namespace clipvane::platform::linux_impl
