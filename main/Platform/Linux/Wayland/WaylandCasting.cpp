#include "Platform/Linux/Wayland/WaylandCasting.h"

#include <algorithm>

namespace clipvane::platform::linux_impl {
namespace {

// A restored session starts in a few hundredths of a second; one that has not after
// this long shows the desktop's dialog, which the host did not ask for.
constexpr double kRestoreSeconds = 2.5;
// The user answering the dialog.
constexpr double kDialogSeconds = 120;

constexpr const char* kPermissionMessage = "请允许「Clipvane」捕捉屏幕，并在授权后重新打开应用。";
constexpr const char* kDisplayGoneMessage = "所选显示器已断开，请重新选择屏幕。";
constexpr const char* kCannotShareMessage = "桌面没有开始屏幕共享，无法捕捉屏幕。";
constexpr const char* kNoCompositorMessage = "无法连接 Wayland 显示服务器。";

PlatformError permissionError() {
  return PlatformError(kStreamErrorDomain, kStreamErrorUserDeclined, kPermissionMessage);
}

}  // namespace

WaylandCasting::WaylandCasting() : store_(PortalGrantStore::forUser()) {}

WaylandCasting::~WaylandCasting() {
  std::lock_guard<std::mutex> lock(mutex_);
  endSession();
}

ScreenCastPortal* WaylandCasting::portal() {
  if (!portal_) portal_ = ScreenCastPortal::connect();
  return portal_.get();
}

WaylandDesktop* WaylandCasting::desktop() {
  if (!desktop_ || desktop_->broken()) desktop_ = WaylandDesktop::open();
  return desktop_.get();
}

void WaylandCasting::endSession() {
  sources_.clear();  // the PipeWire connections first, then the session they show
  if (portal_) portal_->close();
  session_ = 0;
}

bool WaylandCasting::granted() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto grant = store_.load();
  if (!grant) return false;
  ScreenCastPortal* p = portal();
  if (!p || !p->present()) return false;
  if (grant->marker || (session_ && !p->closedByDesktop())) return true;
  // A token whose restore data the desktop dropped would bring the dialog back.
  if (p->tokenKnown(grant->restoreToken) == false) {
    store_.clear();
    return false;
  }
  return true;
}

bool WaylandCasting::request() {
  std::lock_guard<std::mutex> lock(mutex_);
  endSession();
  ScreenCastPortal* p = portal();
  if (!p || !p->present()) return false;
  ScreenCastPortal::Started started;
  if (p->start(std::nullopt, kDialogSeconds, started) != ScreenCastPortal::Outcome::Started) return false;
  // A desktop that hands out no token asks nobody: that the share started is the grant.
  const bool saved = store_.save(started.restoreToken.empty() ? PortalGrant{{}, true}
                                                              : PortalGrant{started.restoreToken, false});
  // The session is not kept: the token restores it when a capture needs it.
  p->close();
  return saved;
}

std::vector<WaylandOutput> WaylandCasting::outputs() {
  std::lock_guard<std::mutex> lock(mutex_);
  WaylandDesktop* d = desktop();
  if (!d) throw PlatformError(kWaylandErrorDomain, kWaylandNoDisplay, kNoCompositorMessage);
  return d->outputs();
}

std::optional<Bitmap> WaylandCasting::still(const std::string& outputName, bool cursor, bool& offered) {
  std::lock_guard<std::mutex> lock(mutex_);
  WaylandDesktop* d = desktop();
  offered = d && d->hasScreencopy();
  if (!offered) return std::nullopt;
  return d->screencopy(outputName, cursor);
}

SharedOutput WaylandCasting::shared(DisplayId display) {
  std::lock_guard<std::mutex> lock(mutex_);
  ScreenCastPortal* p = portal();
  if (!p) throw permissionError();
  const auto failed = [](const Source& s) { return s.frames && s.frames->failed(); };
  if (session_ && (p->closedByDesktop() || std::any_of(sources_.begin(), sources_.end(), failed)))
    endSession();
  if (!session_) {
    auto grant = store_.load();
    if (!grant) throw permissionError();
    std::optional<std::string> token;
    if (!grant->marker) token = grant->restoreToken;
    ScreenCastPortal::Started started;
    // A token whose restore data the desktop dropped would bring the dialog back: the
    // store is asked about it while the session is created, before anything could
    // show a dialog.
    auto outcome = p->start(token, kRestoreSeconds, started, true);
    if (outcome == ScreenCastPortal::Outcome::Failed)
      throw PlatformError(kWaylandErrorDomain, kWaylandCannotShare, kCannotShareMessage);
    if (outcome != ScreenCastPortal::Outcome::Started) {
      // The store forgot the token, or the dialog came up (now taken down with the
      // session) or was refused: what is stored no longer restores a share.
      store_.clear();
      throw permissionError();
    }
    // Tokens are single-use: the next one is stored at once.
    if (!started.restoreToken.empty())
      store_.save(PortalGrant{started.restoreToken, false});
    else if (!grant->marker)
      store_.clear();
    WaylandDesktop* d = desktop();
    std::vector<WaylandOutput> outs = d ? d->outputs() : std::vector<WaylandOutput>{};
    // wlroots, the desktop with screencopy, is the one whose portal says 0,0 of every output.
    std::vector<int> match = matchStreams(started.streams, outs, !(d && d->hasScreencopy()));
    for (std::size_t i = 0; i < started.streams.size(); ++i) {
      Source s;
      s.stream = started.streams[i];
      if (match[i] >= 0) s.outputName = outs[std::size_t(match[i])].name;
      sources_.push_back(std::move(s));
    }
    if (sources_.empty()) {
      p->close();
      throw PlatformError(kWaylandErrorDomain, kWaylandCannotShare, kCannotShareMessage);
    }
    session_ = ++sessions_;
  }
  for (auto& s : sources_) {
    if (s.outputName.empty() || waylandDisplayId(s.outputName) != display) continue;
    // Only a stream that is asked for is connected: the compositor paints and copies
    // every connected stream's monitor at its frame rate, wanted or not.
    if (!s.frames) {
      const int fd = p->openPipeWireRemote();
      if (fd >= 0) s.frames = PipeWireFrames::connect(fd, s.stream.nodeId);
      if (!s.frames) throw PlatformError(kWaylandErrorDomain, kWaylandCannotShare, kCannotShareMessage);
    }
    return SharedOutput{s.frames, session_};
  }
  throw PlatformError(kWaylandErrorDomain, kWaylandDisplayGone, kDisplayGoneMessage);
}

bool WaylandCasting::ended(std::uint64_t session) {
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (session_ != session) return true;
  return portal_ && portal_->closedByDesktop();
}

}  // namespace clipvane::platform::linux_impl
