#!/usr/bin/python3
"""A GTK 3 window of ordinary widgets with known texts, for text recognition tests.

    gtk_text_window.py X Y TEXTS_JSON

TEXTS_JSON: {"title", "labels": [...], "entries": [...], "buttons": [...], "checks": [...]}.
Shows the window at X, Y and prints "ready" once it is on screen."""
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

x, y, spec = int(sys.argv[1]), int(sys.argv[2]), json.loads(sys.argv[3])
window = Gtk.Window(title="text")
window.set_decorated(False)
window.move(x, y)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=10, margin=18)
window.add(box)
title = Gtk.Label(xalign=0)
title.set_markup(f"<b><big>{GLib.markup_escape_text(spec['title'])}</big></b>")
box.pack_start(title, False, False, 0)
for text in spec["labels"]:
    box.pack_start(Gtk.Label(label=text, xalign=0), False, False, 0)
for text in spec["entries"]:
    entry = Gtk.Entry(text=text, width_chars=34)
    box.pack_start(entry, False, False, 0)
for text in spec["checks"]:
    box.pack_start(Gtk.CheckButton(label=text, active=True), False, False, 0)
buttons = Gtk.Box(spacing=40)
for text in spec["buttons"]:
    buttons.pack_start(Gtk.Button(label=text), False, False, 0)
box.pack_start(buttons, False, False, 0)


def mapped(*_):
    # Drawing follows the map within a frame or two; wait a little more so that
    # everything is on screen before the capture.
    GLib.timeout_add(500, lambda: print("ready", flush=True) or False)
    return False


window.connect("map-event", mapped)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
