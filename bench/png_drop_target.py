#!/usr/bin/python3
"""A GTK 3 window that takes drops of image/png, the peer of bench/drop_panel.py.

    png_drop_target.py X Y W H FOLDER

Prints "ready" once shown and "got N" when the N bytes of a drop are written into
FOLDER. Runs until its standard input ends."""
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

x, y, w, h = (int(v) for v in sys.argv[1:5])
folder = sys.argv[5]
win = Gtk.Window(type=Gtk.WindowType.POPUP)
win.set_default_size(w, h)
win.move(x, y)
win.add(Gtk.Label(label="drop a picture"))
win.drag_dest_set(Gtk.DestDefaults.ALL, [Gtk.TargetEntry.new("image/png", 0, 0)], Gdk.DragAction.COPY)


def received(widget, context, px, py, data, info, stamp):
    payload = data.get_data()
    with open(os.path.join(folder, "received.png"), "wb") as f:
        f.write(payload)
    print("got", len(payload), flush=True)


win.connect("drag-data-received", received)
win.connect("map-event", lambda *_: GLib.timeout_add(200, lambda: print("ready", flush=True) and False))
win.show_all()
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_HUP | GLib.IO_IN, lambda *_: Gtk.main_quit())
Gtk.main()
