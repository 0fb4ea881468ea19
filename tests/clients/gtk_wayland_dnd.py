#!/usr/bin/python3
"""A full-screen GTK 3 window on a Wayland display that is a drag source, a drop target,
or both, for the addon's tests in a Wayland session (GDK_BACKEND=wayland).

    gtk_wayland_dnd.py APP_ID MONITOR [--uri PATH]... [--png PATH] [--take uri|png]... [--into DIR]

As a source it offers text/uri-list (file URIs of the paths) and image/png (the file's
bytes). As a target (--take) it takes those types: a file list is copied into DIR, as a
file manager does; PNG data is written to DIR/dropped.png. GNOME places Wayland windows
itself, so the window fills monitor MONITOR: the one place a client can name. Prints
"ready" once drawn, "press X Y" for every button press (window coordinates), "get TYPE"
for every request it serves, "end" at the end of its drags and "took TYPE PATH" for a
drop kept. Runs until its standard input ends."""
import argparse
import os
import shutil
import sys
import urllib.parse

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("app_id")
parser.add_argument("monitor", type=int)
parser.add_argument("--uri", action="append", default=[])
parser.add_argument("--png")
parser.add_argument("--take", action="append", default=[])
parser.add_argument("--into")
args = parser.parse_args()


def log(text):
    print(text, flush=True)


GLib.set_prgname(args.app_id)
window = Gtk.Window(title=args.app_id)
window.set_decorated(False)
box = Gtk.EventBox()
box.add(Gtk.Label(label=args.app_id))
window.add(box)
box.connect("button-press-event", lambda _w, e: log(f"press {int(e.x)} {int(e.y)}") or False)

offered = (["text/uri-list"] if args.uri else []) + (["image/png"] if args.png else [])
if offered:
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new(t, 0, i) for i, t in enumerate(offered)],
                        Gdk.DragAction.COPY)

    def on_get(_widget, _context, data, info, _stamp):
        name = offered[info]
        log(f"get {name}")
        if name == "text/uri-list":
            data.set_uris(["file://" + urllib.parse.quote(os.path.abspath(p)) for p in args.uri])
        else:
            with open(args.png, "rb") as f:
                data.set(Gdk.Atom.intern(name, False), 8, f.read())

    box.connect("drag-data-get", on_get)
    box.connect("drag-end", lambda *_: log("end"))

taken = {"uri": "text/uri-list", "png": "image/png"}
if args.take:
    window.drag_dest_set(Gtk.DestDefaults.ALL, [Gtk.TargetEntry.new(taken[t], 0, i) for i, t in enumerate(args.take)],
                         Gdk.DragAction.COPY)

    def received(_widget, _context, _x, _y, data, _info, _time):
        kind = data.get_target().name()
        if kind == "text/uri-list":
            for uri in data.get_uris():
                path = urllib.request.url2pathname(urllib.parse.urlparse(uri).path)
                kept = os.path.join(args.into, os.path.basename(path))
                shutil.copyfile(path, kept)
                log(f"took {kind} {kept}")
        else:
            kept = os.path.join(args.into, "dropped.png")
            with open(kept, "wb") as f:
                f.write(data.get_data())
            log(f"took {kind} {kept}")

    import urllib.request  # noqa: E402
    window.connect("drag-data-received", received)

shown = [False]


def drawn(*_):
    if not shown[0]:
        shown[0] = True
        GLib.timeout_add(300, lambda: log("ready") or False)
    return False


window.connect("map-event", lambda *_: window.get_frame_clock().connect("after-paint", drawn) and False)
window.connect("destroy", Gtk.main_quit)
window.fullscreen_on_monitor(window.get_screen(), args.monitor)
window.show_all()
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP,
                  lambda *_: Gtk.main_quit())
Gtk.main()
