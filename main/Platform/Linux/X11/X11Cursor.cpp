#include "Platform/Linux/X11/X11Cursor.h"

#include <xcb/xfixes.h>

namespace clipvane::platform::linux_impl {

X11CursorRead::X11CursorRead(X11Connection& x)
    : x_(x), sequence_(xcb_xfixes_get_cursor_image(x.get()).sequence) {
  xcb_flush(x.get());
}

X11CursorRead::~X11CursorRead() {
  if (!taken_) xcb_discard_reply(x_.get(), sequence_);
}

const std::optional<X11CursorImage>& X11CursorRead::take() {
  if (taken_) return image_;
  taken_ = true;
  auto r = x_.reply<xcb_xfixes_get_cursor_image_reply_t>(xcb_xfixes_get_cursor_image_cookie_t{sequence_});
  if (!r) return image_;
  X11CursorImage& cursor = image_.emplace();
  cursor.area = PixelRect{r->x - r->xhot, r->y - r->yhot, r->width, r->height};
  cursor.serial = r->cursor_serial;
  const std::uint32_t* data = xcb_xfixes_get_cursor_image_cursor_image(r.p);
  cursor.argb.assign(data, data + xcb_xfixes_get_cursor_image_cursor_image_length(r.p));
  return image_;
}

std::optional<X11CursorImage> readX11Cursor(X11Connection& x) { return X11CursorRead(x).take(); }

void drawX11Cursor(const X11CursorImage& cursor, const Rect& source, Bitmap& frame, const PixelRect& dest) {
  drawCursor(cursor, source, frame, dest);
}

}  // namespace clipvane::platform::linux_impl
