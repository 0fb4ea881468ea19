"""A GTK 3 window that is a drag source, for the addon's drop tests.

    python3 gtk_drag_source.py --geometry 200x200+100+100 [--uri PATH]... [--png PATH]
        [--text TEXT] [--xds NAME --xds-mode S|F|E|link|hardlink|swap|hang|late --xds-data PATH]

Offers the targets given, in that order: text/uri-list (file URIs of the paths),
image/png (the file's bytes), text/plain, and X Direct Save (XdndDirectSave0) with the
proposed file NAME. On the XdndDirectSave0 request it reads the URI the target wrote
into its window's property and then, by mode: S writes the data there and answers
"S"; F answers "F" and hands the data as application/octet-stream; E answers "E";
link puts a symbolic link to the data file there and answers "S"; hardlink puts a
hard link to the data file there and answers "S"; swap renames the target's folder
away, puts a symbolic link to the folder "elsewhere" beside the data file in its
place, writes the data there and answers "S"; late answers "S"
after half a second, as archive managers do; hang never answers. Prints
"ready <window id>" once shown and one line per request it served.
"""
import argparse
import os
import sys
import time
import urllib.parse
import urllib.request

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11, GLib, Gtk  # noqa: E402
from Xlib import X, display as xdisplay  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--geometry", default="200x200+100+100")
parser.add_argument("--uri", action="append", default=[])
parser.add_argument("--png")
parser.add_argument("--text")
parser.add_argument("--xds")
parser.add_argument("--xds-mode", default="S")
parser.add_argument("--xds-data")
args = parser.parse_args()

size, _, rest = args.geometry.partition("+")
width, height = (int(v) for v in size.split("x"))
left, top = (int(v) for v in rest.split("+"))

targets = []
if args.uri:
    targets.append("text/uri-list")
if args.png:
    targets.append("image/png")
if args.text:
    targets.append("text/plain")
if args.xds:
    targets += ["XdndDirectSave0", "application/octet-stream"]

xlib = xdisplay.Display()
XDS = xlib.intern_atom("XdndDirectSave0")
TEXT_PLAIN = xlib.intern_atom("text/plain")


def log(text):
    print(text, flush=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def source_xid(context):
    return GdkX11.X11Window.get_xid(context.get_source_window())


def on_begin(widget, context):
    if args.xds:
        w = xlib.create_resource_object("window", source_xid(context))
        w.change_property(XDS, TEXT_PLAIN, 8, args.xds.encode())
        xlib.flush()


def save_target(context):
    """The path the target asked the promised file to be saved at."""
    w = xlib.create_resource_object("window", source_xid(context))
    prop = w.get_full_property(XDS, X.AnyPropertyType)
    uri = bytes(prop.value).decode() if prop else ""
    log(f"xds-uri {uri}")
    parsed = urllib.parse.urlparse(uri)
    return urllib.request.url2pathname(parsed.path)


def on_get(widget, context, data, info, stamp):
    name = targets[info]
    log(f"get {name}")
    atom = Gdk.Atom.intern(name, False)
    if name == "text/uri-list":
        text = "".join((p if "://" in p else "file://" + urllib.parse.quote(os.path.abspath(p))) + "\r\n"
                       for p in args.uri)
        data.set(atom, 8, text.encode())
    elif name == "image/png":
        data.set(atom, 8, read(args.png))
    elif name == "text/plain":
        data.set(atom, 8, args.text.encode())
    elif name == "application/octet-stream":
        data.set(atom, 8, read(args.xds_data))
    elif name == "XdndDirectSave0":
        mode = args.xds_mode
        if mode == "hang":
            time.sleep(75)
            return
        path = save_target(context)
        if mode in ("S", "late"):
            if mode == "late":
                time.sleep(0.5)
            with open(path, "wb") as f:
                f.write(read(args.xds_data))
            answer = b"S"
        elif mode == "link":
            os.symlink(os.path.abspath(args.xds_data), path)
            answer = b"S"
        elif mode == "hardlink":
            os.link(os.path.abspath(args.xds_data), path)
            answer = b"S"
        elif mode == "swap":
            folder = os.path.dirname(path)
            elsewhere = os.path.join(os.path.dirname(os.path.abspath(args.xds_data)), "elsewhere")
            os.rename(folder, os.path.join(os.path.dirname(folder), "moved-away-" + os.path.basename(folder)[-8:]))
            os.symlink(elsewhere, folder)
            with open(path, "wb") as f:
                f.write(read(args.xds_data))
            answer = b"S"
        else:
            answer = mode.encode()
        data.set(atom, 8, answer)


def on_end(widget, context):
    log("end")


window = Gtk.Window(title="drag source")
window.set_default_size(width, height)
window.move(left, top)
box = Gtk.EventBox()
box.add(Gtk.Label(label="drag me"))
window.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK,
                    [Gtk.TargetEntry.new(t, 0, i) for i, t in enumerate(targets)], Gdk.DragAction.COPY)
box.connect("drag-begin", on_begin)
box.connect("drag-data-get", on_get)
box.connect("drag-end", on_end)
window.connect("destroy", Gtk.main_quit)


def announce(*_):
    GLib.timeout_add(200, lambda: log(f"ready {GdkX11.X11Window.get_xid(window.get_window()):x}") and False)
    return False


window.connect("map-event", announce)
window.show_all()
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_HUP | GLib.IO_IN,
                  lambda *_: Gtk.main_quit())
Gtk.main()
