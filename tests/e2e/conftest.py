import json
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))
import servers  # noqa: E402

BUILD = os.environ.get("CLIPVANE_BUILD", os.path.join(ROOT, "build"))
TOOL = os.path.join(BUILD, "clipvane-capture")

# scripts/test names the sanitizer a build was instrumented with.
SANITIZER = os.environ.get("CLIPVANE_SANITIZER", "")
# The host's node is not instrumented, and the thread sanitizer's runtime cannot be
# loaded into a running process, so a thread-sanitized addon cannot be hosted at all.
needs_addon_host = pytest.mark.skipif(
    SANITIZER == "thread", reason="a thread-sanitized addon cannot load into the uninstrumented node")


def clean_env(**extra):
    """An environment with no display and no sound server unless given."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "PULSE_SERVER", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE")}
    # A private runtime dir keeps libpulse from finding a user's own server.
    env.setdefault("XDG_RUNTIME_DIR", "/nonexistent-clipvane")
    env.update(extra)
    return env


class Run:
    def __init__(self, proc):
        self.status = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr

    @property
    def events(self):
        return [json.loads(line) for line in self.stdout.decode().splitlines()]


def run_tool(args, env=None, stdin=b"", timeout=60):
    proc = subprocess.run([TOOL, *args], input=stdin, capture_output=True,
                          env=env if env is not None else clean_env(), timeout=timeout)
    return Run(proc)


@pytest.fixture(scope="session")
def xdisplay():
    with servers.xvfb() as display:
        yield display


@pytest.fixture()
def pulse():
    with servers.pulseaudio() as env:
        yield env


# Private desktops with two monitors (tests/harness/desktop.py): "plain" (no window
# manager), "openbox" (a reparenting window manager) and "picom" (openbox with a
# compositing manager, so every window is already redirected).
import desktop as desktop_harness  # noqa: E402

DESKTOP_KINDS = {"plain": {}, "openbox": {"wm": "openbox"},
                 "picom": {"wm": "openbox", "compositor": True}}


@pytest.fixture(scope="module", params=list(DESKTOP_KINDS))
def any_desktop_server(request):
    with desktop_harness.running(**DESKTOP_KINDS[request.param]) as d:
        d.kind = request.param
        yield d


@pytest.fixture()
def any_desktop(any_desktop_server):
    yield any_desktop_server
    any_desktop_server.close_windows()


@pytest.fixture(scope="module")
def plain_desktop_server():
    with desktop_harness.running() as d:
        d.kind = "plain"
        yield d


@pytest.fixture()
def plain_desktop(plain_desktop_server):
    yield plain_desktop_server
    plain_desktop_server.close_windows()
