#!/usr/bin/python3
"""A native Wayland window of one colour (GTK 3, GDK_BACKEND=wayland), undecorated.

    wl_solid_window.py APP_ID RRGGBB [W H]

Its app_id is APP_ID. Prints "ready" once its first frame has been drawn and a little
time has passed for the compositor to show it. Runs until killed or its window closed."""
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

app_id, colour = sys.argv[1], sys.argv[2]
width, height = (int(v) for v in sys.argv[3:5]) if len(sys.argv) >= 5 else (400, 300)
# The Wayland app_id is the program name GTK is given.
GLib.set_prgname(app_id)
window = Gtk.Window(title=app_id)
window.set_decorated(False)
window.set_default_size(width, height)
css = Gtk.CssProvider()
css.load_from_data(f"window {{ background-color: #{colour}; background-image: none; }}".encode())
Gtk.StyleContext.add_provider_for_screen(window.get_screen(), css, Gtk.STYLE_PROVIDER_PRIORITY_USER)


def mapped(*_):
    # The first frame follows the map within a frame or two.
    GLib.timeout_add(300, lambda: print("ready", flush=True) or False)
    return False


window.connect("map-event", mapped)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
