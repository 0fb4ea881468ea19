#!/usr/bin/python3
"""xds_target: an XDND target that takes nothing but X Direct Save promises.

    xds_target.py FOLDER X Y W H [--proxy] [--path PATH] [--conversions N] [--vanish]

Accepts a drag only when the source offers XdndDirectSave0. On the drop it writes
file://<host>/FOLDER/<the name the source proposes> into the source window's
XdndDirectSave0 property, converts the XdndDirectSave0 selection and reports the
source's answer: prints "ready 0xID" once mapped, "answer S" (or E, F, or "none" when
the source refused the conversion) after each drop. Runs until its standard input
ends. With --proxy the window takes drops through a proxy window (XdndProxy), as
desktops do for their root windows. A target of the hostile kind: --path writes
file://PATH (any path) instead; --conversions N converts N times and prints each
answer; --vanish destroys its window when the drop arrives, answering nothing."""
import os
import select
import socket
import sys
import urllib.parse

from Xlib import X, Xatom, display
from Xlib.protocol import event

folder = sys.argv[1]
x, y, w, h = (int(v) for v in sys.argv[2:6])
options = sys.argv[6:]
exact_path = options[options.index("--path") + 1] if "--path" in options else None
conversions = int(options[options.index("--conversions") + 1]) if "--conversions" in options else 1
vanish = "--vanish" in options
awaited = 0
d = display.Display()
screen = d.screen()
atom = d.intern_atom
XdndAware, XdndEnter, XdndPosition, XdndStatus = atom("XdndAware"), atom("XdndEnter"), atom("XdndPosition"), atom("XdndStatus")
XdndLeave, XdndDrop, XdndFinished, XdndTypeList = atom("XdndLeave"), atom("XdndDrop"), atom("XdndFinished"), atom("XdndTypeList")
XdndSelection, XdndActionCopy, XDS = atom("XdndSelection"), atom("XdndActionCopy"), atom("XdndDirectSave0")
TEXT_PLAIN, ANSWER = atom("text/plain"), atom("XDS_ANSWER")

win = screen.root.create_window(
    x, y, w, h, 0, screen.root_depth, X.InputOutput, X.CopyFromParent,
    background_pixel=0x999999, event_mask=X.StructureNotifyMask | X.PropertyChangeMask)
win.set_wm_name("xds-target")
win.set_wm_class("xds-target", "Xds-target")
win.set_wm_normal_hints(flags=1 | 4 | 8, x=x, y=y, width=w, height=h)
if "--proxy" in sys.argv:
    proxy = screen.root.create_window(-10, -10, 1, 1, 0, 0, X.InputOnly, X.CopyFromParent)
    XdndProxy = atom("XdndProxy")
    proxy.change_property(XdndProxy, Xatom.WINDOW, 32, [proxy.id])
    proxy.change_property(XdndAware, Xatom.ATOM, 32, [5])
    win.change_property(XdndProxy, Xatom.WINDOW, 32, [proxy.id])
else:
    win.change_property(XdndAware, Xatom.ATOM, 32, [5])
win.map()
d.flush()
while d.next_event().type != X.MapNotify:
    pass
print("ready 0x%x" % win.id, flush=True)

source = None
offered = False


def send(to, kind, data):
    message = event.ClientMessage(window=to, client_type=kind, data=(32, data + [0] * (5 - len(data))))
    d.create_resource_object("window", to).send_event(message, event_mask=0)
    d.flush()


def handle(e):
    global source, offered, awaited
    if e.type == X.ClientMessage:
        data = list(e.data[1])
        if e.client_type == XdndEnter:
            source = data[0]
            types = data[2:5]
            if data[1] & 1:
                prop = d.create_resource_object("window", source).get_full_property(XdndTypeList, Xatom.ATOM)
                types = list(prop.value) if prop else []
            offered = XDS in types
        elif e.client_type == XdndPosition:
            send(source, XdndStatus, [win.id, 1 if offered else 0, 0, 0, XdndActionCopy if offered else 0])
        elif e.client_type == XdndLeave:
            source, offered = None, False
        elif e.client_type == XdndDrop:
            if vanish:
                win.destroy()
                d.flush()
                print("vanished", flush=True)
                return
            if not offered:
                send(source, XdndFinished, [win.id, 0, 0])
                return
            src = d.create_resource_object("window", source)
            proposed = src.get_full_property(XDS, X.AnyPropertyType)
            name = os.path.basename(bytes(proposed.value).decode() if proposed else "unnamed")
            path = exact_path or os.path.join(folder, name)
            uri = "file://%s%s" % (socket.gethostname(), urllib.parse.quote(path))
            src.change_property(XDS, TEXT_PLAIN, 8, uri.encode())
            awaited = conversions
            for _ in range(conversions):
                win.convert_selection(XdndSelection, XDS, ANSWER, data[2])
            d.flush()
    elif e.type == X.SelectionNotify and source is not None:
        answer = "none"
        if e.property != X.NONE:
            prop = win.get_full_property(ANSWER, X.AnyPropertyType)
            answer = bytes(prop.value).decode() if prop else "none"
        print("answer", answer, flush=True)
        awaited -= 1
        if awaited > 0:
            return
        ok = answer == "S"
        send(source, XdndFinished, [win.id, 1 if ok else 0, XdndActionCopy if ok else 0])
        source, offered = None, False


while True:  # until the input ends or the X server goes
    r, _, _ = select.select([sys.stdin, d.fileno()], [], [])
    if sys.stdin in r and not sys.stdin.readline():
        break
    try:
        pending = d.pending_events()
    except Exception:  # the X server went away with the test's desktop
        break
    while pending and d.pending_events():
        handle(d.next_event())
