#!/usr/bin/python3
"""xdnd_hostile: an X client that talks XDND to the addon without being asked to.

    xdnd_hostile.py

Takes one command per line on standard input and answers each with one line:
  owner                 -> "owner 0xID" (the XdndSelection owner, 0x0 for none)
  uris                  -> "uris <the text/uri-list it converted>" or "uris none"
  save 0xWINDOW PATH    -> writes file://PATH into WINDOW's XdndDirectSave0 property,
                           converts XdndDirectSave0: "save <answer>" or "save none"
  drop 0xWINDOW URI     -> takes XdndSelection itself, offering text/uri-list = URI, and
                           sends XdndEnter, XdndPosition and XdndDropto WINDOW as a source:
                           "status <accepted 0|1>" (or "status none"), then
                           "finished <accepted 0|1>" (or "finished none")
A conversion or an answer that does not come within two seconds counts as none."""
import select
import sys
import time
import urllib.parse

from Xlib import X, Xatom, display
from Xlib.protocol import event

d = display.Display()
screen = d.screen()
atom = d.intern_atom
XdndSelection, XDS, URI_LIST = atom("XdndSelection"), atom("XdndDirectSave0"), atom("text/uri-list")
XdndEnter, XdndPosition, XdndStatus = atom("XdndEnter"), atom("XdndPosition"), atom("XdndStatus")
XdndDrop, XdndFinished, XdndActionCopy = atom("XdndDrop"), atom("XdndFinished"), atom("XdndActionCopy")
TEXT_PLAIN, INTO = atom("text/plain"), atom("HOSTILE_INTO")
win = screen.root.create_window(-10, -10, 1, 1, 0, 0, X.InputOnly, X.CopyFromParent,
                                event_mask=X.PropertyChangeMask)
d.flush()
offered = b""


def next_event(kinds, seconds=2.0):
    """The next event of these kinds; selection requests meanwhile are served."""
    deadline = time.monotonic() + seconds
    while True:
        while d.pending_events():
            e = d.next_event()
            if e.type == X.SelectionRequest:
                serve(e)
            elif e.type in kinds:
                return e
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        select.select([d.fileno()], [], [], left)


def serve(e):
    ok = e.target == URI_LIST and offered
    if ok:
        e.requestor.change_property(e.property, URI_LIST, 8, offered)
    reply = event.SelectionNotify(time=e.time, requestor=e.requestor, selection=e.selection, target=e.target,
                                  property=e.property if ok else X.NONE)
    e.requestor.send_event(reply)
    d.flush()


def convert(target):
    win.convert_selection(XdndSelection, target, INTO, X.CurrentTime)
    d.flush()
    e = next_event((X.SelectionNotify,))
    if e is None or e.property == X.NONE:
        return "none"
    prop = win.get_full_property(INTO, X.AnyPropertyType)
    return bytes(prop.value).decode(errors="replace").strip() if prop else "none"


def send(to, kind, data):
    message = event.ClientMessage(window=to, client_type=kind, data=(32, [win.id] + data + [0] * (4 - len(data))))
    d.create_resource_object("window", to.id if hasattr(to, "id") else to).send_event(message, event_mask=0)
    d.flush()


def answer(line):
    global offered
    words = line.split(" ", 2)
    if words[0] == "owner":
        owner = d.get_selection_owner(XdndSelection)
        return "owner 0x%x" % getattr(owner, "id", owner)
    if words[0] == "uris":
        return "uris " + convert(URI_LIST)
    if words[0] == "save":
        target = d.create_resource_object("window", int(words[1], 16))
        target.change_property(XDS, TEXT_PLAIN, 8, ("file://" + urllib.parse.quote(words[2])).encode())
        d.flush()
        return "save " + convert(XDS)
    if words[0] == "drop":
        to = int(words[1], 16)
        offered = (words[2] + "\r\n").encode()
        win.set_selection_owner(XdndSelection, X.CurrentTime)
        send(to, XdndEnter, [5 << 24, URI_LIST, 0, 0])
        send(to, XdndPosition, [0, (2300 << 16) | 90, X.CurrentTime, XdndActionCopy])
        status = next_event((X.ClientMessage,))
        send(to, XdndDrop, [0, X.CurrentTime])
        finished = next_event((X.ClientMessage,), 3.0)
        # Let the addon convert the list if it meant to: its requests are served here.
        next_event((), 1.0)
        return "status %s\nfinished %s" % (
            status.data[1][1] & 1 if status and status.client_type == XdndStatus else "none",
            finished.data[1][1] & 1 if finished and finished.client_type == XdndFinished else "none")
    return "unknown"


print("ready 0x%x" % win.id, flush=True)
for line in sys.stdin:
    print(answer(line.strip()), flush=True)
