#!/usr/bin/python3
"""A GTK 3 window of one solid colour, for pictures of known pixels on Wayland.

    gtk_color_window.py TITLE RRGGBB WIDTH HEIGHT [--fullscreen MONITOR] [--animate]

The window has no decorations. --fullscreen fills that monitor (GNOME places Wayland
windows itself, so a full-screen window is the one place a client can name);
--animate alternates two shades of the colour about 60 times a second, so a compositor sends
frames all the time (recordings, benchmarks). Prints "ready" once drawn."""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

title, colour = sys.argv[1], sys.argv[2]
width, height = int(sys.argv[3]), int(sys.argv[4])
options = sys.argv[5:]
# Painted by a style sheet rather than cairo (no cairo bindings needed).
dark = "%02x%02x%02x" % tuple(max(0, int(colour[i:i + 2], 16) - 4) for i in (0, 2, 4))
css = Gtk.CssProvider()
css.load_from_data(f"window {{ background-color: #{colour}; }} window.odd {{ background-color: #{dark}; }}"
                   .encode())
Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), css,
                                         Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
shades = [Gdk.RGBA(), Gdk.RGBA()]
shades[0].parse("#" + colour)
shades[1].parse("#" + dark)
GLib.set_prgname(title)
window = Gtk.Window(title=title)
window.set_decorated(False)
window.set_default_size(width, height)
frames = [0]
shown = [False]


def drawn(*_):
    if not shown[0]:
        shown[0] = True
        # The compositor shows the buffer a frame or two after the commit.
        GLib.timeout_add(300, lambda: print("ready", flush=True) or False)
    return False


def tick():
    frames[0] += 1
    window.override_background_color(Gtk.StateFlags.NORMAL, shades[frames[0] % 2])
    return True


def mapped(*_):
    # The first paint after the map is the window's first frame on screen.
    window.get_frame_clock().connect("after-paint", drawn)
    return False


window.connect("map-event", mapped)
if "--animate" in options:
    GLib.timeout_add(16, tick)
window.connect("destroy", Gtk.main_quit)
if "--fullscreen" in options:
    monitor = int(options[options.index("--fullscreen") + 1])
    window.fullscreen_on_monitor(window.get_screen(), monitor)
window.show_all()
Gtk.main()
