"""Drag-out end to end: a host process loads the addon, a host test window holds the
pointer grab of the press (as the host's own window does when it calls "drag"), and
xdotool moves the real pointer into real targets: a GTK 3 window, the bare root, a
target of our own that takes only X Direct Save, pcmanfm and thunar on a folder, each
without a window manager and under openbox."""
import base64
import contextlib
import io
import json
import os
import queue
import shutil
import subprocess
import threading
import time

import pytest
from PIL import Image

import desktop
from conftest import ROOT, TIME_SCALE, needs_addon_host
from stack_drops import host_env

pytestmark = needs_addon_host

CLIENTS = os.path.join(ROOT, "tests", "clients")
HOST = os.path.join(ROOT, "tests", "stack", "drag_host.js")
HOST_WINDOW = (40, 40, 200, 200)  # x, y, width, height
TARGET = (600, 150, 400, 400)
PYTHON = "/usr/bin/python3"  # the system's, with python3-gi and python3-xlib

NOT_PRESSED = "请长按图片并拖出牌堆"


def thumbnail(width, height):
    b = io.BytesIO()
    Image.new("RGBA", (width, height), (200, 40, 40, 255)).save(b, "PNG")
    return base64.b64encode(b.getvalue()).decode()


def huge_thumbnail():
    """A small PNG whose header claims 64 million pixels."""
    b = io.BytesIO()
    Image.new("1", (8000, 8000)).save(b, "PNG")
    return base64.b64encode(b.getvalue()).decode()


class Lines:
    """A child process whose output lines are read as they come."""

    def __init__(self, args, env, **kw):
        self.group = kw.get("start_new_session", False)
        self.proc = subprocess.Popen(args, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, **kw)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def wait(self, accept, timeout=15):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{self.proc.args[:2]}: nothing fitting within {timeout} s")
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            found = accept(line)
            if found is not None:
                return found

    def drain(self):
        out = []
        while not self.lines.empty():
            out.append(self.lines.get())
        return out

    def close(self):
        if self.group:  # a program that starts helpers of its own (a bus, a daemon)
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, 15)
        desktop.Window(self.proc, 0).close()


def ready_window(client):
    return int(client.wait(lambda l: l.split()[1] if l.startswith("ready ") else None), 16)


class Host(Lines):
    def __init__(self, env):
        super().__init__(["node", HOST], host_env(env))
        self.events = []

    def drag(self, options, window=None, raw=None):
        command = {"options": options if isinstance(options, str) else json.dumps(options)}
        if raw is not None:
            command["bytes"] = raw
        else:
            command["window"] = hex(window)
        self.proc.stdin.write(json.dumps({"drag": command}) + "\n")
        self.proc.stdin.flush()

        def answer(line):
            value = json.loads(line)
            if "event" in value:
                self.events.append(value["event"])
                return None
            return value
        return self.wait(answer)

    def close_module(self):
        self.proc.stdin.write(json.dumps({"close": True}) + "\n")
        self.proc.stdin.flush()
        return self.wait(lambda line: json.loads(line) if "result" in json.loads(line) else None)

    def event(self, kind, timeout=20):
        for i, e in enumerate(self.events):
            if e["kind"] == kind:
                return self.events.pop(i)

        def fitting(line):
            value = json.loads(line)
            if "event" not in value:
                return None
            if value["event"]["kind"] == kind:
                return value["event"]
            self.events.append(value["event"])
            return None
        return self.wait(fitting, timeout)


class Scene:
    def __init__(self, d, tmp):
        self.d = d
        self.tmp = tmp
        self.env = dict(d.env, HOME=str(tmp / "home"), XDG_CONFIG_HOME=str(tmp / "config"),
                        XDG_CACHE_HOME=str(tmp / "cache"), XDG_DATA_HOME=str(tmp / "data"),
                        NO_AT_BRIDGE="1", GTK_A11Y="none")
        for sub in ("home", "config", "cache", "data"):
            (tmp / sub).mkdir(exist_ok=True)
        self.clients = []
        self.host = self.start(Host, self.env)
        self.host_window = self.client(PYTHON, os.path.join(CLIENTS, "host_window.py"), *map(str, HOST_WINDOW))
        self.picture = tmp / "pictures" / "stack picture 1.png"
        self.picture.parent.mkdir(exist_ok=True)
        Image.new("RGB", (64, 48), (10, 120, 200)).save(self.picture)

    def start(self, kind, *args, **kw):
        client = kind(*args, **kw)
        self.clients.append(client)
        return client

    def client(self, *args):
        return ready_window(self.start(Lines, list(args), self.env))

    def close(self):
        for c in reversed(self.clients):
            c.close()

    def options(self, token, thumb=None, file=None):
        return {"token": token, "file": str(file or self.picture), "thumbnail": thumb or thumbnail(360, 180)}

    def press(self):
        x, y, w, h = HOST_WINDOW
        self.d.x("xdotool", "mousemove", str(x + w // 2), str(y + h // 2))
        self.d.x("xdotool", "mousedown", "1")
        time.sleep(0.15)

    def drag_to(self, point, options, while_dragging=None):
        """Press in the host window, call "drag", move there in steps, release; the
        "ended" event."""
        self.press()
        answer = self.host.drag(options, window=self.host_window)
        assert answer == {"result": "ok"}, answer
        x0, y0 = HOST_WINDOW[0] + HOST_WINDOW[2] // 2, HOST_WINDOW[1] + HOST_WINDOW[3] // 2
        steps = 25
        for i in range(1, steps + 1):
            self.d.x("xdotool", "mousemove", str(x0 + (point[0] - x0) * i // steps),
                     str(y0 + (point[1] - y0) * i // steps))
            time.sleep(0.03)
        time.sleep(0.3)
        seen = while_dragging() if while_dragging else None
        self.d.x("xdotool", "mouseup", "1")
        return self.host.event("ended"), seen

    def image_window(self):
        """Geometry and kind of the drag image window."""
        ids = self.d.x("xdotool", "search", "--classname", "vantrix-stack-drag", check=False).stdout.split()
        assert len(ids) == 1, ids
        info = self.d.x("xwininfo", "-id", ids[0]).stdout
        fields = dict(line.strip().split(": ", 1) for line in info.splitlines() if ": " in line)
        found = {"width": int(fields["Width"]), "height": int(fields["Height"]), "depth": int(fields["Depth"]),
                 "override": fields["Override Redirect State"], "x": int(fields["Absolute upper-left X"]),
                 "y": int(fields["Absolute upper-left Y"])}
        # What the screen shows in the middle of it: the thumbnail's colour.
        shot = subprocess.run(["import", "-window", "root", "png:-"], env=self.env, capture_output=True,
                              check=True, timeout=30).stdout
        found["centre"] = Image.open(io.BytesIO(shot)).convert("RGB").getpixel(
            (found["x"] + found["width"] // 2, found["y"] + found["height"] // 2))
        return found


@pytest.fixture(scope="module", params=[None, "openbox"], ids=["no-wm", "openbox"])
def screen(request):
    with desktop.running(width=1280, height=800, monitors=None, wm=request.param) as d:
        d.wm = request.param
        yield d


@pytest.fixture
def scene(screen, tmp_path):
    s = Scene(screen, tmp_path)
    yield s
    s.close()


def center(rect):
    return rect[0] + rect[2] // 2, rect[1] + rect[3] // 2


def test_into_a_gtk_target_given_up_and_onto_the_bare_root(scene):
    gtk = scene.start(Lines, [PYTHON, os.path.join(CLIENTS, "gtk_target.py"), *map(str, TARGET)], scene.env)
    ready_window(gtk)
    scene.d.settle()
    ended, image = scene.drag_to(center(TARGET), scene.options("gtk"), scene.image_window)
    assert ended == {"kind": "ended", "token": "gtk", "accepted": True, "finder": False}
    uris = gtk.wait(lambda l: json.loads(l[5:]) if l.startswith("uris ") else None)
    assert uris == ["file://" + str(scene.picture).replace(" ", "%20")]
    assert (image["width"], image["height"], image["depth"], image["override"]) == (154, 77, 32, "yes")
    assert all(abs(a - b) <= 2 for a, b in zip(image["centre"], (200, 40, 40))), image["centre"]
    cx, cy = center(TARGET)
    assert abs(image["x"] + 77 - cx) <= 1 and abs(image["y"] + 38 - cy) <= 1, image

    # Escape over the target gives the drag up: the target is left and takes nothing.
    ended, _ = scene.drag_to(center(TARGET), scene.options("escape"),
                             lambda: scene.d.x("xdotool", "key", "Escape"))
    assert ended == {"kind": "ended", "token": "escape", "accepted": False, "finder": False}
    time.sleep(0.5)
    assert not [line for line in gtk.drain() if line.startswith("uris ")]

    ended, image = scene.drag_to((300, 700), scene.options("root", thumbnail(100, 50)), scene.image_window)
    assert ended == {"kind": "ended", "token": "root", "accepted": False, "finder": False}
    assert (image["width"], image["height"]) == (154, 77), "a small thumbnail is enlarged"
    assert not [e for e in scene.host.events if e["kind"] in ("written", "write-error")]


def test_a_target_that_takes_only_the_promise(scene):
    folder = scene.tmp / "saved here"
    folder.mkdir()
    xds = scene.start(Lines, [PYTHON, os.path.join(CLIENTS, "xds_target.py"), str(folder), *map(str, TARGET)],
                      scene.env)
    ready_window(xds)
    scene.d.settle()
    ended, _ = scene.drag_to(center(TARGET), scene.options("xds"))
    assert ended["accepted"] is True and ended["finder"] is False
    written = scene.host.event("written")
    copy = folder / scene.picture.name
    assert written == {"kind": "written", "token": "xds", "path": str(copy)}
    assert copy.read_bytes() == scene.picture.read_bytes()
    assert xds.wait(lambda l: l if l.startswith("answer ") else None) == "answer S"
    xds.close()

    # The same through a proxy window.
    copy.unlink()
    xds = scene.start(Lines, [PYTHON, os.path.join(CLIENTS, "xds_target.py"), str(folder), *map(str, TARGET),
                              "--proxy"], scene.env)
    ready_window(xds)
    scene.d.settle()
    ended, _ = scene.drag_to(center(TARGET), scene.options("proxied"))
    assert ended["accepted"] is True
    assert scene.host.event("written") == {"kind": "written", "token": "proxied", "path": str(copy)}
    assert copy.read_bytes() == scene.picture.read_bytes()
    xds.close()

    locked = scene.tmp / "locked"
    locked.mkdir()
    locked.chmod(0o500)
    if os.access(locked, os.W_OK):
        locked = "/proc"  # a user who may write anywhere cannot write here either
    xds = scene.start(Lines, [PYTHON, os.path.join(CLIENTS, "xds_target.py"), str(locked), *map(str, TARGET)],
                      scene.env)
    ready_window(xds)
    scene.d.settle()
    scene.drag_to(center(TARGET), scene.options("locked"))
    assert scene.host.event("write-error") == {"kind": "write-error", "token": "locked", "path": ""}
    assert xds.wait(lambda l: l if l.startswith("answer ") else None) == "answer E"
    assert not os.path.exists(os.path.join(locked, scene.picture.name))


def open_file_manager(scene, manager, folder):
    """Starts the file manager on the folder; the geometry of its window, placed on
    the target's area."""
    args = {"pcmanfm": ["pcmanfm", "--no-desktop", str(folder)],
            "thunar": ["dbus-run-session", "--", "thunar", str(folder)]}[manager]
    scene.start(Lines, args, scene.env, start_new_session=True)
    found = ""
    deadline = time.monotonic() + 30
    while not found and time.monotonic() < deadline:
        found = scene.d.x("xdotool", "search", "--onlyvisible", "--class", manager, check=False).stdout.split()
        time.sleep(0.3)
    assert found, f"{manager} showed no window"
    window = found[-1]
    scene.d.x("xdotool", "windowsize", window, "500", "450")
    scene.d.x("xdotool", "windowmove", window, str(TARGET[0]), str(TARGET[1]))
    time.sleep(1.0)
    geometry = scene.d.x("xdotool", "getwindowgeometry", "--shell", window).stdout
    g = dict(line.split("=") for line in geometry.split())
    return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])


@pytest.mark.parametrize("manager", ["pcmanfm", "thunar"])
def test_into_a_file_manager_on_a_folder(scene, manager):
    folder = scene.tmp / f"{manager} folder"
    folder.mkdir()
    x, y, w, h = open_file_manager(scene, manager, folder)
    ended, _ = scene.drag_to((x + w * 2 // 3, y + h * 2 // 3), scene.options(manager))
    assert ended == {"kind": "ended", "token": manager, "accepted": True, "finder": True}
    arrived = folder / scene.picture.name
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline and not (arrived.exists() and arrived.stat().st_size == scene.picture.stat().st_size):
        time.sleep(0.2)
    assert arrived.read_bytes() == scene.picture.read_bytes()


def test_an_end_over_a_host_window_is_judged_by_the_window_below(scene):
    if scene.d.wm:
        pytest.skip("one desktop is enough for the rule")
    folder = scene.tmp / "below"
    folder.mkdir()
    x, y, w, h = open_file_manager(scene, "pcmanfm", folder)
    cover = (x + w // 2 - 60, y + h // 2 - 60, 120, 120)
    scene.client(PYTHON, os.path.join(CLIENTS, "host_window.py"), *map(str, cover), str(scene.host.proc.pid))
    scene.d.settle()
    ended, _ = scene.drag_to(center(cover), scene.options("cover"))
    # The host's window takes no drops, and the file manager below it decides "finder".
    assert ended == {"kind": "ended", "token": "cover", "accepted": False, "finder": True}
    assert list(folder.iterdir()) == []


def test_the_messages(scene):
    if scene.d.wm:
        pytest.skip("the checks do not depend on the window manager")
    good = scene.options("m")
    # The button is up: nothing is being dragged.
    assert scene.host.drag(good, window=scene.host_window) == {"error": NOT_PRESSED}
    scene.press()
    cases = [
        ("a 4-byte buffer", {"raw": [1, 2, 3, 4]}, good, "拖放窗口无效"),
        ("options that are no object", {}, "[1]", "拖放图片无效"),
        ("a deleted file", {}, scene.options("m", file=scene.tmp / "gone.png"), "原图片已失效"),
        ("a thumbnail with the data-URL head", {}, dict(good, thumbnail="data:image/png;base64," + good["thumbnail"]),
         "拖放缩略图无效"),
        ("a thumbnail of 8000 × 8000 pixels", {}, dict(good, thumbnail=huge_thumbnail()), "拖放缩略图无效"),
    ]
    gone = scene.start(Lines, [PYTHON, os.path.join(CLIENTS, "host_window.py"), "300", "300", "50", "50"], scene.env)
    gone_id = ready_window(gone)
    gone.close()
    time.sleep(0.3)
    cases.append(("a destroyed window", {"window": gone_id}, good, "拖放窗口已关闭"))
    for what, handle, options, message in cases:
        window = handle.get("window", scene.host_window)
        assert scene.host.drag(options, window=window, raw=handle.get("raw")) == {"error": message}, what
    # None of them left a drag behind: the next one starts, and a second one while it
    # runs is refused.
    assert scene.host.drag(good, window=scene.host_window) == {"result": "ok"}
    assert scene.host.drag(scene.options("second"), window=scene.host_window) == {"error": NOT_PRESSED}
    scene.d.x("xdotool", "mousemove", "300", "700")
    time.sleep(0.1)
    scene.d.x("xdotool", "mouseup", "1")
    assert scene.host.event("ended")["token"] == "m"
    time.sleep(0.3)
    assert not [e for e in scene.host.drain() if '"second"' in e]


HOSTILE = os.path.join(CLIENTS, "xdnd_hostile.py")


def ask(client, line, answers=1):
    client.proc.stdin.write(line + "\n")
    client.proc.stdin.flush()
    return [client.wait(lambda l: l) for _ in range(answers)]


@pytest.mark.parametrize("ending", ["a drop on nothing", "close() while dragging"])
def test_after_the_drag_no_client_learns_the_path_or_gets_a_copy(scene, ending):
    if scene.d.wm:
        pytest.skip("the selection does not depend on the window manager")
    spy = scene.start(Lines, [PYTHON, HOSTILE], scene.env)
    ready_window(spy)
    owner = {}

    def while_dragging():
        owner["id"] = ask(spy, "owner")[0].split()[1]
        if ending.startswith("close"):
            assert scene.host.close_module() == {"result": "ok"}

    ended, _ = scene.drag_to((300, 700), scene.options("late"), while_dragging)
    assert ended["accepted"] is False and owner["id"] != "0x0"
    stolen = scene.tmp / "stolen.png"
    assert ask(spy, "owner") == ["owner 0x0"], "the selection is given up"
    assert ask(spy, "uris") == ["uris none"]
    assert ask(spy, f"save {owner['id']} {stolen}") == ["save none"]
    time.sleep(0.3)
    assert not stolen.exists()
    assert not [e for e in scene.host.drain() if '"written"' in e or '"write-error"' in e]


@pytest.mark.parametrize("what, target_args, answers, copies", [
    ("a target naming another name", ["--path", "{folder}/other name.png"], ["S"], 1),
    ("a path with ..", ["--path", "{folder}/sub/../escaped.png"], ["E"], 0),
    ("a path into a file", ["--path", "{folder}/plain.txt/x.png"], ["E"], 0),
    ("21 conversions", ["--path", "{folder}/x.png", "--conversions", "21"], ["S"] * 21, 1),
])
def test_a_hostile_target_gets_one_copy_under_the_pictures_name(scene, what, target_args, answers, copies):
    if scene.d.wm:
        pytest.skip("the promise does not depend on the window manager")
    folder = scene.tmp / "saved"
    (folder / "sub").mkdir(parents=True)
    (folder / "plain.txt").write_text("notes")
    args = [a.format(folder=folder) for a in target_args]
    xds = scene.start(Lines, [PYTHON, os.path.join(CLIENTS, "xds_target.py"), str(folder), *map(str, TARGET),
                              *args], scene.env)
    ready_window(xds)
    scene.d.settle()
    ended, _ = scene.drag_to(center(TARGET), scene.options("h"))
    heard = [xds.wait(lambda l: l[7:] if l.startswith("answer ") else None) for _ in answers]
    assert heard == answers, what
    assert ended["token"] == "h", what
    time.sleep(0.3)
    outcomes = [e for e in scene.host.drain() + [json.dumps({"event": e}) for e in scene.host.events]
                if '"written"' in e or '"write-error"' in e]
    kind = "written" if copies else "write-error"
    path = str(folder / scene.picture.name) if copies else ""
    assert [json.loads(e)["event"] for e in outcomes] == [{"kind": kind, "token": "h", "path": path}], what
    found = sorted(str(p.relative_to(scene.tmp)) for p in scene.tmp.rglob("*") if p.is_file()
                   and p.parent.name != "pictures" and scene.tmp / "home" not in p.parents)
    expected = ["saved/plain.txt"] + ([f"saved/{scene.picture.name}"] if copies else [])
    assert [f for f in found if not f.startswith(("config", "cache", "data"))] == expected, what
    if copies:
        assert (folder / scene.picture.name).read_bytes() == scene.picture.read_bytes()


def test_a_target_destroyed_at_the_drop_ends_the_drag_at_once(scene):
    if scene.d.wm:
        pytest.skip("the watch does not depend on the window manager")
    xds = scene.start(Lines, [PYTHON, os.path.join(CLIENTS, "xds_target.py"), str(scene.tmp), *map(str, TARGET),
                              "--vanish"], scene.env)
    ready_window(xds)
    scene.d.settle()
    released = {}
    ended, _ = scene.drag_to(center(TARGET), scene.options("gone"),
                             lambda: released.setdefault("at", time.monotonic()))
    assert ended == {"kind": "ended", "token": "gone", "accepted": False, "finder": False}
    assert time.monotonic() - released["at"] < 1.0 * TIME_SCALE + 0.3, "not the 30 s finish time-out"
    # The next drag starts at once.
    ended, _ = scene.drag_to((300, 700), scene.options("next"))
    assert ended["token"] == "next"


def test_the_drag_image_is_sized_in_points(tmp_path):
    # Xft.dpi 192: two pixels a point, as the host's toolkit draws its window.
    with desktop.running(width=1280, height=800, monitors=None, dpi=192) as d:
        s = Scene(d, tmp_path)
        try:
            ended, image = s.drag_to((900, 600), s.options("hidpi"), s.image_window)
            assert (image["width"], image["height"]) == (308, 154)
            assert all(abs(a - b) <= 2 for a, b in zip(image["centre"], (200, 40, 40))), image["centre"]
            assert ended["accepted"] is False
        finally:
            s.close()
