#pragma once
// The drop panel's window on X11 and the XDND target behind it: an override-redirect
// ARGB window (no window manager moves, decorates or focuses it), XdndAware version 5,
// left out of every capture. XDND messages are answered from the connection's event
// processing, on the main thread between polls; the drop's data is read through
// asynchronous selection conversions, and file promises over X Direct Save
// (XdsReceiving).
#include <xcb/xcb.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "stack/Platform/Linux/X11/StackXConnection.h"
#include "stack/Platform/StackDesktop.h"

namespace clipvane::stack::linux_impl {

class XdsReceiving;

// How long the data of a drop may take to arrive, and the longest pause between two
// pieces of a large transfer (Chromium starts INCR transfers of 1 MB and more and
// never sends a piece).
inline constexpr double kDropDataSeconds = 20.0;
inline constexpr double kDropStallSeconds = 3.0;
// X Direct Save: the source's answer, then the bytes of an "F" answer.
inline constexpr double kDirectSaveAnswerSeconds = 60.0;

class StackX11DropPanel final : public StackPanel, public std::enable_shared_from_this<StackX11DropPanel> {
 public:
  using TypesSeen = std::function<void(const std::vector<xcb_atom_t>&)>;
  // `knownTypes` names the atoms of the drop types; `typesSeen` hears the types of
  // every drag that enters. Throws platform::PlatformError when the window cannot
  // be made.
  StackX11DropPanel(std::shared_ptr<StackXConnection> x, StackDropHandler& handler, double scale,
                    std::vector<std::pair<xcb_atom_t, std::string>> knownTypes, TypesSeen typesSeen);
  ~StackX11DropPanel() override;

  void show(StackRect frame) override;
  void orderOut() override;

  xcb_window_t window() const { return window_; }

  struct Drag;

 private:
  void handle(const xcb_generic_event_t& event);
  void clientMessage(const xcb_client_message_event_t& message);
  void answerPosition();
  void sendToSource(xcb_window_t source, xcb_atom_t type, std::uint32_t l1, std::uint32_t l2, std::uint32_t l4);
  void draw();
  std::vector<std::string> namesOf(const std::vector<xcb_atom_t>& atoms) const;

  std::shared_ptr<StackXConnection> x_;
  StackDropHandler& handler_;
  double scale_;
  std::vector<std::pair<xcb_atom_t, std::string>> knownTypes_;
  TypesSeen typesSeen_;
  xcb_window_t window_ = 0;
  xcb_colormap_t colormap_ = 0;
  xcb_visualtype_t* visual_ = nullptr;
  std::uint64_t listener_ = 0;
  bool mapped_ = false;
  StackRect frame_{0, 0, 196, 130};
  std::shared_ptr<Drag> drag_;
  // The file promises under way (XdsReceiving), cancelled with the panel.
  std::shared_ptr<std::vector<std::weak_ptr<XdsReceiving>>> receivings_ =
      std::make_shared<std::vector<std::weak_ptr<XdsReceiving>>>();
};

}  // namespace clipvane::stack::linux_impl
