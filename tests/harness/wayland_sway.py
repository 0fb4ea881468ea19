"""A private headless sway (wlroots, pixman renderer, no input devices) for the tests of
the Wayland desktop layer: two outputs, HEADLESS-1 1280x720 at 0,0 and HEADLESS-2
800x600 at scale 2 right of it, in a private runtime directory (mode 0700).

    python3 tests/harness/wayland_sway.py COMMAND...

runs COMMAND with WAYLAND_DISPLAY, SWAYSOCK and XDG_RUNTIME_DIR of that sway and
CLIPVANE_TEST_SWAY_PID (the compositor's process id, for tests that freeze it), and
stops sway afterwards. sway refuses to run as root, so as root it runs as user 1000 of a
user namespace of its own; its sockets still open to root outside."""
import contextlib
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

OUTPUTS = (("HEADLESS-1", 1280, 720, 0, 0, 1), ("HEADLESS-2", 800, 600, 1280, 0, 2))
# What the sessions' programs must not inherit from whoever runs the tests.
_FOREIGN = ("DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "SWAYSOCK", "I3SOCK", "XDG_SESSION_TYPE",
            "XDG_CURRENT_DESKTOP")


class Sway:
    def __init__(self, proc, runtime, env):
        self.proc = proc
        self.pid = proc.pid
        self.runtime = runtime
        self.env = env

    def swaymsg(self, *args, timeout=10):
        return subprocess.run(["swaymsg", *args], env=self.env, capture_output=True, text=True,
                              timeout=timeout)


@contextlib.contextmanager
def sway(outputs=OUTPUTS):
    root = tempfile.mkdtemp(prefix="clipvane-sway-")
    runtime = os.path.join(root, "runtime")
    os.mkdir(runtime, 0o700)
    config = os.path.join(root, "config")
    with open(config, "w") as f:
        for name, w, h, x, y, scale in outputs:
            f.write(f"output {name} mode {w}x{h} position {x} {y} scale {scale}\n")
        # No X server: the Wayland layer is what is under test, and a second sway
        # would fight over the X socket.
        f.write("xwayland disable\n")
    base = {k: v for k, v in os.environ.items() if k not in _FOREIGN}
    env = dict(base, XDG_RUNTIME_DIR=runtime, WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1",
               WLR_RENDERER="pixman", WLR_HEADLESS_OUTPUTS=str(len(outputs)), HOME=root)
    unprivileged = ["unshare", "--user", "--map-user=1000", "--map-group=1000"] if os.geteuid() == 0 else []
    log = open(os.path.join(root, "sway.log"), "wb")
    proc = subprocess.Popen([*unprivileged, "sway", "-c", config], env=env, stdout=log, stderr=log,
                            stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        client = dict(base, XDG_RUNTIME_DIR=runtime, XDG_SESSION_TYPE="wayland",
                      CLIPVANE_TEST_SWAY_PID=str(proc.pid))
        deadline = time.monotonic() + 20
        while True:
            if proc.poll() is not None:
                raise RuntimeError("sway did not start: " + _tail(root))
            sockets = [p for p in glob.glob(os.path.join(runtime, "wayland-*")) if not p.endswith(".lock")]
            ipc = glob.glob(os.path.join(runtime, f"sway-ipc.*.{proc.pid}.sock"))
            if sockets and ipc:
                client.update(WAYLAND_DISPLAY=os.path.basename(sockets[0]), SWAYSOCK=ipc[0])
                s = Sway(proc, runtime, client)
                if _outputs_ready(s, outputs):
                    break
            if time.monotonic() > deadline:
                raise RuntimeError("sway did not show its outputs: " + _tail(root))
            time.sleep(0.05)
        yield s
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGCONT)
            os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        log.close()
        shutil.rmtree(root, ignore_errors=True)


def _outputs_ready(s, outputs):
    import json
    r = s.swaymsg("-t", "get_outputs", "-r")
    if r.returncode != 0:
        return False
    have = {o["name"]: o for o in json.loads(r.stdout) if o.get("active")}
    for name, w, h, *_ in outputs:
        mode = have.get(name, {}).get("current_mode", {})
        if (mode.get("width"), mode.get("height")) != (w, h):
            return False
    return True


def _tail(root):
    with contextlib.suppress(OSError), open(os.path.join(root, "sway.log"), "rb") as f:
        return f.read()[-2000:].decode(errors="replace")
    return ""


if __name__ == "__main__":
    with sway() as s:
        sys.exit(subprocess.call(sys.argv[1:], env=s.env))
