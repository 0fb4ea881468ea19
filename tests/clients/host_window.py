#!/usr/bin/python3
"""host_window: stands in for the host's window in drag-out tests.

    host_window.py X Y W H [PID]

A plain X window that selects button presses, as a toolkit's window does: a press in
it gives this client the implicit pointer grab, exactly as the host's own window holds
it when the host calls "drag". With PID, _NET_WM_PID says the window belongs to that
process (the host's own windows carry the host's). Prints "ready 0xID" once mapped; runs until its
standard input ends (or it is killed)."""
import select
import sys

from Xlib import X, Xatom, display

x, y, w, h = (int(v) for v in sys.argv[1:5])
d = display.Display()
screen = d.screen()
win = screen.root.create_window(
    x, y, w, h, 0, screen.root_depth, X.InputOutput, X.CopyFromParent,
    background_pixel=0x336699,
    event_mask=X.ButtonPressMask | X.ButtonReleaseMask | X.PointerMotionMask | X.StructureNotifyMask)
win.set_wm_name("host-window")
win.set_wm_class("host-window", "Host-window")
win.set_wm_normal_hints(flags=1 | 4 | 8, x=x, y=y, width=w, height=h)  # USPosition, PPosition, PSize
if len(sys.argv) > 5:
    win.change_property(d.intern_atom("_NET_WM_PID"), Xatom.CARDINAL, 32, [int(sys.argv[5])])
win.map()
d.flush()
while True:
    e = d.next_event()
    if e.type == X.MapNotify:
        break
print("ready 0x%x" % win.id, flush=True)
while True:  # until the input ends or the X server goes
    r, _, _ = select.select([sys.stdin, d.fileno()], [], [])
    if sys.stdin in r and not sys.stdin.readline():
        break
    try:
        pending = d.pending_events()
    except Exception:  # the X server went away with the test's desktop
        break
    while pending and d.pending_events():
        d.next_event()
