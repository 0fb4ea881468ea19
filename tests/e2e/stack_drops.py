"""Helpers of the addon's drop tests: a node host that polls the addon every 50 ms,
drag sources (the tests' GTK 3 source and real programs), and a pointer driven by
xdotool the way a user drags: press, move in steps with short pauses, release."""
import contextlib
import json
import os
import queue
import select
import shutil
import subprocess
import tempfile
import threading
import time

from conftest import TIME_SCALE

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HOST = os.path.join(ROOT, "tests", "stack", "drop_host.js")
GTK_SOURCE = os.path.join(ROOT, "tests", "clients", "gtk_drag_source.py")
PANEL_NAME = "vantrix-stack drop panel"

# The right monitor of desktop.TWO_MONITORS (1200 x 1000 at 1200, 0): its corner zone.
ZONE = (2400 - 240, 0, 240, 188)
ZONE_CENTRE = (ZONE[0] + 120, 94)


def host_env(env):
    """The host's node is not instrumented: an address-sanitized addon needs its runtime
    loaded first (scripts/test --sanitize address sets ASAN_OPTIONS)."""
    if "ASAN_OPTIONS" not in os.environ:
        return env
    runtime = [subprocess.run(["gcc", f"-print-file-name={lib}"], capture_output=True, text=True,
                              check=True).stdout.strip() for lib in ("libasan.so", "libubsan.so")]
    return dict(env, LD_PRELOAD=" ".join(runtime))


class Host:
    """The addon in a node process; events arrive as JSON lines."""

    def __init__(self, env, options='{"enabled":true,"available":5}', tmpdir=None):
        env = host_env(dict(env))
        if tmpdir:
            env["TMPDIR"] = tmpdir
        self.proc = subprocess.Popen(["node", HOST, options], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.events = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_for("ready", 30)

    def _read(self):
        for line in self.proc.stdout:
            self.events.put(json.loads(line))

    def wait_for(self, kind, timeout=15):
        """The next event of this kind; others that come first are kept in `seen`. The
        time-out only guards against a hang: an instrumented addon gets it stretched."""
        timeout *= TIME_SCALE
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {kind} event within {timeout} s; seen {self.seen}")
            try:
                event = self.events.get(timeout=left)
            except queue.Empty:
                continue
            self.seen.append(event)
            if event.get("kind") == kind:
                return event

    def quiet(self, seconds):
        """Events that arrive within `seconds`."""
        end = time.monotonic() + seconds
        got = []
        while time.monotonic() < end:
            try:
                got.append(self.events.get(timeout=max(0.01, end - time.monotonic())))
            except queue.Empty:
                pass
        self.seen += got
        return got

    def command(self, **command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        return self.wait_for("answer")

    def close(self):
        if self.proc.poll() is None:
            with contextlib.suppress(Exception):
                self.proc.stdin.write('{"exit":true}\n')
                self.proc.stdin.flush()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Program:
    """A peer program started for a test; always ends with the test, children too."""

    def __init__(self, argv, env, ready=None, timeout=30, cwd=None):
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, start_new_session=True, cwd=cwd)
        self.lines = []
        if ready:
            deadline = time.monotonic() + timeout
            while True:
                left = deadline - time.monotonic()
                r, _, _ = select.select([self.proc.stdout], [], [], max(0, left))
                line = self.proc.stdout.readline() if r else ""
                if not line:
                    self.stop()
                    raise RuntimeError(f"{argv[0]} did not get ready within {timeout} s")
                self.lines.append(line.strip())
                if line.startswith(ready):
                    break

    def stop(self):
        if self.proc.poll() is None:
            with contextlib.suppress(Exception):
                self.proc.stdin.close()
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, 15)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        # Browsers leave helpers behind in the group: they go too.
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.proc.pid, 9)
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.proc.wait(timeout=5)


def gtk_source(d, *args, geometry="200x200+100+100"):
    return Program(["/usr/bin/python3", GTK_SOURCE, "--geometry", geometry, *args], d.env, ready="ready ")


def xdotool(d, *args):
    return d.x("xdotool", *args)


def drag(d, start, end=ZONE_CENTRE, steps=40, pause=0.02, hold=0.8, release=True):
    """Presses at `start`, moves to `end` in steps, moves a little there for `hold`
    seconds (the panel shows at the next poll and the source must find it), releases."""
    xdotool(d, "mousemove", str(start[0]), str(start[1]))
    time.sleep(0.2)
    xdotool(d, "mousedown", "1")
    time.sleep(0.1)
    moves = []
    for i in range(1, steps + 1):
        x = start[0] + (end[0] - start[0]) * i // steps
        y = start[1] + (end[1] - start[1]) * i // steps
        moves += ["mousemove", str(x), str(y), "sleep", str(pause)]
    xdotool(d, *moves)
    wiggle = []
    rounds = max(1, int(hold / 0.1))
    for i in range(rounds):
        dx = 4 if i % 2 else -4
        wiggle += ["mousemove", str(end[0] + dx), str(end[1]), "sleep", "0.1"]
    xdotool(d, *wiggle, "mousemove", str(end[0]), str(end[1]), "sleep", "0.1")
    if release:
        xdotool(d, "mouseup", "1")


def panel_id(d):
    found = d.x("xdotool", "search", "--name", PANEL_NAME, check=False).stdout.split()
    return int(found[0]) if found else None


def panel_viewable(d):
    wid = panel_id(d)
    if wid is None:
        return False
    info = d.x("xwininfo", "-id", str(wid), check=False).stdout
    return "IsViewable" in info


def wait_until(predicate, timeout=10, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


@contextlib.contextmanager
def temporary_folder():
    """A private TMPDIR for the host, so its drop folders can be counted."""
    path = tempfile.mkdtemp(prefix="clipvane-drops-")
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


def drop_folders(tmpdir):
    return sorted(n for n in os.listdir(tmpdir) if n.startswith("clipvane-drop-"))
