"""A private desktop for tests and the demo: Xvfb with chosen monitors (xrandr
--setmonitor), optionally a window manager (openbox) and a compositing manager
(picom), and windows of known pixels drawn by the tests' own client
(build/tests/testwin, see the top of tests/clients/testwin.c for its options).

    with desktop.running(monitors=desktop.TWO_MONITORS, wm="openbox") as d:
        w = d.window("--geometry", "300x200+50+50", "--color", "00ff00", "--pid", "4242")
        d.env   # DISPLAY for the tool
"""
import contextlib
import os
import select
import subprocess
import time

import servers

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("CLIPVANE_BUILD", os.path.join(ROOT, "build"))
TESTWIN = os.path.join(BUILD, "tests", "testwin")
XWAIT = os.path.join(BUILD, "tests", "xwait")

# Two side-by-side monitors on one 2400x1000 screen: "left" and "right".
TWO_MONITORS = (("left", 1200, 1000, 0, 0), ("right", 1200, 1000, 1200, 0))


class Window:
    def __init__(self, proc, wid):
        self.proc = proc
        self.id = wid

    def close(self):
        if self.proc.poll() is None:
            with contextlib.suppress(Exception):
                self.proc.stdin.close()
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Desktop:
    def __init__(self, display, width, height):
        self.display = display
        self.width = width
        self.height = height
        self.windows = []
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "PULSE_SERVER")}
        self.env["DISPLAY"] = display
        self.env.setdefault("XDG_RUNTIME_DIR", "/nonexistent-clipvane")

    def x(self, *args, check=True):
        """Runs an X tool (xrandr, xdotool, xrdb, ...) on this display."""
        return subprocess.run(args, env=self.env, check=check, capture_output=True, text=True, timeout=30)

    def window(self, *args, timeout=20):
        """Starts a testwin with these options; returns it once it is mapped and painted."""
        proc = subprocess.Popen([TESTWIN, *args], env=self.env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([proc.stdout], [], [], timeout)
        line = proc.stdout.readline() if ready else ""
        if not line.startswith("ready "):
            proc.kill()
            proc.wait()
            raise RuntimeError(f"testwin {' '.join(args)} did not show within {timeout} s")
        w = Window(proc, int(line.split()[1], 16))
        self.windows.append(w)
        return w

    def close_windows(self):
        for w in self.windows:
            w.close()
        self.windows = []

    def settle(self, seconds=0.3):
        """Gives the window manager and compositor a moment after window changes."""
        time.sleep(seconds)


@contextlib.contextmanager
def running(width=2400, height=1000, monitors=TWO_MONITORS, wm=None, compositor=False, dpi=None, pin=()):
    with contextlib.ExitStack() as stack:
        display = stack.enter_context(servers.xvfb(width, height, pin=pin))
        d = Desktop(display, width, height)
        stack.callback(d.close_windows)
        if monitors:
            for i, (name, w, h, x, y) in enumerate(monitors):
                d.x("xrandr", "--setmonitor", name, f"{w}/{w // 4}x{h}/{h // 4}+{x}+{y}",
                    "screen" if i == 0 else "none")
        if dpi:
            subprocess.run(["xrdb", "-merge"], input=f"Xft.dpi: {dpi}\n", env=d.env, check=True, text=True)
        if wm == "openbox":
            proc = subprocess.Popen(["openbox", "--sm-disable"], env=d.env, stderr=subprocess.DEVNULL,
                                    start_new_session=True)
            stack.callback(servers.stop_group, proc)
            if subprocess.run([XWAIT, "--property", "_NET_SUPPORTING_WM_CHECK"], env=d.env).returncode:
                raise RuntimeError("openbox did not start")
            # openbox announces itself before it is quite ready to manage windows: a
            # window mapped in that moment may stay unmanaged. A probe window that the
            # window manager maps tells that it is ready.
            for attempt in range(6):
                try:
                    d.window("--geometry", "2x2+0+0", "--title", "probe", timeout=3 + attempt)
                    break
                except RuntimeError:
                    if attempt == 5:
                        raise
            d.close_windows()
        if compositor:
            proc = subprocess.Popen(["picom", "--backend", "xrender", "--config", "/dev/null", "--no-vsync"],
                                    env=d.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    start_new_session=True)
            stack.callback(servers.stop_group, proc)
            if subprocess.run([XWAIT, "--selection", "_NET_WM_CM_S0"], env=d.env).returncode:
                raise RuntimeError("picom did not start")
        yield d
