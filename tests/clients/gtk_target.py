#!/usr/bin/python3
"""gtk_target: a GTK 3 window that takes drops of text/uri-list only.

    gtk_target.py X Y W H

Prints "ready 0xID" once shown and "uris [...]" (JSON) for every drop. Its WM_CLASS
is gtk-target. Runs until its standard input ends."""
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11, GLib, Gtk  # noqa: E402,F401

x, y, w, h = (int(v) for v in sys.argv[1:5])
GLib.set_prgname("gtk-target")
win = Gtk.Window(title="gtk-target")
win.set_default_size(w, h)
win.move(x, y)
win.add(Gtk.Label(label="drop here"))
win.drag_dest_set(Gtk.DestDefaults.ALL, [Gtk.TargetEntry.new("text/uri-list", 0, 0)], Gdk.DragAction.COPY)


def received(widget, context, px, py, data, info, time):
    print("uris", json.dumps(data.get_uris()), flush=True)


def mapped(widget, _event):
    print("ready 0x%x" % widget.get_window().get_xid(), flush=True)
    return False


def stdin_closed(_source, _condition):
    Gtk.main_quit()
    return False


win.connect("drag-data-received", received)
win.connect("map-event", mapped)
win.connect("destroy", Gtk.main_quit)
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, stdin_closed)
win.show_all()
Gtk.main()
