"""The addon in a Wayland session: the host's windows on Xwayland, drags of native
Wayland applications (GTK 3 with GDK_BACKEND=wayland). On a private headless GNOME
(gnome-shell with Xwayland, tests/harness/wayland_sessions.py) the pointer and button
come through org.gnome.Mutter.RemoteDesktop, as a user's would: a native drag into
the corner zone shows the panel and drops (a file, PNG data); one ending elsewhere
leaves no trace; a click in the corner with no drag reaches the window beneath; a
drag out of the host lands in a native window. On a private headless sway with
Xwayland, whose pointer is a virtual one, the same native drag shows the panel but its
data cannot be read: the drop ends in the incoming-drop notice."""
import contextlib
import hashlib
import os
import queue
import subprocess
import sys
import threading
import time

import pytest
from PIL import Image

from conftest import BUILD, ROOT, needs_addon_host
from stack_drops import PANEL_NAME, Host, wait_until

sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))
import wayland_sessions as ws  # noqa: E402
from gi.repository import GLib  # noqa: E402

pytestmark = needs_addon_host

PYTHON = "/usr/bin/python3"
CLIENT = os.path.join(ROOT, "tests", "clients", "gtk_wayland_dnd.py")
HOST_WINDOW = os.path.join(ROOT, "tests", "clients", "host_window.py")
MONITOR = (1920, 1080)
ZONE_CENTRE = (MONITOR[0] - 120, 94)
MIDDLE = (MONITOR[0] // 2, MONITOR[1] // 2)


class Pointer:
    """The shell's pointer through a remote-desktop session: relative motion only (an
    absolute one needs a stream), so it is first pushed into the bottom-left corner,
    where it stops, and then kept track of."""

    def __init__(self, session):
        self.s = session
        self.s._input("NotifyPointerMotionRelative", GLib.Variant("(dd)", (-100000.0, 0.0)))
        self.s._input("NotifyPointerMotionRelative", GLib.Variant("(dd)", (0.0, 100000.0)))
        time.sleep(0.05)
        self.at = (0, MONITOR[1] - 1)

    def move(self, x, y, steps=1, pause=0.0):
        x0, y0 = self.at
        for i in range(1, steps + 1):
            tx, ty = x0 + (x - x0) * i // steps, y0 + (y - y0) * i // steps
            self.s._input("NotifyPointerMotionRelative",
                          GLib.Variant("(dd)", (float(tx - self.at[0]), float(ty - self.at[1]))))
            self.at = (tx, ty)
            time.sleep(pause)

    def button(self, down):
        self.s._input("NotifyPointerButton", GLib.Variant("(ib)", (0x110, down)))

    def drag(self, start, end, hold=0.8, while_held=None, still=False):
        """Press at `start`, move to `end` in steps, move a little there for `hold`
        seconds (the bridge passes the drag on to a window as the pointer moves), release.
        `still`: no move at all after arriving, only the wait, as a hand that stops dead."""
        self.move(*start)
        # Later than a double click after an earlier press.
        time.sleep(0.5)
        self.button(True)
        time.sleep(0.1)
        self.move(*end, steps=40, pause=0.02)
        if still:
            time.sleep(hold)
        else:
            for i in range(max(1, int(hold / 0.1))):
                self.move(end[0] + (4 if i % 2 else -4), end[1])
                time.sleep(0.1)
            self.move(*end)
            time.sleep(0.1)
        seen = while_held() if while_held else None
        self.button(False)
        return seen


def click(pointer):
    pointer.button(True)
    time.sleep(0.05)
    pointer.button(False)


def in_zone(px, py):
    return MONITOR[0] - 240 <= px < MONITOR[0] and 0 <= py < 188


def x(env, *argv):
    return subprocess.run(argv, env=env, capture_output=True, text=True, timeout=30)


def panel_viewable(env):
    found = x(env, "xdotool", "search", "--name", PANEL_NAME).stdout.split()
    return bool(found) and "IsViewable" in x(env, "xwininfo", "-id", found[0]).stdout


class Client:
    def __init__(self, env, *args):
        self.proc = subprocess.Popen([PYTHON, CLIENT, *args], env=dict(env, GDK_BACKEND="wayland"),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True, start_new_session=True)
        self.lines = []
        self.arrived = queue.Queue()
        threading.Thread(target=lambda: [self.arrived.put(l.strip()) for l in self.proc.stdout], daemon=True).start()
        assert self.line(lambda l: l == "ready", 30), "the window did not show"

    def line(self, wanted, timeout=10):
        """The first line so far or within `timeout` seconds that is `wanted`, taken out."""
        deadline = time.monotonic() + timeout
        while True:
            for line in self.lines:
                if wanted(line):
                    self.lines.remove(line)
                    return line
            try:
                self.lines.append(self.arrived.get(timeout=max(0.0, deadline - time.monotonic())))
            except queue.Empty:
                return None

    def drain(self, quiet=0.3):
        """Forgets every line so far and those within `quiet` seconds."""
        while self.line(lambda _: True, quiet):
            pass
        self.lines.clear()

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


@pytest.fixture(scope="module")
def gnome():
    missing = ws.missing_packages("gnome")
    if missing:
        pytest.skip(f"missing {missing}")
    with ws.gnome_session(monitors=[MONITOR], x11=True) as g:
        yield g


@pytest.fixture
def pictures(tmp_path):
    png = tmp_path / "stack picture.png"
    Image.new("RGB", (120, 80), (200, 40, 90)).save(png)
    return png


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


@pytest.mark.parametrize("offer", ["file", "data"])
def test_a_native_drag_into_the_corner_and_one_ending_elsewhere(gnome, tmp_path, pictures, offer):
    env = dict(gnome.env, TMPDIR=str(tmp_path))
    args = ["--uri", str(pictures)] if offer == "file" else ["--png", str(pictures)]
    # The source takes drops itself: a drag ending away from the corner lands there.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    source = Client(env, "wayland-source", "0", *args, "--take", "uri", "--take", "png", "--into", str(elsewhere))
    host = Host(env)
    try:
        pointer = Pointer(gnome)
        shown = pointer.drag(MIDDLE, ZONE_CENTRE, while_held=lambda: panel_viewable(env))
        assert shown, "the panel did not show for the native drag"
        drop = host.wait_for("drop")
        assert len(drop["files"]) == 1
        if offer == "file":
            assert drop["files"] == [str(pictures)] and "temporaryId" not in drop
        else:
            assert "temporaryId" in drop
            assert sha(drop["files"][0]) == sha(pictures)
        assert abs(drop["x"] - ZONE_CENTRE[0]) <= 4 and abs(drop["y"] - ZONE_CENTRE[1]) <= 4, drop
        assert wait_until(lambda: not panel_viewable(env), 2)

        # Released with no move after the panel showed: the release itself hands the
        # drag to the panel.
        assert pointer.drag(MIDDLE, ZONE_CENTRE, hold=0.4, still=True, while_held=lambda: panel_viewable(env))
        again = host.wait_for("drop")
        assert len(again["files"]) == 1 and sha(again["files"][0]) == sha(pictures)
        assert wait_until(lambda: not panel_viewable(env), 2)

        # The same drag released away from the corner: no panel, no event.
        shown = pointer.drag(MIDDLE, (MIDDLE[0] + 300, MIDDLE[1] - 200), while_held=lambda: panel_viewable(env))
        assert not shown
        assert source.line(lambda l: l.startswith("took ")), source.lines
        assert not panel_viewable(env)
        assert not [e for e in host.quiet(0.5) if e.get("kind") in ("drop", "notice")]

        # Into the corner and out again before the release: shown, then hidden again.
        def out_again():
            shown = panel_viewable(env)
            pointer.move(*MIDDLE, steps=30, pause=0.02)
            pointer.move(MIDDLE[0] + 4, MIDDLE[1], steps=5, pause=0.05)
            return shown, wait_until(lambda: not panel_viewable(env), 2)

        assert pointer.drag(MIDDLE, ZONE_CENTRE, while_held=out_again) == (True, True)
        assert source.line(lambda l: l.startswith("took ")), source.lines
        assert not [e for e in host.quiet(0.5) if e.get("kind") in ("drop", "notice")]
    finally:
        host.close()
        source.close()


def test_a_click_in_the_corner_with_no_drag_reaches_the_window_beneath(gnome, tmp_path, pictures):
    env = dict(gnome.env, TMPDIR=str(tmp_path))
    (tmp_path / "elsewhere").mkdir()
    beneath = Client(env, "wayland-beneath", "0", "--uri", str(pictures), "--take", "uri", "--into",
                     str(tmp_path / "elsewhere"))
    host = Host(env)
    try:
        pointer = Pointer(gnome)
        # Before any drag, after one ending away from the corner (whose windows wait
        # for it until the pointer moves over them: they go at its first move there)
        # and after one dropped there.
        for attempt, end in (("before", None), ("after one elsewhere", (MIDDLE[0] - 300, MIDDLE[1])),
                             ("after a drop", ZONE_CENTRE), ("before", None)):
            if end:
                pointer.drag(MIDDLE, end)
                if end == ZONE_CENTRE:
                    assert host.wait_for("drop")["files"] == [str(pictures)]
                else:
                    assert beneath.line(lambda l: l.startswith("took "))
                beneath.drain()
            pointer.move(*ZONE_CENTRE, steps=10, pause=0.02)
            time.sleep(0.3)
            click(pointer)
            press = beneath.line(lambda l: l.startswith("press "), 3)
            assert press and in_zone(*map(int, press.split()[1:])), (attempt, press, beneath.lines)
            assert not panel_viewable(env)
        assert not [e for e in host.quiet(0.3) if e.get("kind") in ("drop", "notice")]
    finally:
        host.close()
        beneath.close()


@pytest.mark.parametrize("takes", ["uri", "png"])
def test_a_drag_out_into_a_native_window(gnome, tmp_path, pictures, takes):
    """The host's window on Xwayland, a GTK 3 window on Wayland taking the file (copied
    where it keeps its files, as a file manager does) or the picture's data."""
    from test_drag_out import Host as DragHost, Lines, thumbnail
    env = dict(gnome.env, TMPDIR=str(tmp_path))
    kept = tmp_path / "kept"
    kept.mkdir()
    target = Client(env, "wayland-target", "0", "--take", takes, "--into", str(kept))
    host = DragHost(env)
    window = Lines([PYTHON, HOST_WINDOW, "100", "100", "300", "300"], env)
    try:
        wid = int(window.wait(lambda l: l.split()[1] if l.startswith("ready ") else None), 16)
        time.sleep(0.5)
        info = x(env, "xwininfo", "-id", str(wid)).stdout
        fields = dict(line.strip().split(": ", 1) for line in info.splitlines() if ": " in line)
        inside = (int(fields["Absolute upper-left X"]) + 150, int(fields["Absolute upper-left Y"]) + 150)
        pointer = Pointer(gnome)
        pointer.move(*inside, steps=5, pause=0.02)
        time.sleep(0.2)
        pointer.button(True)
        time.sleep(0.2)
        options = {"token": "out", "file": str(pictures), "thumbnail": thumbnail(120, 80)}
        assert host.drag(options, window=wid) == {"result": "ok"}
        end = (1400, 700)
        pointer.move(*end, steps=30, pause=0.03)
        for i in range(6):
            pointer.move(end[0] + (4 if i % 2 else -4), end[1])
            time.sleep(0.1)
        pointer.button(False)
        assert host.event("ended") == {"kind": "ended", "token": "out", "accepted": True, "finder": False}
        took = target.line(lambda l: l.startswith("took "), 10)
        assert took, target.lines
        path = took.split(" ", 2)[2]
        assert sha(path) == sha(pictures)
        if takes == "uri":
            assert os.path.basename(path) == pictures.name
    finally:
        window.close()
        host.close()
        target.close()



# ==== sway ====================================================================================
# wlroots' bridge speaks XDND to the X window under a Wayland-native drag (XdndEnter
# with the source's types, XdndPosition at every move, XdndDrop), but the XdndSelection
# it owns refuses every conversion, TARGETS included: nothing of such a drop can be
# read. What a user must see then is the incoming-drop notice, never silence and never
# a drop without the picture. Headless sway has no pointer device: the pointer is a
# virtual one (tests/clients/wl_virtual_pointer.c).

VIRTUAL_POINTER = os.path.join(BUILD, "tests", "wl_virtual_pointer")
NOTICE_REFUSED = "未能接收图片，请先保存图片再拖入"


class SwayPointer(Pointer):
    """sway's pointer: a zwlr_virtual_pointer_v1 device moved to absolute places."""

    def __init__(self, session):
        self.s = session
        self.proc = subprocess.Popen([VIRTUAL_POINTER, str(MONITOR[0]), str(MONITOR[1])], env=session.env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready", "no virtual pointer"
        self.at = None
        self.move(0, MONITOR[1] - 1)

    def _command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline().strip() == "ok", line

    def move(self, x, y, steps=1, pause=0.0):
        x0, y0 = self.at or (x, y)
        for i in range(1, steps + 1):
            self.at = (x0 + (x - x0) * i // steps, y0 + (y - y0) * i // steps)
            self._command(f"move {self.at[0]} {self.at[1]}")
            time.sleep(pause)

    def button(self, down):
        self._command("press" if down else "release")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=5)


@contextlib.contextmanager
def host_window_on_sway(session):
    """The host's own window on Xwayland, shown (and so focused) before anything else, as
    when the host starts: sway wires its bridge to the seat only once an X window has held
    the focus; before that no X client sees a native drag at all (measured)."""
    window = subprocess.Popen([PYTHON, HOST_WINDOW, "100", "100", "300", "300"], env=session.env,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert window.stdout.readline().startswith("ready "), "the host's window did not show"
        ws.wait_until(lambda: '"host-window"' in session.swaymsg("-t", "get_tree"), 5, "the host's window managed")
        yield window
    finally:
        window.stdin.close()
        window.wait(timeout=5)


@pytest.fixture(scope="module")
def sway():
    missing = ws.missing_packages("sway")
    if missing:
        pytest.skip(f"missing {missing}")
    with ws.sway_session(outputs=[MONITOR], x11=True) as s, host_window_on_sway(s):
        yield s


@pytest.mark.parametrize("offer", ["file", "data"])
def test_on_sway_a_native_drop_in_the_corner_gives_the_notice(sway, tmp_path, pictures, offer):
    env = dict(sway.env, TMPDIR=str(tmp_path))
    args = ["--uri", str(pictures)] if offer == "file" else ["--png", str(pictures)]
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    source = Client(env, "wayland-source", "0", *args, "--take", "uri", "--take", "png", "--into", str(elsewhere))
    host = Host(env)
    pointer = SwayPointer(sway)
    try:
        # The panel shows as the drag reaches the corner, as on GNOME; the drop on it
        # cannot be read, and the user is told so, once, with nothing added.
        shown = pointer.drag(MIDDLE, ZONE_CENTRE, while_held=lambda: panel_viewable(env))
        assert shown, "the panel did not show for the native drag"
        assert host.wait_for("notice", 5) == {"kind": "notice", "message": NOTICE_REFUSED}
        host.quiet(1.0)
        assert not [e for e in host.seen if e.get("kind") == "drop"], host.seen
        assert [e for e in host.seen if e.get("kind") == "notice"] == [{"kind": "notice", "message": NOTICE_REFUSED}]
        assert wait_until(lambda: not panel_viewable(env), 2)
        assert not os.listdir(tmp_path / "elsewhere")

        # Released with no move after the panel showed: told just the same.
        assert pointer.drag(MIDDLE, ZONE_CENTRE, hold=0.4, still=True, while_held=lambda: panel_viewable(env))
        assert host.wait_for("notice", 5) == {"kind": "notice", "message": NOTICE_REFUSED}
        assert not [e for e in host.quiet(0.5) if e.get("kind") in ("drop", "notice")]
        assert wait_until(lambda: not panel_viewable(env), 2)

        # The same drag released away from the corner lands where it was released,
        # with no panel and no word from the addon.
        shown = pointer.drag(MIDDLE, (MIDDLE[0] + 300, MIDDLE[1] - 200), while_held=lambda: panel_viewable(env))
        assert not shown
        assert source.line(lambda l: l.startswith("took "), 5), source.lines
        assert not [e for e in host.quiet(0.5) if e.get("kind") in ("drop", "notice")]

        # A click in the corner with no drag under way reaches the window beneath.
        source.drain()
        pointer.move(*ZONE_CENTRE, steps=10, pause=0.02)
        time.sleep(0.3)
        click(pointer)
        press = source.line(lambda l: l.startswith("press "), 3)
        assert press and in_zone(*map(int, press.split()[1:])), (press, source.lines)
        assert not panel_viewable(env)
    finally:
        pointer.close()
        host.close()
        source.close()
