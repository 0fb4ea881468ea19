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


class Display(str):
    """A DISPLAY string (":N") that knows its server's process id (`pid`)."""
    pid = 0


@contextlib.contextmanager
def xvfb(width=1920, height=1080, depth=24, extra_args=(), pin=()):
    """Starts Xvfb on a free display number; yields the DISPLAY string (":N", a
    Display whose `pid` is the server's, for tests that stop it). `pin` prefixes the
    command (benchmarks: taskset -c 0,1)."""
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(
        [*pin, "Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x{depth}",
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
    display = Display(":" + number.decode().strip())
    display.pid = proc.pid
    try:
        yield display
    finally:
        stop_group(proc)


@contextlib.contextmanager
def pulseaudio():
    """Starts a private PulseAudio; yields an environment dict (PULSE_SERVER, ...)."""
    with pulseaudio_server() as server:
        yield server.env


class PulseServer:
    """A private PulseAudio that a test may kill and start again on the same socket."""

    def __init__(self, runtime):
        self.runtime = runtime
        self.socket = os.path.join(runtime, "native")
        self.env = {"PULSE_SERVER": f"unix:{self.socket}", "PULSE_RUNTIME_PATH": runtime}
        self.proc = None

    def start(self):
        self.proc = _start_pulse(self.runtime, self.socket, self.env)

    def kill(self):
        """Kills the server at once, as a crash would."""
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait(timeout=10)

    def stop(self):
        stop_group(self.proc)


@contextlib.contextmanager
def pulseaudio_server():
    runtime = tempfile.mkdtemp(prefix="clipvane-pulse-")
    server = PulseServer(runtime)
    server.start()
    try:
        yield server
    finally:
        server.stop()
        shutil.rmtree(runtime, ignore_errors=True)


def _start_pulse(runtime, socket, server_env):
    env = dict(os.environ, HOME=runtime, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=runtime)
    env.pop("DISPLAY", None)
    proc = subprocess.Popen(
        ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
         "--disable-shm=yes", "-L", f"module-native-protocol-unix socket={socket} auth-anonymous=1",
         "-L", "module-null-sink sink_name=clipvane_null"],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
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
        stop_group(proc)
        raise RuntimeError("pulseaudio did not start")
    if proc.poll() is not None:
        raise RuntimeError("pulseaudio did not start")
    return proc


def pactl(server_env, *args):
    """Runs pactl against the private server; returns its standard output."""
    env = dict(os.environ, **server_env)
    return subprocess.run(["pactl", *args], env=env, check=True, capture_output=True,
                          text=True).stdout.strip()


def stop_group(proc):
    """Ends a server started in a process group of its own, and whatever it left in it."""
    if proc.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    else:
        # Its children may outlive it in the group.
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(proc.pid, signal.SIGKILL)


class PacedSineMicrophone:
    """A microphone on the private sound server that behaves like a sound card: a pipe
    source fed with a sine, 10 ms at a time at the pace of the clock. (The server's
    own sine source renders two-second blocks, so its sound always arrives late.)
    load() plugs it in under `name`, unload() unplugs it."""

    def __init__(self, server_env, name, frequency=440, amplitude=8000):
        import numpy
        self.server_env = server_env
        self.name = name
        self.fifo = os.path.join(server_env["PULSE_RUNTIME_PATH"], f"{name}.fifo")
        t = numpy.arange(48000) / 48000.0
        # One second holds whole periods of any integral frequency, so it loops cleanly.
        self._second = (amplitude * numpy.sin(2 * numpy.pi * frequency * t)).astype("<i2").tobytes()
        self._module = None
        self._thread = None
        self._stop = None

    def load(self):
        import threading
        if self._module is not None:
            return
        self._module = pactl(self.server_env, "load-module", "module-pipe-source", f"source_name={self.name}",
                             f"file={self.fifo}", "format=s16le", "rate=48000", "channels=1",
                             "source_properties=device.description=PacedSine")
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._feed, args=(self._stop,), daemon=True)
        self._thread.start()

    def unload(self):
        if self._module is None:
            return
        self._stop.set()
        self._thread.join()
        pactl(self.server_env, "unload-module", self._module)
        self._module = None

    def forget(self):
        """The server that held the source is gone (killed): nothing left to unload."""
        if self._module is None:
            return
        self._stop.set()
        self._thread.join()
        self._module = None
        # The dead server's pipe stays behind; a new source makes its own.
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.fifo)

    def _feed(self, stop):
        fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
        try:
            chunk = 960  # bytes: 10 ms
            start = time.monotonic()
            offset = 0
            written = 0
            while not stop.is_set():
                piece = self._second[offset:offset + chunk]
                offset = (offset + chunk) % len(self._second)
                try:
                    os.write(fd, piece)
                except BlockingIOError:
                    pass  # nobody reads: the sound is lost, as a real microphone's is
                except OSError:
                    return
                written += chunk
                delay = start + written / 96000.0 - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
        finally:
            os.close(fd)

    def __enter__(self):
        self.load()
        return self

    def __exit__(self, *exc):
        self.unload()
