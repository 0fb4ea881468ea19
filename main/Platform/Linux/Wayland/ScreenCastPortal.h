#pragma once
// The desktop portal's ScreenCast interface over the user's session bus (sd-bus, no
// main loop of anyone else's): one session of monitor streams, started with the
// desktop's dialog or restored without it, its PipeWire descriptors and its end.
//
// Every method call and every wait for a Request's Response is bounded, so a frozen
// portal costs a command its time-out, never the command. Not thread-safe by itself:
// the owner serialises calls (one mutex around the object).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Linux/Wayland/StreamMatching.h"

namespace clipvane::platform::linux_impl {

class ScreenCastPortal {
 public:
  // On the user's session bus; nullptr when there is none.
  static std::unique_ptr<ScreenCastPortal> connect();
  ~ScreenCastPortal();
  ScreenCastPortal(const ScreenCastPortal&) = delete;
  ScreenCastPortal& operator=(const ScreenCastPortal&) = delete;

  // The portal answers with a ScreenCast interface (its version read; never a dialog).
  // Asked once, then known until the portal's bus name changes owner.
  bool present();

  // Whether the desktop's permission store holds restore data for `token` in its
  // "screencast" table: true, false, or empty when there is no store to ask.
  // A true answer holds until the store says that table changed.
  std::optional<bool> tokenKnown(const std::string& token);

  // Forgotten: the permission store no longer holds the restore data of the token
  // (asked alongside CreateSession; no dialog was opened).
  enum class Outcome { Started, Cancelled, TimedOut, Failed, Forgotten };
  struct Started {
    std::vector<PortalStream> streams;
    std::string restoreToken;  // empty where the desktop gives none
  };
  // CreateSession, SelectSources (monitors, several, the pointer as metadata or else
  // embedded where offered, persisted; restoring `restoreToken` when given), Start; Start's answer waited for
  // up to `startSeconds` (a dialog may be up: on time-out the session is closed, which
  // takes the dialog down). With `checkToken`, the permission store is asked about the
  // token (as tokenKnown) while the session is created, and a token it does not know
  // ends the start before SelectSources: Forgotten.
  Outcome start(const std::optional<std::string>& restoreToken, double startSeconds, Started& out,
                bool checkToken = false);

  // A new PipeWire connection of the started session (one for each stream: a second
  // stream over one connection gets no frames); -1 when the portal gives none. The
  // caller owns the descriptor.
  int openPipeWireRemote();

  // Ends the session (the desktop's sharing indicator goes out).
  void close();
  // Reads what the bus sent; true once the desktop closed the session (the user
  // stopped sharing) or the bus went away.
  bool closedByDesktop();
  bool active() const { return !sessionPath_.empty() && !closed_; }

 private:
  struct Bus;
  explicit ScreenCastPortal(std::unique_ptr<Bus> bus);
  std::unique_ptr<Bus> bus_;
  std::string sessionPath_;
  bool closed_ = false;
  unsigned serial_ = 0;
};

}  // namespace clipvane::platform::linux_impl
