// The addon's desktop on a real X server: the drag pasteboard's change count follows
// the owners of XdndSelection, and the primary button is read from the pointer.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>

#include "stack/Platform/Linux/StackLinux.h"

namespace clipvane::stack::linux_impl {
namespace {

// Another client of the same display, as a drag source would be.
struct Client {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  ~Client() { xcb_disconnect(c); }

  xcb_window_t window() {
    xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 10, 10, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    return w;
  }
  void own(xcb_window_t w) {
    static const char kName[] = "XdndSelection";
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof kName - 1, kName), nullptr);
    xcb_set_selection_owner(c, w, atom->atom, XCB_CURRENT_TIME);
    std::free(atom);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
  void button(bool down) {
    xcb_test_fake_input(c, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
};

TEST(StackDesktopTest, NoDisplayGivesNoDesktop) { EXPECT_FALSE(StackX11Desktop::open(":65000")); }

TEST(StackDesktopTest, ChangeCountFollowsTheOwnersOfTheDragSelection) {
  auto desktop = StackX11Desktop::open();
  ASSERT_TRUE(desktop) << "needs DISPLAY";
  EXPECT_GE(desktop->fileDescriptor(), 0);
  const std::int64_t start = desktop->dragPasteboardChangeCount();
  Client source;
  xcb_window_t first = source.window();
  source.own(first);
  EXPECT_EQ(desktop->dragPasteboardChangeCount(), start + 1);
  source.own(source.window());
  source.own(first);
  EXPECT_EQ(desktop->dragPasteboardChangeCount(), start + 3);
  // Events read while the count is asked for are not lost to the descriptor.
  EXPECT_TRUE(desktop->processEvents());
  EXPECT_EQ(desktop->dragPasteboardChangeCount(), start + 3);
}

TEST(StackDesktopTest, PrimaryButtonIsReadFromThePointer) {
  auto desktop = StackX11Desktop::open();
  ASSERT_TRUE(desktop);
  Client input;
  EXPECT_FALSE(desktop->primaryButtonDown());
  input.button(true);
  EXPECT_TRUE(desktop->primaryButtonDown());
  input.button(false);
  EXPECT_FALSE(desktop->primaryButtonDown());
}

}  // namespace
}  // namespace clipvane::stack::linux_impl
