#include "stack/Platform/Linux/X11/StackX11DropPanel.h"

#include <cairo/cairo-xcb.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "stack/Panel/DropPanel.h"
#include "stack/Platform/Linux/Drag/XdndMessages.h"
#include "stack/Platform/Linux/X11/XdsReceiving.h"

namespace clipvane::stack::linux_impl {
namespace {

constexpr const char* kPanelFont = "Noto Sans CJK SC";

platform::ErrorInfo promiseError(std::string description) {
  return platform::ErrorInfo{kStackXErrorDomain, kConversionRefused, std::move(description)};
}

// Finds the full description of a visual by its id, which cairo needs to draw on the window. Null
// when the screen does not list the id.
xcb_visualtype_t* visualType(xcb_screen_t* screen, xcb_visualid_t id) {
  for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem > 0; xcb_depth_next(&depths)) {
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0; xcb_visualtype_next(&visuals)) {
      if (visuals.data->visual_id == id) return visuals.data;
    }
  }
  return nullptr;
}

// The promise's questions to the source over the connection, its files on the disk.
class X11XdsWire final : public XdsWire {
 public:
  X11XdsWire(std::weak_ptr<StackXConnection> x, xcb_window_t source, std::function<void(bool)> finish)
      : x_(std::move(x)), source_(source), finish_(std::move(finish)) {}

  bool connected() const override { return !x_.expired(); }

  void readProposedName(std::function<void(std::optional<std::string>)> done) override {
    auto x = x_.lock();
    if (!x) return done(std::nullopt);
    const auto cookie =
        xcb_get_property(x->get(), 0, source_, x->atoms().XdndDirectSave0, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024);
    x->onReply<xcb_get_property_reply_t>(
        cookie.sequence, [done = std::move(done)](xcb_get_property_reply_t* reply, xcb_generic_error_t*) {
          if (!reply || reply->format != 8) return done(std::nullopt);
          done(std::string(static_cast<const char*>(xcb_get_property_value(reply)),
                           static_cast<std::size_t>(xcb_get_property_value_length(reply))));
        });
  }

  void proposePath(const std::string& uri) override {
    if (auto x = x_.lock()) {
      xcb_change_property(x->get(), XCB_PROP_MODE_REPLACE, source_, x->atoms().XdndDirectSave0, x->atoms().textPlain,
                          8, static_cast<std::uint32_t>(uri.size()), uri.data());
    }
  }

  void convert(Conversion what, const ConversionOptions& options, std::function<void(SelectionData)> done) override {
    auto x = x_.lock();
    if (!x) return done({promiseError("连接已断开"), {}, 8, {}});
    const xcb_atom_t target = what == Conversion::answer ? x->atoms().XdndDirectSave0 : x->atoms().octetStream;
    conversion_ = x->convertSelection(x->atoms().XdndSelection, target, options, std::move(done));
  }

  void cancelConversion() override {
    if (auto x = x_.lock()) x->cancelConversion(conversion_);
  }

  void finishDrag() override { finish_(true); }

  std::optional<XdsSavedFile> lookForFile(const std::string& proposed) override { return lookForSavedFile(proposed); }

  std::optional<platform::ErrorInfo> writeNewFile(const std::string& path,
                                                  const std::vector<std::uint8_t>& bytes) override {
    return writeNewPromisedFile(path, bytes);
  }

 private:
  std::weak_ptr<StackXConnection> x_;
  xcb_window_t source_;
  std::function<void(bool)> finish_;
  std::uint64_t conversion_ = 0;
};

// A drag released over the panel, as the module reads it.
class X11DragInfo final : public StackDragInfo {
 public:
  // `finish` sends XdndFinished, once: the first call counts.
  // `receivings` is the panel's list of the promises under way.
  X11DragInfo(std::weak_ptr<StackXConnection> x, xcb_window_t source, std::vector<std::string> types,
              std::vector<xcb_atom_t> atoms, StackPoint location, std::function<void(bool)> finish,
              std::shared_ptr<std::vector<std::weak_ptr<XdsReceiving>>> receivings)
      : x_(std::move(x)), source_(source), types_(std::move(types)), atoms_(std::move(atoms)), location_(location),
        finish_(std::move(finish)), receivings_(std::move(receivings)) {}

  std::vector<std::string> types() const override { return types_; }
  StackPoint location() const override { return location_; }

  // The answer's callback captures only `done`, not this object, so the drag info may be gone by
  // the time the data arrives. A type that was not offered is refused without asking the source.
  void readData(const std::string& type, std::uint64_t maxBytes, std::function<void(StackDragData)> done) override {
    auto x = x_.lock();
    const xcb_atom_t atom = atomOf(type);
    if (!x || !atom) return done({promiseError("拖放来源不提供这种数据"), {}});
    x->convertSelection(x->atoms().XdndSelection, atom, {kDropDataSeconds, maxBytes, kDropStallSeconds},
                        [done = std::move(done)](SelectionData data) { done({std::move(data.error), std::move(data.bytes)}); });
  }

  void receivePromise(const std::string& directory, std::function<void(StackPromiseDelivery)> done) override {
    auto x = x_.lock();
    if (!x) return done({promiseError("与 X 显示服务器的连接已断开"), {}});
    XdsOptions options;
    options.answer = {kDirectSaveAnswerSeconds, 64};
    options.bytes = {kDropDataSeconds, 100'000'001, kDropStallSeconds};
    auto receiving = std::make_shared<XdsReceiving>(std::make_shared<X11XdsWire>(x_, source_, finish_),
                                                    x->mainQueue(), directory, options, std::move(done));
    std::erase_if(*receivings_, [](const std::weak_ptr<XdsReceiving>& r) { return r.expired(); });
    receivings_->push_back(receiving);
    receiving->start();
  }

 private:
  // Relies on types_ and atoms_ having the same length and order. 0 is the X "None" atom and means
  // not offered.
  xcb_atom_t atomOf(const std::string& type) const {
    for (std::size_t i = 0; i < types_.size(); ++i) {
      if (types_[i] == type) return atoms_[i];
    }
    return 0;
  }

  std::weak_ptr<StackXConnection> x_;
  xcb_window_t source_;
  std::vector<std::string> types_;
  std::vector<xcb_atom_t> atoms_;
  StackPoint location_;
  std::function<void(bool)> finish_;
  std::shared_ptr<std::vector<std::weak_ptr<XdsReceiving>>> receivings_;
};

}  // namespace

// The drag that entered the panel and has not left or dropped yet.
struct StackX11DropPanel::Drag {
  // Window the drag comes from; position, leave and drop messages from another window do not act
  // on this drag.
  xcb_window_t source = 0;
  std::vector<xcb_atom_t> atoms;
  // True while the reply with the source's XdndTypeList is outstanding; until then `atoms` is
  // empty.
  bool typesPending = false;
  // A position came in while the types were pending. Several such positions get one answer when
  // the list arrives.
  bool positionWaiting = false;
  // In points and relative to the root window, not to the panel.
  StackPoint position;
};

StackX11DropPanel::StackX11DropPanel(std::shared_ptr<StackXConnection> x, StackDropHandler& handler, double scale,
                                     std::vector<std::pair<xcb_atom_t, std::string>> knownTypes, TypesSeen typesSeen)
    : x_(std::move(x)), handler_(handler), scale_(scale), knownTypes_(std::move(knownTypes)),
      typesSeen_(std::move(typesSeen)) {
  xcb_connection_t* c = x_->get();
  xcb_screen_t* screen = x_->screen();
  xcb_visualid_t visual = x_->argbVisual();
  std::uint8_t depth = 32;
  if (!visual) {
    // Without a 32-bit visual the card is drawn on an opaque window.
    visual = screen->root_visual;
    depth = screen->root_depth;
  }
  visual_ = visualType(screen, visual);
  if (!visual_) throw platform::PlatformError(kStackXErrorDomain, kRequestFailed, "找不到拖放面板的视觉类型");
  colormap_ = xcb_generate_id(c);
  xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, colormap_, screen->root, visual);
  window_ = xcb_generate_id(c);
  const std::uint32_t values[] = {0, 0, 1, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY, colormap_};
  xcb_void_cookie_t created = xcb_create_window_checked(
      c, depth, window_, screen->root, 0, 0, static_cast<std::uint16_t>(std::lround(frame_.width * scale_)),
      static_cast<std::uint16_t>(std::lround(frame_.height * scale_)), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
      XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK | XCB_CW_COLORMAP, values);
  if (xcb_generic_error_t* error = xcb_request_check(c, created)) {
    std::free(error);
    throw platform::PlatformError(kStackXErrorDomain, kRequestFailed, "无法创建拖放面板");
  }
  const StackAtoms& a = x_->atoms();
  markAsDropTarget(c, window_, a, "vantrix-stack drop panel");
  listener_ = x_->addListener([this](const xcb_generic_event_t& event) { handle(event); });
  x_->flush();
}

StackX11DropPanel::~StackX11DropPanel() {
  // A closed module asks no source for anything more.
  for (const auto& weak : *receivings_)
    if (auto receiving = weak.lock()) receiving->cancel();
  x_->removeListener(listener_);
  if (!x_->broken()) {
    xcb_destroy_window(x_->get(), window_);
    xcb_free_colormap(x_->get(), colormap_);
    x_->flush();
  }
}

void StackX11DropPanel::show(StackRect frame) {
  if (x_->broken()) return;
  xcb_connection_t* c = x_->get();
  frame_ = frame;
  // Listed in the order of the mask bits. Positions pass through a signed 32-bit value so that a
  // monitor left of or above the origin works: x = -100 at scale 1.5 is sent as -150 in two's
  // complement.
  const std::uint32_t geometry[] = {
      static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(frame.x * scale_))),
      static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(frame.y * scale_))),
      static_cast<std::uint32_t>(std::lround(frame.width * scale_)),
      static_cast<std::uint32_t>(std::lround(frame.height * scale_)), XCB_STACK_MODE_ABOVE};
  xcb_configure_window(c, window_,
                       XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT |
                           XCB_CONFIG_WINDOW_STACK_MODE,
                       geometry);
  // Mapped only after being configured, so the panel does not first appear at its old place.
  if (!mapped_) {
    xcb_map_window(c, window_);
    // Set before draw(), which does nothing while the panel is unmapped.
    mapped_ = true;
  }
  // The caption follows the capacity: every show draws the card again.
  draw();
  x_->flush();
}

void StackX11DropPanel::orderOut() {
  // Repeated calls are harmless: only a mapped panel is unmapped, and the window is kept for the
  // next show().
  if (!mapped_ || x_->broken()) return;
  xcb_unmap_window(x_->get(), window_);
  mapped_ = false;
  x_->flush();
}

void StackX11DropPanel::draw() {
  if (!mapped_) return;
  // Rounded the same way as in show(), so the surface matches the window's pixel size.
  const int width = static_cast<int>(std::lround(frame_.width * scale_));
  const int height = static_cast<int>(std::lround(frame_.height * scale_));
  cairo_surface_t* surface = cairo_xcb_surface_create(x_->get(), window_, visual_, width, height);
  cairo_t* cr = cairo_create(surface);
  // SOURCE replaces the pixels instead of blending, so the old card is wiped to full transparency.
  // Painting a transparent colour with OVER would leave it in place.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  // From here on coordinates are in points and cairo turns them into pixels.
  cairo_scale(cr, scale_, scale_);

  // The card's geometry is given with y growing upward from the bottom edge.
  const double viewHeight = frame_.height;
  const StackRect card = dropCardRect(frame_.width);
  // Cairo's y grows downward, so the card's top is measured from the other edge. With a view 200
  // high and a card at y = 20 that is 150 high, top is 30.
  const double top = viewHeight - card.y - card.height;
  const double r = kCardCornerRadius;
  cairo_new_path(cr);
  // Four quarter circles, clockwise from the top right corner; cairo joins each one to the next
  // with a straight line.
  cairo_arc(cr, card.x + card.width - r, top + r, r, -M_PI / 2, 0);
  cairo_arc(cr, card.x + card.width - r, top + card.height - r, r, 0, M_PI / 2);
  cairo_arc(cr, card.x + r, top + card.height - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, card.x + r, top + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgba(cr, kCardFill.red, kCardFill.green, kCardFill.blue, kCardFill.alpha);
  // Keeps the path for the outline. The stroke is centred on it, so half its width falls outside
  // the fill.
  cairo_fill_preserve(cr);
  cairo_set_source_rgba(cr, kCardOutline.red, kCardOutline.green, kCardOutline.blue, kCardOutline.alpha);
  cairo_set_line_width(cr, kCardOutlineWidth);
  cairo_stroke(cr);

  // Draws one line of text. `origin` is called with the measured width, so a caller can place the
  // text by how wide it came out.
  auto text = [&](const std::string& content, double size, PangoWeight weight, const StackColour& colour,
                  auto origin) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string(kPanelFont);
    // An absolute size leaves the font resolution out of it. scale_ already follows the screen's
    // DPI through cairo_scale, and a size in font points could apply it twice.
    pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
    pango_font_description_set_weight(font, weight);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, content.c_str(), static_cast<int>(content.size()));
    PangoRectangle logical{};
    pango_layout_get_extents(layout, nullptr, &logical);
    const double textWidth = logical.width / static_cast<double>(PANGO_SCALE);
    const double textHeight = logical.height / static_cast<double>(PANGO_SCALE);
    const StackPoint at = origin(textWidth);
    // `at.y` is the text's bottom edge counted from below, while Pango draws from the top left
    // corner. With a view of 200, y = 30 and a text height of 16, the text starts at 154.
    cairo_move_to(cr, at.x, viewHeight - at.y - textHeight);
    cairo_set_source_rgba(cr, colour.red, colour.green, colour.blue, colour.alpha);
    pango_cairo_show_layout(cr, layout);
    pango_font_description_free(font);
    g_object_unref(layout);
  };
  text(handler_.caption(), kCaptionSize, PANGO_WEIGHT_MEDIUM, kCaptionColour,
       [&](double w) { return dropCaptionOrigin(frame_.width, w); });
  text(kPlusSign, kPlusSize, PANGO_WEIGHT_LIGHT, kPlusColour, [&](double) { return dropPlusOrigin(frame_.width); });

  cairo_destroy(cr);
  // Passes cairo's remaining drawing to the connection. The callers of draw() then flush the
  // connection itself.
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
}

std::vector<std::string> StackX11DropPanel::namesOf(const std::vector<xcb_atom_t>& atoms) const {
  std::vector<std::pair<std::uint32_t, std::string>> known(knownTypes_.begin(), knownTypes_.end());
  return knownTypeNames(std::vector<std::uint32_t>(atoms.begin(), atoms.end()), known);
}

void StackX11DropPanel::handle(const xcb_generic_event_t& event) {
  const std::uint8_t type = eventType(event);
  if (type == XCB_EXPOSE) {
    const auto& expose = reinterpret_cast<const xcb_expose_event_t&>(event);
    // `count` tells how many Expose events still follow, so a burst of them leads to one redraw,
    // at its last.
    if (expose.window == window_ && expose.count == 0) {
      draw();
      x_->flush();
    }
  } else if (type == XCB_CLIENT_MESSAGE) {
    const auto& message = reinterpret_cast<const xcb_client_message_event_t&>(event);
    // The connection's listeners also see messages for other windows. Format 32 is what makes
    // reading data32 valid.
    if (message.window == window_ && message.format == 32) clientMessage(message);
  }
}

// The first word is the panel's window, as XDND asks of a target's replies. The fourth stays zero
// from the initialiser, which in XdndStatus belongs to an empty rectangle.
void StackX11DropPanel::sendToSource(xcb_window_t source, xcb_atom_t type, std::uint32_t l1, std::uint32_t l2,
                                     std::uint32_t l4) {
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = source;
  message.type = type;
  message.data.data32[0] = window_;
  message.data.data32[1] = l1;
  message.data.data32[2] = l2;
  message.data.data32[4] = l4;
  // With an empty event mask the server delivers the message to the client that created the source
  // window.
  xcb_send_event(x_->get(), 0, source, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
  x_->flush();
}

// Asks the handler afresh for each answer, so acceptance can change during a drag. The flags sent
// are 3 when accepting and 2 when refusing.
void StackX11DropPanel::answerPosition() {
  if (!drag_) return;
  const bool accept = handler_.acceptsDrag(namesOf(drag_->atoms));
  // Bit 1: positions are wanted on every move, so the answer can follow the module.
  sendToSource(drag_->source, x_->atoms().XdndStatus, (accept ? 1u : 0u) | 2u, 0,
               accept ? x_->atoms().XdndActionCopy : xcb_atom_t{XCB_ATOM_NONE});
}

void StackX11DropPanel::clientMessage(const xcb_client_message_event_t& message) {
  const StackAtoms& a = x_->atoms();
  const std::uint32_t* l = message.data.data32;
  const xcb_window_t source = l[0];
  if (!mapped_) {
    // Hidden, the panel is no target: whoever sends to it is refused and told so.
    drag_.reset();
    if (message.type == a.XdndPosition) sendToSource(source, a.XdndStatus, 2u, 0, XCB_ATOM_NONE);
    if (message.type == a.XdndDrop) sendToSource(source, a.XdndFinished, 0, XCB_ATOM_NONE, 0);
    return;
  }
  if (message.type == a.XdndEnter) {
    drag_ = std::make_shared<Drag>();
    drag_->source = source;
    const XdndEnterTypes entered = xdndEnterTypes(l);
    if (entered.listOnSourceWindow) {
      drag_->typesPending = true;
      std::weak_ptr<StackX11DropPanel> weak = weak_from_this();
      std::weak_ptr<Drag> dragWeak = drag_;
      const auto cookie = xcb_get_property(x_->get(), 0, source, a.XdndTypeList, XCB_ATOM_ATOM, 0, 1024);
      x_->onReply<xcb_get_property_reply_t>(cookie.sequence, [weak, dragWeak](xcb_get_property_reply_t* reply,
                                                                               xcb_generic_error_t*) {
        auto self = weak.lock();
        auto drag = dragWeak.lock();
        if (!self || !drag || drag != self->drag_) return;
        drag->typesPending = false;
        // A source without a readable list offers nothing we know.
        if (reply && reply->format == 32) {
          // The value's length is in bytes; the list holds four-byte atoms.
          const std::vector<std::uint32_t> atoms =
              atomList(static_cast<const std::uint8_t*>(xcb_get_property_value(reply)),
                       static_cast<std::size_t>(std::max(0, xcb_get_property_value_length(reply))));
          drag->atoms.assign(atoms.begin(), atoms.end());
          if (self->typesSeen_) self->typesSeen_(drag->atoms);
        }
        if (std::exchange(drag->positionWaiting, false)) self->answerPosition();
      });
    } else {
      drag_->atoms.assign(entered.atoms.begin(), entered.atoms.end());
      if (typesSeen_) typesSeen_(drag_->atoms);
    }
  } else if (message.type == a.XdndPosition) {
    if (!drag_ || drag_->source != source) return;
    const auto [px, py] = xdndPosition(l, scale_);
    drag_->position = {px, py};
    if (drag_->typesPending) {
      drag_->positionWaiting = true;
    } else {
      answerPosition();
    }
  } else if (message.type == a.XdndLeave) {
    if (drag_ && drag_->source == source) drag_.reset();
  } else if (message.type == a.XdndDrop) {
    std::shared_ptr<Drag> drag = std::exchange(drag_, nullptr);
    if (!drag || drag->source != source) {
      sendToSource(source, a.XdndFinished, 0, XCB_ATOM_NONE, 0);
      return;
    }
    std::vector<xcb_atom_t> atoms;
    std::vector<std::string> names;
    for (xcb_atom_t atom : drag->atoms) {
      for (const auto& [known, name] : knownTypes_) {
        if (known == atom) atoms.push_back(atom);
      }
    }
    names = namesOf(atoms);
    std::weak_ptr<StackX11DropPanel> weak = weak_from_this();
    auto finished = std::make_shared<bool>(false);
    auto finish = [weak, source, finished](bool taken) {
      auto self = weak.lock();
      if (!self || self->x_->broken() || std::exchange(*finished, true)) return;
      self->sendToSource(source, self->x_->atoms().XdndFinished, taken ? 1u : 0u,
                         taken ? self->x_->atoms().XdndActionCopy : xcb_atom_t{XCB_ATOM_NONE}, 0);
    };
    auto info = std::make_shared<X11DragInfo>(x_, source, std::move(names), std::move(atoms), drag->position, finish,
                                              receivings_);
    handler_.performDrop(info, finish);
  }
}

}  // namespace clipvane::stack::linux_impl
