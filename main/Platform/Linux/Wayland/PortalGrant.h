#pragma once
// What the tool keeps of the desktop's screen-sharing permission between runs: the
// portal's restore token (single-use: every Start hands out the next one), or, where
// the desktop hands out none (it asks nobody), a marker that a share once started.
//
// One file under $XDG_STATE_HOME/clipvane/ (default ~/.local/state/clipvane/): the
// folder only the user may enter (0700), the file only the user may read (0600),
// replaced whole by a rename so that a crash mid-write never leaves half a token.
#include <optional>
#include <string>

namespace clipvane::platform::linux_impl {

struct PortalGrant {
  std::string restoreToken;  // empty with the marker
  bool marker = false;       // the desktop keeps no tokens; a share started here before
};

// The folder of the tool's state: $XDG_STATE_HOME/clipvane when that is an absolute
// path, else $HOME/.local/state/clipvane; empty when neither is known.
std::string stateFolder(const char* xdgStateHome, const char* home);

// A restore token as the portal hands it out: 1–512 printable characters without
// spaces (it is written on one line and passed back unchanged).
bool plausibleRestoreToken(const std::string& token);

class PortalGrantStore {
 public:
  explicit PortalGrantStore(std::string folder) : folder_(std::move(folder)) {}
  // From the environment of the process.
  static PortalGrantStore forUser();

  // What is stored; empty when nothing (or something unreadable) is.
  std::optional<PortalGrant> load() const;
  // Replaces what is stored, atomically. False when it could not be written.
  bool save(const PortalGrant& grant) const;
  // Forgets the grant (a token the desktop no longer knows).
  void clear() const;

  const std::string& folder() const { return folder_; }
  std::string path() const { return folder_ + "/screencast"; }

 private:
  std::string folder_;
};

}  // namespace clipvane::platform::linux_impl
