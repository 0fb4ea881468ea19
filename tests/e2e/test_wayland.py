"""The tool in Wayland sessions, end to end on private headless desktops that the tests
start and stop themselves (tests/harness/wayland_sessions.py): sway with the patched
wlroots portal, and GNOME with its own portal, each with two monitors, PipeWire and
WirePlumber. Screen access goes through the desktop portal: asked once (GNOME's dialog
answered with synthetic input), then restored from the token the tool keeps. Pictures
are checked against GTK windows of known colours, movies with ffprobe and ffmpeg."""
import json
import queue
import stat
import subprocess
import threading
import time

import numpy as np
import pytest
from PIL import Image

import servers
from conftest import TIME_SCALE, TOOL
from record_session import Recording, decoded_sound, dominant_frequency, probe, rms

import wayland_sessions as ws

RED, GREEN, ORANGE = "ff0000", "00ff00", "ff8000"
PERMISSION_REQUIRED = "SCREEN_PERMISSION_REQUIRED"
EXCLUSION_UNSUPPORTED = "WINDOW_EXCLUSION_UNSUPPORTED"


def rgb(hex_colour):
    return tuple(int(hex_colour[i:i + 2], 16) for i in (0, 2, 4))


class Desk:
    """One running desktop with the tests' windows: on sway floated windows at known
    places, on GNOME (where a client cannot place its window) full-screen windows. Both:
    display 1 (the primary, 1920 x 1080 at 0,0) and display 2 (1280 x 720 at 1920,0)."""

    def __init__(self, kind, session):
        self.kind = kind
        self.s = session
        self.windows = {}

    def env(self, state, **extra):
        """The tool's environment: the session's, with its own state folder (where it keeps
        the restore token) and no X display."""
        env = {k: v for k, v in self.s.env.items() if k != "DISPLAY"}
        env.update(XDG_STATE_HOME=str(state), **extra)
        return env

    def fresh_cast(self, display=1):
        """Before every tool process that casts. The wlroots portal has no chooser: it shares
        the output its configuration names, so a test names the display it captures. And
        the test copy sends no frame to a cast that follows one its client closed until it
        is started again (its flaw, not the desktop's). GNOME needs nothing: the grant
        covers both monitors."""
        if self.kind == "sway":
            self.s.share_output(f"HEADLESS-{display}")

    def paint(self):
        """Windows of known colours: where each colour shows, in display coordinates."""
        self.s.close_windows()
        if self.kind == "sway":
            self.windows = {
                "red": (self.s.window(RED, 400, 300, x=100, y=100), 1, (100, 100, 400, 300)),
                "green": (self.s.window(GREEN, 300, 200, x=1920 + 200, y=150), 2, (200, 150, 300, 200)),
            }
        else:
            self.windows = {
                "red": (self.s.fullscreen_window(RED, 0), 1, (0, 0, 1920, 1080)),
                "green": (self.s.fullscreen_window(GREEN, 1), 2, (0, 0, 1280, 720)),
            }
        return self.windows

    def clear(self):
        self.s.close_windows()
        self.windows = {}


def run(desk, state, args, stdin=b"", timeout=60, **extra):
    proc = subprocess.run([TOOL, *args], input=stdin, capture_output=True, env=desk.env(state, **extra),
                          timeout=timeout * TIME_SCALE)
    events = [json.loads(line) for line in proc.stdout.decode().splitlines()]
    return proc.returncode, events


def request_permission(desk, state, answer="share"):
    """request-screen-permission as the host runs it; on GNOME the "Screen Share" dialog
    is answered as a user would (share every monitor, or cancel)."""
    proc = subprocess.Popen([TOOL, "request-screen-permission"], env=desk.env(state), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        if desk.kind == "gnome":
            if answer == "share":
                desk.s.answer_share_dialog()
            else:
                desk.s.cancel_share_dialog()
        out, err = proc.communicate(timeout=60 * TIME_SCALE)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err.decode()
    return [json.loads(line) for line in out.decode().splitlines()]


def check_permission(desk, state):
    status, events = run(desk, state, ["check-screen-permission"], timeout=20)
    assert status == 0, events
    return events


@pytest.fixture(scope="module", params=["sway", "gnome"])
def desk(request):
    missing = ws.missing_packages(request.param)
    if missing:
        pytest.skip(f"not installed (scripts/setup installs them): {', '.join(missing)}")
    make = ws.sway_session if request.param == "sway" else ws.gnome_session
    with make(outputs=[(1920, 1080), (1280, 720)]) if request.param == "sway" else \
            make(monitors=[(1920, 1080), (1280, 720)]) as session:
        yield Desk(request.param, session)


@pytest.fixture(scope="module")
def granted(desk, tmp_path_factory):
    """A state folder holding the tool's grant, asked once for the whole module."""
    state = tmp_path_factory.mktemp(f"state-{desk.kind}")
    desk.clear()
    desk.fresh_cast()
    events = request_permission(desk, state)
    assert events == [{"granted": True, "type": "screen-permission"}]
    return state


@pytest.fixture()
def painted(desk, granted):
    desk.fresh_cast()
    return desk.paint()


def displays(desk, state):
    status, events = run(desk, state, ["displays"])
    assert status == 0, events
    return sorted(events[0]["displays"], key=lambda d: d["frame"]["x"])


def display_id(desk, state, number):
    return displays(desk, state)[number - 1]["id"]


def pixels(path):
    with Image.open(path) as im:
        return np.asarray(im.convert("RGB"))


def near(arr, x, y, colour, tolerance=3):
    return bool(np.all(np.abs(arr[y, x].astype(int) - np.array(rgb(colour))) <= tolerance))


def the_error(events):
    assert len(events) == 1 and events[0]["type"] == "error", events
    return events[0]


# ---- the desktop itself ----------------------------------------------------------------

def test_the_desktop_portal_delivers_frames_without_the_tool(desk, painted):
    """The session's recipe, proven with the harness's own portal client and GStreamer:
    what the tool's failures are measured against."""
    import uuid
    client = desk.s.portal_client()
    try:
        if desk.kind == "gnome":
            token = str(uuid.uuid4())
            desk.s.seed_screencast_grant(token)
            streams, _ = client.screencast(restore_token=token)
        else:
            streams, _ = client.screencast()
        sizes = sorted(tuple(props["size"]) for _node, props in streams)
        assert sizes == ([(1280, 720), (1920, 1080)] if desk.kind == "gnome" else [(1920, 1080)])
        for node, props in streams:
            w, h = props["size"]
            frame = ws.grab_frame(desk.s.env, client.open_pipewire_remote(), node).reshape(h, w, 3)
            name = "red" if (w, h) == (1920, 1080) else "green"
            x, y, ww, hh = painted[name][2]
            assert near(frame, x + ww // 2, y + hh // 2, RED if name == "red" else GREEN)
    finally:
        client.close()
    desk.fresh_cast()


# ---- permission ------------------------------------------------------------------------

@pytest.mark.parametrize("answer,granted_after", [("share", True), ("cancel", False)])
def test_permission_is_asked_once_and_then_known(desk, tmp_path, answer, granted_after):
    if desk.kind == "sway" and answer == "cancel":
        pytest.skip("the wlroots portal shares without asking (no chooser): nothing to cancel")
    desk.clear()
    desk.fresh_cast()
    state = tmp_path / "state"
    state.mkdir()
    assert check_permission(desk, state) == [{"granted": False, "type": "screen-permission"}]
    assert request_permission(desk, state, answer) == [{"granted": granted_after, "type": "screen-permission"}]
    assert check_permission(desk, state) == [{"granted": granted_after, "type": "screen-permission"}]
    folder = state / "clipvane"
    tokens = [p for p in folder.iterdir()] if folder.exists() else []
    if granted_after:
        assert tokens, "no restore token kept"
        for path in tokens:
            assert stat.S_IMODE(path.stat().st_mode) == 0o600, path
    # Checking never opens a dialog: nothing waits on the screen afterwards.
    if desk.kind == "gnome":
        assert not ws.ShareDialog(desk.s).showing()


def test_without_a_grant_captures_ask_for_permission_and_open_no_dialog(desk, tmp_path):
    desk.clear()
    state = tmp_path / "state"
    state.mkdir()
    out = tmp_path / "shot.png"
    status, events = run(desk, state, ["screenshot", "--display", "1", "--exclude-pid", "0", "--output", str(out)])
    assert status == 1
    assert the_error(events)["code"] == PERMISSION_REQUIRED
    assert not out.exists()
    if desk.kind == "gnome":
        assert not ws.ShareDialog(desk.s).showing()


def test_a_grant_the_desktop_forgot_counts_as_none_without_a_dialog(desk, tmp_path):
    if desk.kind == "sway":
        pytest.skip("the wlroots portal keeps no grants to forget")
    desk.clear()
    state = tmp_path / "state"
    state.mkdir()
    others = desk.s.screencast_grants()  # the other tests' grants stay
    assert request_permission(desk, state) == [{"granted": True, "type": "screen-permission"}]
    ident = display_id(desk, state, 1)
    desk.s.forget_screencast_grants(keep=others)
    status, events = run(desk, state, ["screenshot", "--display", str(ident), "--exclude-pid", "0",
                                       "--output", str(tmp_path / "shot.png")])
    assert status == 1
    assert the_error(events)["code"] == PERMISSION_REQUIRED
    time.sleep(0.5)
    assert not ws.ShareDialog(desk.s).showing()


# ---- what the desktop offers ----------------------------------------------------------

def test_capabilities_say_what_the_desktop_allows(desk, granted):
    status, events = run(desk, granted, ["capabilities"])
    assert status == 0
    assert events == [{"excludesWindows": False, "listsWindows": desk.kind == "sway", "session": "wayland",
                       "type": "capabilities"}]


def test_displays_are_the_outputs_with_stable_ids(desk, granted):
    first = displays(desk, granted)
    if desk.kind == "sway":
        names = [o[0] for o in desk.s.outputs]
    else:
        names = [m[0] for m in sorted(desk.s.monitor_specs(), key=lambda m: m[4])]
    assert [d["name"] for d in first] == names
    assert [d["frame"] for d in first] == [{"x": 0, "y": 0, "width": 1920, "height": 1080},
                                           {"x": 1920, "y": 0, "width": 1280, "height": 720}]
    assert [d["scale"] for d in first] == [1, 1]
    assert len({d["id"] for d in first}) == 2
    assert all(0 < d["id"] < 2 ** 32 for d in first)
    assert [d["primary"] for d in first] == [True, False]
    # The same outputs, the same ids, in another process.
    assert [d["id"] for d in displays(desk, granted)] == [d["id"] for d in first]


# ---- screenshots ------------------------------------------------------------------------

def test_screenshots_show_the_windows_of_each_display(desk, granted, painted, tmp_path):
    for name, (window, number, (x, y, w, h)) in painted.items():
        out = tmp_path / f"{name}.png"
        status, events = run(desk, granted, ["screenshot", "--display", str(display_id(desk, granted, number)),
                                             "--exclude-pid", "0", "--output", str(out)])
        assert status == 0, events
        event = events[0]
        size = (1920, 1080) if number == 1 else (1280, 720)
        assert (event["type"], event["path"], event["width"], event["height"]) == \
            ("screenshot", str(out), *size)
        arr = pixels(out)
        assert arr.shape == (size[1], size[0], 3)
        colour = RED if name == "red" else GREEN
        for px, py in ((x + 5, y + 5), (x + w // 2, y + h // 2), (x + w - 6, y + h - 6)):
            assert near(arr, px, py, colour), (name, px, py, arr[py, px])
        if desk.kind == "sway":
            # Outside the window: not its colour.
            assert not near(arr, x + w + 20, y + h + 20, colour, tolerance=30)
            bounds = [w_["bounds"] for w_ in event["windows"]]
            assert {"x": x, "y": y, "width": w, "height": h} in bounds, event["windows"]
        else:
            assert event["windows"] == []  # GNOME lists no windows to other programs


def test_the_worker_answers_its_second_request_quicker(desk, granted, painted, tmp_path):
    ident = display_id(desk, granted, 1)
    proc = subprocess.Popen([TOOL, "screenshot-worker"], env=desk.env(granted), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line) for line in proc.stdout] + [lines.put(None)],
                     daemon=True).start()
    try:
        assert json.loads(lines.get(timeout=30 * TIME_SCALE)) == {"type": "worker-ready"}
        times = []
        for i in range(5):
            out = tmp_path / f"{i}.png"
            asked = time.monotonic()
            proc.stdin.write(json.dumps({"displayId": ident, "outputPath": str(out), "excludePid": 0,
                                         "includeWindows": []}).encode() + b"\n")
            proc.stdin.flush()
            event = json.loads(lines.get(timeout=30 * TIME_SCALE))
            times.append(time.monotonic() - asked)
            assert event["type"] == "screenshot", event
            assert near(pixels(out), 300, 250, RED)
        proc.stdin.close()
        assert proc.wait(timeout=20 * TIME_SCALE) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    # The first request also opens the session (and its stream) that the later ones reuse.
    assert sorted(times[1:])[1] < times[0], times


def test_a_running_worker_sees_its_grant_forgotten(desk, tmp_path):
    if desk.kind == "gnome":
        pytest.skip("there the worker's running share session is its grant")
    state = tmp_path / "state"
    state.mkdir()
    others = desk.s.screencast_grants()  # the other tests' grants stay
    assert request_permission(desk, state) == [{"granted": True, "type": "screen-permission"}]
    ident = display_id(desk, state, 1)
    proc = subprocess.Popen([TOOL, "screenshot-worker"], env=desk.env(state), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert json.loads(proc.stdout.readline()) == {"type": "worker-ready"}

        def ask(i):
            request = {"displayId": ident, "outputPath": str(tmp_path / f"{i}.png"), "excludePid": 0,
                       "includeWindows": []}
            proc.stdin.write(json.dumps(request).encode() + b"\n")
            proc.stdin.flush()
            return json.loads(proc.stdout.readline())

        # The worker knows the grant after its first request; the desktop forgetting it
        # still counts at the next one.
        assert [ask(i)["type"] for i in range(2)] == ["screenshot", "screenshot"]
        desk.s.forget_screencast_grants(keep=others)
        time.sleep(0.2)
        assert ask(2)["code"] == PERMISSION_REQUIRED
        proc.stdin.close()
        assert proc.wait(timeout=20 * TIME_SCALE) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


# ---- leaving windows out --------------------------------------------------------------

def capture(desk, state, command, number, exclude, tmp_path):
    """One capture command of display `number` leaving process `exclude` out; its events
    (the first ones for the long-running commands, which are then stopped)."""
    ident = display_id(desk, state, number)
    out = tmp_path / f"{command}.png"
    if command == "screenshot":
        return run(desk, state, ["screenshot", "--display", str(ident), "--exclude-pid", str(exclude),
                                 "--output", str(out)])[1]
    if command == "worker":
        request = {"displayId": ident, "outputPath": str(out), "excludePid": exclude, "includeWindows": []}
        return run(desk, state, ["screenshot-worker"], stdin=json.dumps(request).encode() + b"\n")[1][1:]
    if command == "scroll":
        return run(desk, state, ["scroll", "--display", str(ident), "--exclude-pid", str(exclude), "--x", "10",
                                 "--y", "300", "--width", "200", "--height", "200", "--pixels-wide", "200",
                                 "--pixels-high", "200", "--output", str(out)], stdin=b"stop\n")[1]
    rec = Recording(desk.env(state), str(tmp_path), ident, {"x": 0, "y": 0, "width": 320, "height": 240},
                    (320, 240), exclude_pid=exclude, name=f"excluded-{exclude}.mp4")
    try:
        _t, first = rec.wait_for(lambda e: e["type"] in ("started", "error"))
        if first["type"] == "started":
            rec.finish()
        else:
            assert rec.proc.wait(timeout=20 * TIME_SCALE) == 1  # a start-up failure
    finally:
        rec.kill()
    return [e for _, e in rec.events if e["type"] in ("started", "error", "finished")]


@pytest.mark.parametrize("command", ["screenshot", "worker", "scroll", "record"])
def test_a_window_to_leave_out_is_refused_not_shown(desk, granted, painted, tmp_path, command):
    desk.fresh_cast()
    red_pid = painted["red"][0].pid  # a live process with a window on display 1
    events = capture(desk, granted, command, 1, red_pid, tmp_path)
    error = the_error(events)
    assert error["code"] == EXCLUSION_UNSUPPORTED, error
    assert error["message"]
    assert not (tmp_path / f"{command}.png").exists()


def test_with_nothing_to_leave_out_the_capture_proceeds(desk, granted, painted, tmp_path):
    dead = subprocess.Popen(["true"])
    dead.wait()
    cases = [("nothing", 0), ("a process that is gone", dead.pid)]
    if desk.kind == "sway":
        # sway lists windows with their owners: the green window is on display 2 only.
        cases.append(("a process with no window on the display", painted["green"][0].pid))
    for what, pid in cases:
        desk.fresh_cast()
        events = capture(desk, granted, "screenshot", 1, pid, tmp_path)
        assert [e["type"] for e in events] == ["screenshot"], (what, events)
    desk.fresh_cast()
    events = capture(desk, granted, "record", 1, 0, tmp_path)
    assert [e["type"] for e in events] == ["started", "finished"], events


def test_a_display_left_out_of_the_share_is_like_a_disconnected_one(desk, tmp_path):
    """The user shares display 1 only (GNOME: ticks one monitor; sway: the portal's
    configured output); a capture stream of display 2 fails as if it were unplugged."""
    desk.clear()
    desk.fresh_cast(1)
    state = tmp_path / "state"
    state.mkdir()
    proc = subprocess.Popen([TOOL, "request-screen-permission"], env=desk.env(state), stdout=subprocess.PIPE)
    try:
        if desk.kind == "gnome":
            desk.s.answer_share_dialog(monitors=[0])
        assert json.loads(proc.communicate(timeout=60 * TIME_SCALE)[0]) == \
            {"granted": True, "type": "screen-permission"}
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    desk.fresh_cast(1)
    status, events = run(desk, state, ["scroll", "--display", str(display_id(desk, state, 2)), "--exclude-pid",
                                       "0", "--x", "0", "--y", "0", "--width", "200", "--height", "200",
                                       "--pixels-wide", "200", "--pixels-high", "200",
                                       "--output", str(tmp_path / "s.png")], stdin=b"stop\n")
    assert events == [{"message": "所选显示器已断开，请重新选择屏幕。", "type": "error"}]


# ---- scroll capture -------------------------------------------------------------------

def test_scroll_samples_are_the_region_of_the_stream(desk, granted, painted, tmp_path):
    _w, number, (x, y, w, h) = painted["red"]
    out = tmp_path / "scroll.png"
    args = ["scroll", "--display", str(display_id(desk, granted, number)), "--exclude-pid", "0",
            "--x", str(x + 10), "--y", str(y + 10), "--width", "160", "--height", "120",
            "--pixels-wide", "320", "--pixels-high", "240", "--output", str(out)]
    proc = subprocess.Popen([TOOL, *args], env=desk.env(granted), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line) for line in proc.stdout] + [lines.put(None)],
                     daemon=True).start()
    try:
        assert json.loads(lines.get(timeout=30 * TIME_SCALE)) == {"type": "ready"}
        for _ in range(2):
            proc.stdin.write(b"sample\n")
            proc.stdin.flush()
            assert json.loads(lines.get(timeout=20 * TIME_SCALE)) == {"height": 240, "type": "frame", "width": 320}
            arr = pixels(out)
            assert arr.shape == (240, 320, 3)
            assert near(arr, 160, 120, RED) and near(arr, 5, 5, RED), arr[120, 160]
        proc.stdin.write(b"stop\n")
        proc.stdin.flush()
        assert proc.wait(timeout=20 * TIME_SCALE) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


# ---- recording ------------------------------------------------------------------------

def test_five_seconds_with_the_microphone(desk, granted, painted, pulse, tmp_path):
    _w, number, (x, y, w, h) = painted["red"]
    region = {"x": x, "y": y, "width": 240, "height": 160}
    with servers.PacedSineMicrophone(pulse, "clipvane_mic", frequency=440):
        rec = Recording(desk.env(granted, **pulse), str(tmp_path), display_id(desk, granted, number), region,
                        (240, 160), microphone="clipvane_mic")
        try:
            rec.wait_type("started", timeout=30 * TIME_SCALE)
            time.sleep(5)
            final = rec.finish()
        finally:
            rec.kill()
    assert final["type"] == "finished", rec.types()
    assert 4.8 < final["duration"] < 6, final
    info = probe(rec.path)
    video = next(s for s in info["streams"] if s["codec_type"] == "video")
    audio = next(s for s in info["streams"] if s["codec_type"] == "audio")
    assert (int(video["width"]), int(video["height"])) == (240, 160)
    assert float(video["duration"]) == pytest.approx(final["duration"], abs=1 / 30)
    frames = int(subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                 "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", rec.path],
                                capture_output=True, text=True, check=True).stdout.strip())
    assert frames == round(final["duration"] * 30)
    assert audio["codec_name"] == "aac" and int(audio["sample_rate"]) == 48000
    sound = decoded_sound(rec.path)
    middle = sound[48000:4 * 48000]
    assert abs(dominant_frequency(middle) - 440) < 5
    assert rms(middle) > 0.1
    # The picture is the window's colour.
    frame = subprocess.run(["ffmpeg", "-v", "error", "-ss", "2.5", "-i", rec.path, "-frames:v", "1", "-f",
                            "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True, check=True).stdout
    arr = np.frombuffer(frame, dtype=np.uint8).reshape(160, 240, 3)
    assert near(arr, 120, 80, RED, tolerance=12), arr[80, 120]


def test_the_share_ended_by_the_user_stops_the_recording_and_keeps_the_movie(desk, granted, tmp_path):
    desk.clear()
    desk.fresh_cast()
    if desk.kind == "gnome":
        # Display 2 carries the window; the primary's top bar, with the sharing indicator,
        # stays visible.
        window = desk.s.fullscreen_window(ORANGE, 1, animate=True)
        number, region = 2, {"x": 100, "y": 100, "width": 320, "height": 240}
    else:
        window = desk.s.window(ORANGE, 400, 300, x=100, y=100, animate=True)
        number, region = 1, {"x": 100, "y": 100, "width": 320, "height": 240}
    rec = Recording(desk.env(granted), str(tmp_path), display_id(desk, granted, number), region, (320, 240))
    try:
        rec.wait_type("started", timeout=30 * TIME_SCALE)
        time.sleep(2)
        if desk.kind == "gnome":
            desk.s.stop_sharing()  # the x of the top bar's indicator
            # The user stopped the sharing: the recording ends by itself, keeping the movie.
            rec.wait_type("finished", timeout=20 * TIME_SCALE)
            assert "已停止屏幕共享，正在保留已有录像。" in rec.notices(), rec.types()
        else:
            # wlroots has no sharing indicator and its portal never reports a closed
            # session: the cast ends with its back end, which the recording must survive.
            desk.s.restart_wlr_portal()
            rec.wait_type("notice", timeout=15 * TIME_SCALE)
        final = rec.finish()
    finally:
        rec.kill()
        window.close()
    assert final["type"] == "finished", rec.types()
    # The whole movie decodes, and is as long as it says.
    decoded = subprocess.run(["ffmpeg", "-v", "error", "-i", rec.path, "-f", "null", "-"], capture_output=True,
                             text=True)
    assert decoded.returncode == 0 and decoded.stderr == "", decoded.stderr
    video = next(s for s in probe(rec.path)["streams"] if s["codec_type"] == "video")
    assert float(video["duration"]) == pytest.approx(final["duration"], abs=1 / 30)
    assert final["duration"] > 1.5, final
