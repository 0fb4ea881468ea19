// The addon as XDND source. The host's toolkit holds the implicit grab of the press
// that started the drag, so a pointer grab of ours would fail: the release arrives as
// an XInput 2.2 raw event (2.2 delivers raw events during another client's grab; 2.0
// does not), and the position comes from a pointer query on a short timer, which
// also follows warps that make no raw motion. Raw motion (which carries no position)
// only makes the image follow sooner. Targets learn nothing of this: they see
// the usual enter, position, leave and drop messages.
#include "stack/Platform/Linux/Drag/X11StackDragging.h"

#include <cairo.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/shape.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>

#include "Platform/Linux/X11/X11Facts.h"
#include "stack/Platform/Linux/Drag/FileUri.h"
#include "stack/Platform/Linux/Drag/XdndSource.h"
#include "stack/Platform/Linux/X11/StackXwaylandCorners.h"

namespace clipvane::stack::linux_impl {
namespace {

// The file's bytes when it is a PNG of at most `limit` bytes.
std::optional<std::vector<std::uint8_t>> readWhole(const std::string& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  char chunk[65536];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    bytes.insert(bytes.end(), chunk, chunk + in.gcount());
    if (bytes.size() > limit) return std::nullopt;
  }
  if (bytes.size() < 8 || std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8) != 0) return std::nullopt;
  return bytes;
}

bool pngFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[8] = {};
  return in.read(head, 8) && std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0;
}

// Round trips to the server itself during a drag: a server that does not answer in
// this time is treated as having nothing there.
constexpr double kRoundTrip = 0.5;
// Windows at least this transparent are not what the user dropped on.
constexpr double kMinOpacity = 0.1;

}  // namespace

struct X11StackDragging::Session final : XdndWire {
  X11StackDragging* owner = nullptr;
  std::shared_ptr<StackXConnection> x;
  std::shared_ptr<StackDragDelegate> delegate;
  std::string file;
  std::string uri;
  xcb_window_t image = 0;
  int imageWidth = 0, imageHeight = 0;
  // Set while the drag runs and emptied by its end callback. A null machine is how handle and
  // beginDrag know that no drag is under way.
  std::shared_ptr<XdndSource> machine;

  xcb_connection_t* c() const { return x->get(); }
  const StackAtoms& atoms() const { return x->atoms(); }

  // The server gives each client a range of ids: the bits outside the mask are the client's. With
  // base 0x04a00000 and mask 0x001fffff, window 0x04a00007 is ours. This covers windows of this
  // connection; the host's windows from other connections are told by their process id in
  // topLevelsAt.
  bool ours(xcb_window_t window) const {
    const xcb_setup_t* setup = xcb_get_setup(c());
    return (window & ~setup->resource_id_mask) == setup->resource_id_base;
  }

  template <class Reply>
  Reply* wait(unsigned int sequence) {
    return static_cast<Reply*>(x->waitForReply(sequence, kRoundTrip));
  }

  XdndPointer queryPointer() override {
    XcbReply<xcb_query_pointer_reply_t> reply(wait<xcb_query_pointer_reply_t>(
        xcb_query_pointer(c(), x->root()).sequence));
    if (!reply) return {};
    return {reply->root_x, reply->root_y, (reply->mask & XCB_BUTTON_MASK_1) != 0, true};
  }

  // Top-level windows that contain the point, topmost first, the module's own left
  // out. With `applications`, also override-redirect windows (menus, tooltips),
  // nearly transparent ones and the host's own, which are not where a drop landed.
  std::vector<xcb_window_t> topLevelsAt(int px, int py, bool applications) {
    std::vector<xcb_window_t> found;
    XcbReply<xcb_query_tree_reply_t> tree(wait<xcb_query_tree_reply_t>(xcb_query_tree(c(), x->root()).sequence));
    if (!tree) return found;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_get_window_attributes_cookie_t> attributes;
    std::vector<xcb_get_geometry_cookie_t> geometries;
    for (int i = 0; i < count; ++i) {
      attributes.push_back(xcb_get_window_attributes(c(), children[i]));
      geometries.push_back(xcb_get_geometry(c(), children[i]));
    }
    std::vector<bool> candidate(static_cast<std::size_t>(count), false);
    for (int i = 0; i < count; ++i) {
      XcbReply<xcb_get_window_attributes_reply_t> a(wait<xcb_get_window_attributes_reply_t>(attributes[i].sequence));
      XcbReply<xcb_get_geometry_reply_t> g(wait<xcb_get_geometry_reply_t>(geometries[i].sequence));
      if (!a || !g || ours(children[i])) continue;
      if (a->map_state != XCB_MAP_STATE_VIEWABLE) continue;
      // Input-only windows show nothing, but Xwayland's compositor bridges drags to
      // its Wayland windows through one (XdndAware, mapped over them for the drag).
      if (a->_class == XCB_WINDOW_CLASS_INPUT_ONLY && (applications || !hasProperty(children[i], atoms().XdndAware))) {
        continue;
      }
      if (applications && a->override_redirect) continue;
      const int border = g->border_width;
      const bool inside = px >= g->x && py >= g->y && px < g->x + g->width + 2 * border &&
                          py < g->y + g->height + 2 * border;
      candidate[static_cast<std::size_t>(i)] = inside;
    }
    for (int i = count - 1; i >= 0; --i) {
      if (candidate[static_cast<std::size_t>(i)]) found.push_back(children[i]);
    }
    if (applications) {
      std::erase_if(found, [this](xcb_window_t top) {
        const platform::linux_impl::X11ClientFound client = clientOf(top, std::nullopt);
        return std::min(opacity(top), opacity(client.client)) < kMinOpacity || ownerOf(client) == ::getpid();
      });
    }
    return found;
  }

  std::vector<std::uint8_t> property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type, std::uint32_t longs,
                                     std::uint8_t* format = nullptr) {
    XcbReply<xcb_get_property_reply_t> reply(
        wait<xcb_get_property_reply_t>(xcb_get_property(c(), 0, window, name, type, 0, longs).sequence));
    if (!reply || reply->type == XCB_ATOM_NONE) return {};
    if (format) *format = reply->format;
    const auto* bytes = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
    return std::vector<std::uint8_t>(bytes, bytes + xcb_get_property_value_length(reply.get()));
  }

  std::optional<std::uint32_t> cardinal(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    std::uint8_t format = 0;
    auto bytes = property(window, name, type, 1, &format);
    // XCB delivers items of format 32 as four bytes each. The format test keeps four characters of
    // text from being read as a number.
    if (bytes.size() < 4 || format != 32) return std::nullopt;
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data(), 4);
    return value;
  }

  double opacity(xcb_window_t window) {
    auto value = cardinal(window, x->intern("_NET_WM_WINDOW_OPACITY"), XCB_ATOM_CARDINAL);
    // The full 32-bit range stands for 0 to 1: 0x10000000 is 0.0625 and falls below kMinOpacity. A
    // window without the property counts as opaque.
    return value ? *value / double(0xffffffffu) : 1.0;
  }

  // The process of the client found, by the rule the capture tool follows too.
  std::optional<std::int32_t> ownerOf(const platform::linux_impl::X11ClientFound& found) {
    platform::linux_impl::X11WindowMarks marks;
    for (const auto& in : found.inside)
      if (in.window == found.client) marks = in.marks;
    if (marks.pid || !x->measuresClients()) return marks.pid;
    xcb_res_client_id_spec_t spec{found.client, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    XcbReply<xcb_res_query_client_ids_reply_t> measured(
        wait<xcb_res_query_client_ids_reply_t>(xcb_res_query_client_ids(c(), 1, &spec).sequence));
    return platform::linux_impl::windowOwner(marks, platform::linux_impl::pidOfClientIds(measured.get()));
  }

  bool hasProperty(xcb_window_t window, xcb_atom_t name) {
    XcbReply<xcb_get_property_reply_t> reply(
        wait<xcb_get_property_reply_t>(xcb_get_property(c(), 0, window, name, XCB_ATOM_ANY, 0, 0).sequence));
    return reply && reply->type != XCB_ATOM_NONE;
  }

  // The tree as the client search reads it (findClients), each level's requests
  // sent together; under a point, a window's only child followed is the one the
  // point is in.
  struct Tree final : platform::linux_impl::X11TreeReplies {
    Session& s;
    std::optional<std::pair<int, int>> point;
    Tree(Session& session, std::optional<std::pair<int, int>> at) : s(session), point(at) {}

    std::vector<std::vector<xcb_window_t>> children(const std::vector<xcb_window_t>& windows) override {
      std::vector<std::vector<xcb_window_t>> out;
      if (point) {
        std::vector<unsigned int> asks;
        for (xcb_window_t w : windows)
          asks.push_back(xcb_translate_coordinates(s.c(), s.x->root(), w, static_cast<std::int16_t>(point->first),
                                                   static_cast<std::int16_t>(point->second))
                             .sequence);
        for (unsigned int sequence : asks) {
          XcbReply<xcb_translate_coordinates_reply_t> reply(s.wait<xcb_translate_coordinates_reply_t>(sequence));
          out.emplace_back();
          if (reply && reply->child) out.back().push_back(reply->child);
        }
        return out;
      }
      std::vector<unsigned int> asks;
      for (xcb_window_t w : windows) asks.push_back(xcb_query_tree(s.c(), w).sequence);
      for (unsigned int sequence : asks) {
        XcbReply<xcb_query_tree_reply_t> tree(s.wait<xcb_query_tree_reply_t>(sequence));
        out.emplace_back();
        if (!tree) continue;
        const xcb_window_t* kids = xcb_query_tree_children(tree.get());
        out.back().assign(kids, kids + xcb_query_tree_children_length(tree.get()));
      }
      return out;
    }

    std::vector<platform::linux_impl::X11WindowMarks> marks(const std::vector<xcb_window_t>& windows) override {
      std::vector<std::pair<unsigned int, unsigned int>> asks;
      for (xcb_window_t w : windows) {
        asks.push_back({xcb_get_property(s.c(), 0, w, s.atoms().WM_STATE, XCB_ATOM_ANY, 0, 0).sequence,
                        xcb_get_property(s.c(), 0, w, s.atoms().netWmPid, XCB_ATOM_ANY, 0, 1).sequence});
      }
      std::vector<platform::linux_impl::X11WindowMarks> out;
      for (auto [state, pid] : asks) {
        XcbReply<xcb_get_property_reply_t> stateReply(s.wait<xcb_get_property_reply_t>(state));
        XcbReply<xcb_get_property_reply_t> pidReply(s.wait<xcb_get_property_reply_t>(pid));
        out.push_back(platform::linux_impl::windowMarksOf(stateReply.get(), pidReply.get()));
      }
      return out;
    }
  };

  // The client window inside a top-level (the window manager's frame, or the client
  // itself), by the rule the capture tool follows too; under a point, down through
  // the windows that hold it. The top-level itself when no window is marked.
  platform::linux_impl::X11ClientFound clientOf(xcb_window_t top, std::optional<std::pair<int, int>> point) {
    Tree tree(*this, point);
    const platform::linux_impl::X11ClientSearch search{top, tree.marks({top}).front(), false};
    return platform::linux_impl::findClients(tree, {search}).front();
  }

  // An empty target means that the window takes no drops: it does not exist, lacks XdndAware or
  // speaks a version older than kXdndOldestVersion.
  XdndTarget awareTarget(xcb_window_t window) {
    if (!window) return {};
    // A proxy counts only when it names itself too (else it is stale); it then
    // carries XdndAware and receives the messages.
    xcb_window_t aware = window;
    xcb_window_t proxy = 0;
    if (auto named = cardinal(window, atoms().XdndProxy, XCB_ATOM_WINDOW); named && *named) {
      // Both sides are optionals: a proxy window that is gone gives an empty one, which differs
      // from the id read before, so messages stay with the window itself.
      if (cardinal(*named, atoms().XdndProxy, XCB_ATOM_WINDOW) == named) aware = proxy = *named;
    }
    auto version = cardinal(aware, atoms().XdndAware, XCB_ATOM_ATOM);
    if (!version || static_cast<int>(*version) < kXdndOldestVersion) return {};
    // The version is the lower of the two sides'. The window stays the original one even with a
    // proxy, because messages name it while they are delivered to the proxy.
    return {window, std::min(static_cast<int>(*version), kXdndVersion), proxy};
  }

  XdndTarget targetAt(int px, int py) override {
    const std::vector<xcb_window_t> tops = topLevelsAt(px, py, false);
    if (tops.empty()) return awareTarget(x->root());
    // The topmost window under the pointer decides: one that takes no drops
    // covers those below it.
    if (XdndTarget target = awareTarget(tops.front()); target.window) return target;
    const xcb_window_t client = clientOf(tops.front(), std::pair{px, py}).client;
    return client == tops.front() ? XdndTarget{} : awareTarget(client);
  }

  void moveImage(int px, int py) override {
    if (!image) return;
    // The image is centred on the pointer and raised with each move, so a window that came up
    // meanwhile does not hide it. Coordinates may be negative: an image 100 wide at pointer x 20
    // starts at -30, which the server reads back from the low 16 bits.
    const std::uint32_t values[] = {static_cast<std::uint32_t>(px - imageWidth / 2),
                                    static_cast<std::uint32_t>(py - imageHeight / 2), XCB_STACK_MODE_ABOVE};
    xcb_configure_window(c(), image, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_STACK_MODE,
                         values);
    xcb_flush(c());
  }

  // Common form of the four messages a source sends. The first word names the source window, to
  // which the target addresses its replies; the other four depend on the message type.
  void send(const XdndTarget& target, xcb_atom_t type, std::uint32_t d1, std::uint32_t d2, std::uint32_t d3,
            std::uint32_t d4) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = target.window;
    message.type = type;
    message.data.data32[0] = owner->sourceWindow_;
    message.data.data32[1] = d1;
    message.data.data32[2] = d2;
    message.data.data32[3] = d3;
    message.data.data32[4] = d4;
    // The event still names the real target, so a proxy knows for which window it is acting. With
    // an empty event mask the server delivers to the client that created the destination window.
    const xcb_window_t to = target.proxy ? target.proxy : target.window;
    xcb_send_event(c(), 0, to, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    xcb_flush(c());
  }

  void sendEnter(const XdndTarget& target) override {
    // The types fit into the message; the list on the source window says the same.
    send(target, atoms().XdndEnter, static_cast<std::uint32_t>(target.version) << 24, atoms().textUriList,
         atoms().XdndDirectSave0, owner->offersPng_ ? x->intern(kTypePng) : xcb_atom_t{XCB_ATOM_NONE});
  }
  void sendPosition(const XdndTarget& target, int px, int py) override {
    const std::uint32_t point = (static_cast<std::uint32_t>(px & 0xffff) << 16) | static_cast<std::uint32_t>(py & 0xffff);
    send(target, atoms().XdndPosition, 0, point, owner->lastTime_, atoms().XdndActionCopy);
  }
  void sendLeave(const XdndTarget& target) override { send(target, atoms().XdndLeave, 0, 0, 0, 0); }
  void sendDrop(const XdndTarget& target) override {
    send(target, atoms().XdndDrop, 0, owner->lastTime_, 0, 0);
    // A target gone before it could hear of the watch is noticed here: its window
    // no longer answers.
    const xcb_window_t to = target.proxy ? target.proxy : target.window;
    std::weak_ptr<XdndSource> weak = machine;
    x->onReply<xcb_get_window_attributes_reply_t>(
        xcb_get_window_attributes(c(), to).sequence,
        [weak, to](xcb_get_window_attributes_reply_t* reply, xcb_generic_error_t*) {
          if (auto machine = weak.lock(); machine && !reply) machine->targetVanished(to);
        });
  }

  void watch(const XdndTarget& target) override {
    // The root and the module's own windows keep the event masks they have.
    for (xcb_window_t window : {target.window, target.proxy}) {
      if (!window || window == x->root() || ours(window)) continue;
      const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
      xcb_change_window_attributes(c(), window, XCB_CW_EVENT_MASK, &mask);
    }
  }

  std::vector<std::string> windowClassesAt(int px, int py) override {
    const std::vector<xcb_window_t> tops = topLevelsAt(px, py, true);
    if (tops.empty()) return {};
    const xcb_window_t client = clientOf(tops.front(), std::pair{px, py}).client;
    auto bytes = property(client, atoms().WM_CLASS, XCB_ATOM_STRING, 256);
    std::vector<std::string> names;
    std::string name;
    for (std::uint8_t b : bytes) {
      if (b == 0) {
        names.push_back(std::move(name));
        name.clear();
      } else {
        name += static_cast<char>(b);
      }
    }
    if (!name.empty()) names.push_back(std::move(name));
    return names;
  }

  void destroyImage() {
    if (image) xcb_destroy_window(c(), image);
    // Clearing the id makes a second call harmless and turns later moveImage calls into no-ops.
    image = 0;
    xcb_flush(c());
  }
};

namespace {

// The thumbnail scaled into a pixmap of the drag image's size, as the server's
// 32-bit pixels (premultiplied ARGB).
std::vector<std::uint32_t> scaledPixels(const platform::Bitmap& bitmap, int width, int height) {
  // Cairo's 32-bit format wants premultiplied pixels as whole words, so either channel order is
  // rebuilt into words by shifting, which does not depend on the machine's byte order.
  std::vector<std::uint32_t> source(static_cast<std::size_t>(bitmap.width) * static_cast<std::size_t>(bitmap.height));
  for (int y = 0; y < bitmap.height; ++y) {
    const std::uint8_t* row = bitmap.row(y);
    for (int x = 0; x < bitmap.width; ++x) {
      const std::uint8_t* p = row + 4 * x;
      const bool bgra = bitmap.layout == platform::PixelLayout::BGRA;
      std::uint32_t r = bgra ? p[2] : p[0], g = p[1], b = bgra ? p[0] : p[2], a = p[3];
      // Straight alpha is multiplied in, rounding down: red 200 at alpha 128 becomes 100. Pixels
      // that are premultiplied already must skip this or they would darken twice.
      if (!bitmap.premultiplied) {
        r = r * a / 255;
        g = g * a / 255;
        b = b * a / 255;
      }
      source[static_cast<std::size_t>(y) * static_cast<std::size_t>(bitmap.width) + static_cast<std::size_t>(x)] =
          (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
  std::vector<std::uint32_t> out(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
  // Cairo draws directly from and into these two vectors without copying them, so both have to
  // outlive their surfaces.
  cairo_surface_t* from = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(source.data()),
                                                              CAIRO_FORMAT_ARGB32, bitmap.width, bitmap.height,
                                                              bitmap.width * 4);
  cairo_surface_t* to = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(out.data()),
                                                            CAIRO_FORMAT_ARGB32, width, height, width * 4);
  cairo_t* cr = cairo_create(to);
  // Set before the source, since the source is placed in the coordinates in force at that time. An
  // image 400 wide drawn into 100 gives a factor of 0.25.
  cairo_scale(cr, static_cast<double>(width) / bitmap.width, static_cast<double>(height) / bitmap.height);
  cairo_set_source_surface(cr, from, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_destroy(cr);
  // Finishes pending drawing, so that the pixels are in the vector before it is returned.
  cairo_surface_flush(to);
  cairo_surface_destroy(to);
  cairo_surface_destroy(from);
  return out;
}

}  // namespace

std::shared_ptr<X11StackDragging> X11StackDragging::create(std::shared_ptr<StackXConnection> x,
                                                           std::shared_ptr<platform::SerialQueue> mainQueue,
                                                           double scale) {
  std::shared_ptr<X11StackDragging> dragging(new X11StackDragging(std::move(x), std::move(mainQueue)));
  // Zero, negative and NaN scales all become 1.
  dragging->scale_ = scale > 0 ? scale : 1;
  // The listener holds a weak pointer: a strong one would keep this object alive for as long as
  // the connection keeps the listener, and the destructor that removes it would not run. It needs
  // a finished shared pointer, so this cannot happen in the constructor.
  std::weak_ptr<X11StackDragging> weak = dragging;
  dragging->listener_ = dragging->x_->addListener([weak](const xcb_generic_event_t& event) {
    if (auto self = weak.lock()) self->handle(event);
  });
  return dragging;
}

X11StackDragging::X11StackDragging(std::shared_ptr<StackXConnection> x, std::shared_ptr<platform::SerialQueue> mainQueue)
    : x_(std::move(x)), main_(std::move(mainQueue)) {}

X11StackDragging::~X11StackDragging() { x_->removeListener(listener_); }

bool X11StackDragging::windowExists(std::uint64_t window) {
  if (window == 0 || window > 0xffffffffu || x_->broken()) return false;
  XcbReply<xcb_get_window_attributes_reply_t> reply(static_cast<xcb_get_window_attributes_reply_t*>(
      x_->waitForReply(xcb_get_window_attributes(x_->get(), static_cast<xcb_window_t>(window)).sequence, 2.0)));
  return static_cast<bool>(reply);
}

void X11StackDragging::prepareInput() {
  xcb_connection_t* c = x_->get();
  if (!sourceWindow_) {
    sourceWindow_ = xcb_generate_id(c);
    const std::uint32_t values[] = {1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, sourceWindow_, x_->root(), -100, -100, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, values);
    const xcb_query_extension_reply_t* input = xcb_get_extension_data(c, &xcb_input_id);
    if (input && input->present) {
      XcbReply<xcb_input_xi_query_version_reply_t> version(static_cast<xcb_input_xi_query_version_reply_t*>(
          x_->waitForReply(xcb_input_xi_query_version(c, 2, 2).sequence, 2.0)));
      // Without XInput 2.2 the release is still seen by the pointer query, one
      // timer interval later.
      if (version && (version->major_version > 2 || (version->major_version == 2 && version->minor_version >= 2))) {
        xinputOpcode_ = input->major_opcode;
        rawEvents_ = true;
      }
    }
  }
}

namespace {

// Raw events can be selected on the root window alone and arrive for input anywhere on the screen.
// They are switched on for the length of a drag, so that the process is not woken by every motion
// in between. An empty mask switches them off.
void selectRawInput(xcb_connection_t* c, xcb_window_t root, bool on) {
  // The request expects the mask words right behind the header; the 1 in the header is their
  // number.
  struct {
    xcb_input_event_mask_t head;
    std::uint32_t mask;
  } select{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
           on ? std::uint32_t{XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE |
                              XCB_INPUT_XI_EVENT_MASK_RAW_MOTION | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS}
              : std::uint32_t{0}};
  xcb_input_xi_select_events(c, root, 1, &select.head);
}

}  // namespace

void X11StackDragging::readEscapeKeys() {
  // The host keeps the keyboard focus; raw key presses still tell of an Escape.
  constexpr xcb_keysym_t kEscape = 0xff1b;
  escapeKeys_.clear();
  xcb_connection_t* c = x_->get();
  const xcb_setup_t* setup = xcb_get_setup(c);
  const int count = setup->max_keycode - setup->min_keycode + 1;
  XcbReply<xcb_get_keyboard_mapping_reply_t> mapping(static_cast<xcb_get_keyboard_mapping_reply_t*>(
      x_->waitForReply(xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count)).sequence,
                       kRoundTrip)));
  if (!mapping || mapping->keysyms_per_keycode == 0) return;  // then only the release ends a drag
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.get());
  const int per = mapping->keysyms_per_keycode;
  const int total = xcb_get_keyboard_mapping_keysyms_length(mapping.get());
  for (int i = 0; i < total; ++i) {
    if (syms[i] == kEscape) escapeKeys_.push_back(static_cast<std::uint8_t>(setup->min_keycode + i / per));
  }
}

void X11StackDragging::beginDrag(const DragStart& start, std::shared_ptr<StackDragDelegate> delegate) {
  if (x_->broken()) throw platform::PlatformError(kStackXErrorDomain, kConnectionBroken, "X 连接已断开");
  if (session_ && session_->machine && session_->machine->running()) {
    throw platform::PlatformError(kStackXErrorDomain, kRequestFailed, "已有拖放正在进行");
  }
  prepareInput();
  xcb_connection_t* c = x_->get();
  const StackAtoms& atoms = x_->atoms();

  // Native Wayland windows get no file promise through the bridge, and some take a
  // picture only as its data.
  offersPng_ = waylandSession() && pngFile(start.file);
  const xcb_atom_t types[] = {atoms.textUriList, atoms.XdndDirectSave0, x_->intern(kTypePng)};
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, sourceWindow_, atoms.XdndTypeList, XCB_ATOM_ATOM, 32,
                      offersPng_ ? 3 : 2, types);
  const std::string name = start.file.substr(start.file.find_last_of('/') + 1);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, sourceWindow_, atoms.XdndDirectSave0, atoms.textPlain, 8,
                      static_cast<std::uint32_t>(name.size()), name.data());
  xcb_set_selection_owner(c, sourceWindow_, atoms.XdndSelection, lastTime_);
  XcbReply<xcb_get_selection_owner_reply_t> owner(static_cast<xcb_get_selection_owner_reply_t*>(
      x_->waitForReply(xcb_get_selection_owner(c, atoms.XdndSelection).sequence, 2.0)));
  if (!owner || owner->owner != sourceWindow_) {
    throw platform::PlatformError(kStackXErrorDomain, kRequestFailed, "未能取得拖放选区");
  }

  auto session = std::make_shared<Session>();
  session->owner = this;
  session->x = x_;
  session->delegate = std::move(delegate);
  session->file = start.file;
  session->uri = fileUri(start.file);
  // The image's size is in points; the window's in pixels.
  session->imageWidth = std::max(1, static_cast<int>(std::lround(start.width * scale_)));
  session->imageHeight = std::max(1, static_cast<int>(std::lround(start.height * scale_)));

  // The image: an override-redirect window no window manager moves or decorates,
  // translucent where the thumbnail is, taking no pointer input, so it is never
  // what lies under the pointer.
  const bool argb = x_->argbVisual() != 0;
  const std::uint8_t depth = argb ? 32 : x_->screen()->root_depth;
  const xcb_visualid_t visual = argb ? x_->argbVisual() : x_->screen()->root_visual;
  xcb_colormap_t colormap = x_->screen()->default_colormap;
  if (argb) {
    colormap = xcb_generate_id(c);
    xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, colormap, x_->root(), visual);
  }
  const std::vector<std::uint32_t> pixels = scaledPixels(start.image, session->imageWidth, session->imageHeight);
  xcb_pixmap_t pixmap = xcb_generate_id(c);
  xcb_create_pixmap(c, depth, pixmap, x_->root(), static_cast<std::uint16_t>(session->imageWidth),
                    static_cast<std::uint16_t>(session->imageHeight));
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, pixmap, 0, nullptr);
  // In bands that fit into one request: a longer one would close the connection.
  const std::size_t rowBytes = static_cast<std::size_t>(session->imageWidth) * 4;
  const std::size_t maxBytes = static_cast<std::size_t>(xcb_get_maximum_request_length(c)) * 4 - 64;
  const int band = std::max(1, static_cast<int>(maxBytes / rowBytes));
  for (int y = 0; y < session->imageHeight; y += band) {
    const int rows = std::min(band, session->imageHeight - y);
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, static_cast<std::uint16_t>(session->imageWidth),
                  static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(y), 0, depth,
                  static_cast<std::uint32_t>(rowBytes * static_cast<std::size_t>(rows)),
                  reinterpret_cast<const std::uint8_t*>(pixels.data() + static_cast<std::size_t>(y) *
                                                                             static_cast<std::size_t>(session->imageWidth)));
  }
  xcb_free_gc(c, gc);

  session->image = xcb_generate_id(c);
  const std::uint32_t values[] = {pixmap, 0, 1, colormap};
  xcb_create_window(c, depth, session->image, x_->root(), -10000, -10000,
                    static_cast<std::uint16_t>(session->imageWidth), static_cast<std::uint16_t>(session->imageHeight),
                    0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
                    XCB_CW_BACK_PIXMAP | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_COLORMAP, values);
  xcb_free_pixmap(c, pixmap);
  if (argb) xcb_free_colormap(c, colormap);
  const xcb_query_extension_reply_t* shape = xcb_get_extension_data(c, &xcb_shape_id);
  if (shape && shape->present) {
    xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, session->image, 0, 0,
                         0, nullptr);
  }
  const xcb_atom_t dndType = x_->intern("_NET_WM_WINDOW_TYPE_DND");
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, session->image, x_->intern("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32,
                      1, &dndType);
  static const char kClass[] = "vantrix-stack-drag\0VantrixStack";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, session->image, atoms.WM_CLASS, XCB_ATOM_STRING, 8, sizeof kClass,
                      kClass);
  xcb_map_window(c, session->image);
  if (rawEvents_) {
    readEscapeKeys();
    selectRawInput(c, x_->root(), true);
  }

  std::weak_ptr<X11StackDragging> weak = weak_from_this();
  Session* raw = session.get();
  session->machine = std::make_shared<XdndSource>(
      session, main_, [weak, raw](bool accepted, std::vector<std::string> classes) {
        auto self = weak.lock();
        if (!self) return;
        raw->destroyImage();
        xcb_connection_t* c = self->x_->get();
        if (self->rawEvents_) selectRawInput(c, self->x_->root(), false);
        xcb_delete_property(c, self->sourceWindow_, self->x_->atoms().XdndDirectSave0);
        // The drag's data is offered no longer: the selection is given up while it
        // is still ours (another program may have taken it since).
        XcbReply<xcb_get_selection_owner_reply_t> owner(static_cast<xcb_get_selection_owner_reply_t*>(
            self->x_->waitForReply(xcb_get_selection_owner(c, self->x_->atoms().XdndSelection).sequence,
                                   kRoundTrip)));
        if (owner && owner->owner == self->sourceWindow_) {
          xcb_set_selection_owner(c, XCB_NONE, self->x_->atoms().XdndSelection, self->lastTime_);
        }
        xcb_flush(c);
        // The machine is kept alive by its own call until this returns; forgetting
        // it here breaks the cycle between it and the session it talks through.
        std::shared_ptr<XdndSource> machine = std::move(raw->machine);
        raw->delegate->dragEnded(DragEnd{accepted, std::move(classes)});
      });
  session_ = session;
  session->machine->start();
  xcb_flush(c);
}

void X11StackDragging::endDrag() {
  if (session_ && session_->machine && session_->machine->running()) session_->machine->abort();
}

void X11StackDragging::handle(const xcb_generic_event_t& event) {
  const std::uint8_t type = eventType(event);
  const StackAtoms& atoms = x_->atoms();
  XdndSource* machine = session_ ? session_->machine.get() : nullptr;
  if (type == XCB_GE_GENERIC && rawEvents_) {
    const auto& generic = reinterpret_cast<const xcb_ge_generic_event_t&>(event);
    if (generic.extension != xinputOpcode_) return;
    // Raw events of every kind start with the same fields: their server time is
    // the freshest timestamp the drag messages can carry.
    const auto& raw = reinterpret_cast<const xcb_input_raw_button_release_event_t&>(event);
    if (generic.event_type == XCB_INPUT_RAW_MOTION) {
      lastTime_ = raw.time;
      if (machine) machine->pointerMoved();
    } else if (generic.event_type == XCB_INPUT_RAW_KEY_PRESS) {
      lastTime_ = raw.time;
      const bool escape = std::find(escapeKeys_.begin(), escapeKeys_.end(), raw.detail) != escapeKeys_.end();
      if (escape && machine) machine->cancel();
    } else if (generic.event_type == XCB_INPUT_RAW_BUTTON_RELEASE || generic.event_type == XCB_INPUT_RAW_BUTTON_PRESS) {
      lastTime_ = raw.time;
      if (generic.event_type == XCB_INPUT_RAW_BUTTON_RELEASE && raw.detail == 1 && machine) machine->buttonReleased();
    }
    return;
  }
  if (type == XCB_CLIENT_MESSAGE) {
    const auto& message = reinterpret_cast<const xcb_client_message_event_t&>(event);
    if (message.window != sourceWindow_ || !machine || message.format != 32) return;
    if (message.type == atoms.XdndStatus) {
      machine->status(message.data.data32[0], (message.data.data32[1] & 1) != 0);
    } else if (message.type == atoms.XdndFinished) {
      machine->finished(message.data.data32[0]);
    }
    return;
  }
  if (type == XCB_DESTROY_NOTIFY) {
    if (machine) machine->targetVanished(reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window);
    return;
  }
  if (type == XCB_SELECTION_REQUEST) {
    const auto& request = reinterpret_cast<const xcb_selection_request_event_t&>(event);
    if (request.owner == sourceWindow_ && request.selection == atoms.XdndSelection) answerSelection(request);
  }
}

void X11StackDragging::answerSelection(const xcb_selection_request_event_t& request) {
  xcb_connection_t* c = x_->get();
  const StackAtoms& atoms = x_->atoms();
  // Peers' timestamps are not to be trusted (Unix times, zero): every request is
  // answered from the current session, whatever time it names.
  const xcb_atom_t property = request.property ? request.property : request.target;
  auto reply = [c, request, property](bool given, xcb_atom_t type, std::uint8_t format, std::uint32_t length,
                                      const void* data) {
    if (given) xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, type, format, length, data);
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = given ? property : xcb_atom_t{XCB_ATOM_NONE};
    xcb_send_event(c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
    xcb_flush(c);
  };
  // Only a drag under way offers anything: after its end (or the module's close)
  // nobody learns the file's path or has it copied.
  if (!session_ || !session_->machine || !session_->machine->running()) return reply(false, 0, 0, 0, nullptr);
  if (request.target == atoms.TARGETS) {
    const xcb_atom_t targets[] = {atoms.TARGETS, atoms.textUriList, atoms.XdndDirectSave0, x_->intern(kTypePng)};
    return reply(true, XCB_ATOM_ATOM, 32, offersPng_ ? 4 : 3, targets);
  }
  if (offersPng_ && request.target == x_->intern(kTypePng)) {
    // In one piece, as much as one request carries (16 MB on Xwayland); a larger
    // picture is refused rather than sent in increments.
    const std::size_t limit = static_cast<std::size_t>(xcb_get_maximum_request_length(c)) * 4 - 64;
    std::optional<std::vector<std::uint8_t>> bytes = readWhole(session_->file, limit);
    if (!bytes) return reply(false, 0, 0, 0, nullptr);
    return reply(true, request.target, 8, static_cast<std::uint32_t>(bytes->size()), bytes->data());
  }
  if (request.target == atoms.textUriList) {
    const std::string list = session_->uri + "\r\n";
    return reply(true, atoms.textUriList, 8, static_cast<std::uint32_t>(list.size()), list.data());
  }
  if (request.target != atoms.XdndDirectSave0) return reply(false, 0, 0, 0, nullptr);

  // The target has written where the file goes into our window's property; the
  // answer waits for the copy.
  std::shared_ptr<Session> session = session_;
  std::shared_ptr<StackXConnection> x = x_;
  std::shared_ptr<platform::SerialQueue> main = main_;
  x_->onReply<xcb_get_property_reply_t>(
      xcb_get_property(c, 0, sourceWindow_, atoms.XdndDirectSave0, XCB_ATOM_ANY, 0, 4096).sequence,
      [session, x, main, reply](xcb_get_property_reply_t* answer, xcb_generic_error_t*) {
        std::optional<std::string> path;
        if (answer && answer->format == 8) {
          const auto* bytes = static_cast<const char*>(xcb_get_property_value(answer));
          path = localPathOfFileUri(std::string(bytes, static_cast<std::size_t>(xcb_get_property_value_length(answer))));
        }
        if (!path) return reply(true, XCB_ATOM_STRING, 8, 1, "E");
        session->delegate->writePromise(*path, [x, main, reply](std::optional<platform::ErrorInfo> error) {
          main->async([x, reply, failed = error.has_value()] {
            if (!x->broken()) reply(true, XCB_ATOM_STRING, 8, 1, failed ? "E" : "S");
          });
        });
      });
}

}  // namespace clipvane::stack::linux_impl
