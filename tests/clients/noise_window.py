#!/usr/bin/python3
"""noise_window: a window tiled with random pixels, which no PNG encoder can shrink
much (a screenshot of it is far larger than a disk block).

    noise_window.py X Y W H

Prints "ready 0xID" once mapped; runs until its standard input ends."""
import os
import sys

from Xlib import X, display

x, y, w, h = (int(v) for v in sys.argv[1:5])
d = display.Display()
screen = d.screen()
side = 128
tile = screen.root.create_pixmap(side, side, screen.root_depth)
gc = tile.create_gc()
tile.put_image(gc, 0, 0, side, side, X.ZPixmap, screen.root_depth, 0, os.urandom(side * side * 4))
win = screen.root.create_window(x, y, w, h, 0, screen.root_depth, X.InputOutput, X.CopyFromParent,
                                background_pixmap=tile, override_redirect=True, event_mask=X.StructureNotifyMask)
win.map()
d.flush()
while d.next_event().type != X.MapNotify:
    pass
d.sync()
print("ready 0x%x" % win.id, flush=True)
sys.stdin.read()
