"""Private servers for tests and the demo: an Xvfb display (RandR, Composite) and a
PulseAudio sound server on its own socket. Each is started on demand and always
stopped again, also when the code using it fails."""
import contextlib
import os
import shutil
import signal
import subprocess
import tempfile
import time


@contextlib.contextmanager
def xvfb(width=1920, height=1080, depth=24, extra_args=()):
    """Starts Xvfb on a free display number; yields the DISPLAY string (":N")."""
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x{depth}",
         "+extension", "RANDR", "+extension", "Composite", "+extension", "DAMAGE",
         "+extension", "XFIXES", "+extension", "MIT-SHM", "-nolisten", "tcp", "-noreset",
         *extra_args],
        pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        start_new_session=True)
    os.close(write_fd)
    number = b""
    deadline = time.monotonic() + 20
    with os.fdopen(read_fd, "rb") as reader:
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = reader.read(1)
            if not chunk:
                break
            number += chunk
    if not number.strip():
        proc.kill()
        raise RuntimeError("Xvfb did not start")
    display = ":" + number.decode().strip()
    try:
        yield display
    finally:
        _stop(proc)


@contextlib.contextmanager
def pulseaudio():
    """Starts a private PulseAudio; yields an environment dict (PULSE_SERVER, ...)."""
    runtime = tempfile.mkdtemp(prefix="clipvane-pulse-")
    socket = os.path.join(runtime, "native")
    env = dict(os.environ, HOME=runtime, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=runtime)
    env.pop("DISPLAY", None)
    proc = subprocess.Popen(
        ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
         "--disable-shm=yes", "-L", f"module-native-protocol-unix socket={socket} auth-anonymous=1",
         "-L", "module-null-sink sink_name=clipvane_null"],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    server_env = {"PULSE_SERVER": f"unix:{socket}", "PULSE_RUNTIME_PATH": runtime}
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            break
        ok = subprocess.run(["pactl", "info"], env=dict(env, **server_env),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
        if ok:
            break
        time.sleep(0.1)
    else:
        _stop(proc)
        raise RuntimeError("pulseaudio did not start")
    try:
        yield server_env
    finally:
        _stop(proc)
        shutil.rmtree(runtime, ignore_errors=True)


def pactl(server_env, *args):
    """Runs pactl against the private server; returns its standard output."""
    env = dict(os.environ, **server_env)
    return subprocess.run(["pactl", *args], env=env, check=True, capture_output=True,
                          text=True).stdout.strip()


def _stop(proc):
    if proc.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
