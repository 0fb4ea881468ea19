"""Private headless Wayland desktops for tests and benchmarks: sway (wlroots, with the
patched wlroots portal that scripts/build-test-portal builds) and GNOME (gnome-shell with
virtual monitors and its portal). Each runs on its own runtime folder (mode 0700), its own
session bus and, for GNOME, a second bus standing in for the system bus; PipeWire and
WirePlumber run inside it. Everything is stopped again when the block ends, also when
start-up or the test fails.

    with sway_session(outputs=[(1920, 1080), (1280, 720)], x11=False) as s:
        s.env                       # for running the tool (with x11: DISPLAY of its Xwayland)
        s.window("ff0000", 400, 300, x=100, y=100)
        s.swaymsg("-t", "get_tree")

    with gnome_session(monitors=[(1920, 1080), (1280, 720)]) as g:
        g.seed_screencast_grant(token)  # or: g.answer_share_dialog() while a Start waits
        g.fullscreen_window("00ff00", monitor=1)
        g.stop_sharing()                # the user's x on the sharing indicator

    client = s.portal_client()      # ScreenCast / Screenshot portal client (Gio)
    streams, token = client.screencast()
    grab_frame(s.env, client.open_pipewire_remote(), streams[0][0])

sway refuses to run as root: as root it runs in a user namespace as an ordinary user. The
sway portal shares the output share_output() names (no chooser); GNOME's dialog and its
sharing indicator are found on the screen (the Screenshot portal's picture) by colour and
pressed through org.gnome.Mutter.RemoteDesktop. Start-up waits on sockets and bus names,
never longer than its time-outs; CLIPVANE_KEEP_SESSION=1 keeps a session's folder and logs."""
import contextlib
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from servers import stop_group  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
COLOR_WINDOW = os.path.join(ROOT, "tests", "clients", "gtk_color_window.py")
TEST_CACHE = os.environ.get("CLIPVANE_TEST_CACHE", os.path.join(
    os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache")), "clipvane"))
WLR_PORTAL = os.path.join(TEST_CACHE, "xdg-desktop-portal-wlr-0.7.0-1", "bin", "xdg-desktop-portal-wlr")
PORTAL = "/usr/libexec/xdg-desktop-portal"
PERMISSION_STORE = "/usr/libexec/xdg-permission-store"
GNOME_PORTAL = "/usr/libexec/xdg-desktop-portal-gnome"
PYTHON = "/usr/bin/python3"  # the system's, which has python3-gi

# Environment a session never inherits from the caller: it would point at the caller's
# own desktop, buses or sound server.
_FOREIGN = ("DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "SWAYSOCK",
            "DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS", "PULSE_SERVER", "XDG_RUNTIME_DIR",
            "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "PIPEWIRE_REMOTE",
            "I3SOCK", "GDK_BACKEND", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION")


def missing_packages(kind):
    """What this machine lacks to run a session of this kind ("sway" or "gnome"): an empty
    list when everything is there."""
    need = {"sway": ["sway", "swaymsg", "grim", WLR_PORTAL],
            "gnome": ["gnome-shell", GNOME_PORTAL]}[kind]
    need += ["dbus-daemon", "pipewire", "wireplumber", PORTAL, PERMISSION_STORE]
    return [n for n in need if not (os.access(n, os.X_OK) if n.startswith("/") else shutil.which(n))]


# sway refuses to start as root (it could regain root after dropping it). As root, it runs in
# a user namespace where it is an ordinary user; outside, it stays this user, so it shares
# the session's folders and sockets with everything else.
_UNPRIVILEGED = ["unshare", "--user", "--map-user=1000", "--map-group=1000"] if os.geteuid() == 0 else []


class StartupError(RuntimeError):
    pass


def wait_until(predicate, timeout, what, proc=None, interval=0.02):
    """Polls predicate until it returns something true; fails after timeout seconds, or at
    once when proc (the process expected to provide it) has exited."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if proc is not None and proc.poll() is not None:
            raise StartupError(f"{what}: the process exited ({proc.returncode})")
        if time.monotonic() > deadline:
            raise StartupError(f"{what}: not within {timeout} s")
        time.sleep(interval)
        interval = min(interval * 1.5, 0.2)


def bus_connection(address):
    return Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
        Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)


def call(conn, name, path, interface, method, args=None, reply=None, timeout=10, fds=None):
    """One bounded D-Bus call; returns the unpacked reply (a tuple)."""
    if fds is not None:
        result, out_fds = conn.call_with_unix_fd_list_sync(
            name, path, interface, method, args, GLib.VariantType(reply) if reply else None,
            Gio.DBusCallFlags.NONE, int(timeout * 1000), fds, None)
        return result.unpack(), out_fds
    result = conn.call_sync(name, path, interface, method, args,
                            GLib.VariantType(reply) if reply else None,
                            Gio.DBusCallFlags.NONE, int(timeout * 1000), None)
    return result.unpack() if result is not None else ()


def has_owner(conn, name):
    return call(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "NameHasOwner", GLib.Variant("(s)", (name,)), "(b)")[0]


class _Session:
    """What both desktops share: the private folders, buses, PipeWire, the processes and
    their logs, and the ordered tear-down."""

    kind = ""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix=f"clipvane-{self.kind}-")
        self.runtime = os.path.join(self.root, "runtime")
        os.mkdir(self.runtime, 0o700)
        os.chmod(self.runtime, 0o700)
        self.logs = os.path.join(self.root, "logs")
        os.mkdir(self.logs)
        for name in ("config", "data", "state", "cache", "home", "services"):
            os.mkdir(os.path.join(self.root, name))
        self.procs = []  # (name, Popen), in start order
        self.windows = []
        self.startup_seconds = {}
        self._started = time.monotonic()
        self.base_env = {k: v for k, v in os.environ.items() if k not in _FOREIGN}
        self.base_env.update(
            XDG_RUNTIME_DIR=self.runtime, HOME=os.path.join(self.root, "home"),
            XDG_CONFIG_HOME=os.path.join(self.root, "config"),
            XDG_DATA_HOME=os.path.join(self.root, "data"),
            XDG_STATE_HOME=os.path.join(self.root, "state"),
            XDG_CACHE_HOME=os.path.join(self.root, "cache"),
            NO_AT_BRIDGE="1", GTK_A11Y="none")
        self.bus_address = None
        self._bus = None

    # -- processes ---------------------------------------------------------------------
    def spawn(self, name, argv, env=None, **kwargs):
        log = open(os.path.join(self.logs, f"{name}.log"), "ab")
        proc = subprocess.Popen(argv, env=env or self.base_env, stdin=subprocess.DEVNULL,
                                stdout=kwargs.pop("stdout", log), stderr=log,
                                start_new_session=True, **kwargs)
        log.close()
        self.procs.append((name, proc))
        return proc

    def log(self, name):
        """A process's log so far (for failure messages)."""
        with contextlib.suppress(OSError), open(os.path.join(self.logs, f"{name}.log"), "rb") as f:
            return f.read().decode(errors="replace")
        return ""

    def _mark(self, what):
        self.startup_seconds[what] = round(time.monotonic() - self._started, 3)

    def start_bus(self, name, services=None):
        """A private dbus-daemon; returns its address. `services`: a folder of .service
        files that the bus activates before the system's own."""
        config = os.path.join(self.root, f"{name}.conf")
        socket = os.path.join(self.runtime, name)
        service_dirs = f"<servicedir>{services}</servicedir>" if services else ""
        with open(config, "w") as f:
            f.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  {service_dirs}
  {"<standard_session_servicedirs/>" if name == "bus" and self.kind == "gnome" else ""}
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <allow user="*"/>
  </policy>
  <limit name="reply_timeout">60000</limit>
</busconfig>
""")
        read_fd, write_fd = os.pipe()
        env = dict(self.base_env)
        proc = self.spawn(name, ["dbus-daemon", "--nofork", f"--config-file={config}",
                                 f"--print-address={write_fd}"], env=env, pass_fds=(write_fd,))
        os.close(write_fd)
        address = b""
        deadline = time.monotonic() + 10
        with os.fdopen(read_fd, "rb") as reader:
            os.set_blocking(read_fd, False)
            while not address.endswith(b"\n"):
                if time.monotonic() > deadline or proc.poll() is not None:
                    raise StartupError(f"dbus-daemon {name} did not start: {self.log(name)}")
                with contextlib.suppress(BlockingIOError, TypeError):
                    chunk = reader.read(256)
                    if chunk:
                        address += chunk
                        continue
                time.sleep(0.01)
        return address.decode().strip()

    @property
    def bus(self):
        if self._bus is None:
            self._bus = bus_connection(self.bus_address)
        return self._bus

    def wait_name(self, name, timeout=20, proc=None):
        wait_until(lambda: has_owner(self.bus, name), timeout, f"bus name {name}", proc)

    def start_pipewire(self):
        env = dict(self.base_env, DBUS_SESSION_BUS_ADDRESS=self.bus_address)
        pw = self.spawn("pipewire", ["pipewire"], env=env)
        wait_until(lambda: os.path.exists(os.path.join(self.runtime, "pipewire-0")), 15,
                   "pipewire socket", pw)
        wp = self.spawn("wireplumber", ["wireplumber"], env=env)
        # The session manager is ready once it has registered itself as a client and
        # published the default metadata that links streams.
        wait_until(lambda: self._wireplumber_ready(env), 20, "wireplumber", wp)
        self._mark("pipewire")

    def _wireplumber_ready(self, env):
        out = subprocess.run(["pw-cli", "ls", "Metadata"], env=env, capture_output=True,
                             text=True, timeout=10).stdout
        return "default" in out

    def pw_env(self):
        return dict(self.base_env, DBUS_SESSION_BUS_ADDRESS=self.bus_address)

    def start_portal(self, env):
        """xdg-desktop-portal itself (and the permission store it needs), started here
        rather than activated so that its environment is this session's."""
        store = self.spawn("permission-store", [PERMISSION_STORE, "--replace"], env=env)
        self.wait_name("org.freedesktop.impl.portal.PermissionStore", proc=store)
        portal = self.spawn("xdg-desktop-portal", [PORTAL, "--replace"], env=env)
        self.wait_name("org.freedesktop.portal.Desktop", proc=portal)
        self._mark("portal")

    def start_logged(self):
        """start(), with the tails of the processes' logs in the failure."""
        try:
            self.start()
        except Exception as error:
            tails = "\n".join(f"--- {name}: {self.log(name)[-1500:]}" for name, _ in self.procs)
            raise StartupError(f"{self.kind} session: {error}\n{tails}") from error
        self._mark("ready")

    # -- windows -----------------------------------------------------------------------
    def _color_window(self, title, colour, width, height, extra=(), timeout=20):
        env = dict(self.env, GDK_BACKEND="wayland", GSETTINGS_BACKEND="memory")
        proc = subprocess.Popen([PYTHON, COLOR_WINDOW, title, colour, str(width), str(height), *extra],
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, start_new_session=True)
        window = Window(proc, title)
        self.windows.append(window)
        wait_until(lambda: window.ready(), timeout, f"window {title}", proc)
        return window

    def close_windows(self):
        for window in self.windows:
            window.close()
        self.windows = []

    # -- portal client -----------------------------------------------------------------
    def screencast_grants(self):
        """{token: data} of the permission store's screencast table."""
        try:
            ids = call(self.bus, "org.freedesktop.impl.portal.PermissionStore",
                       "/org/freedesktop/impl/portal/PermissionStore",
                       "org.freedesktop.impl.portal.PermissionStore", "List",
                       GLib.Variant("(s)", ("screencast",)), "(as)")[0]
        except GLib.Error:
            return {}
        out = {}
        for i in ids:
            perms, data = call(self.bus, "org.freedesktop.impl.portal.PermissionStore",
                               "/org/freedesktop/impl/portal/PermissionStore",
                               "org.freedesktop.impl.portal.PermissionStore", "Lookup",
                               GLib.Variant("(ss)", ("screencast", i)), "(a{sas}v)")
            out[i] = (perms, data)
        return out

    def forget_screencast_grants(self, keep=()):
        """The desktop forgets the remembered shares (as when the user revokes them), all
        but those of the tokens in `keep`: a forgotten token no longer restores."""
        for token in set(self.screencast_grants()) - set(keep):
            call(self.bus, "org.freedesktop.impl.portal.PermissionStore",
                 "/org/freedesktop/impl/portal/PermissionStore", "org.freedesktop.impl.portal.PermissionStore",
                 "Delete", GLib.Variant("(ss)", ("screencast", token)))

    def portal_client(self):
        return PortalClient(self.bus_address)

    # -- tear-down ---------------------------------------------------------------------
    def stop(self):
        self.close_windows()
        if self._bus is not None:
            with contextlib.suppress(Exception):
                self._bus.close_sync(None)
        for name, proc in reversed(self.procs):
            stop_group(proc)
        # Whatever the buses activated runs in its own process group under them: end
        # every process still using this session's runtime folder.
        _kill_users_of(self.runtime)
        if os.environ.get("CLIPVANE_KEEP_SESSION"):
            sys.stderr.write(f"session kept in {self.root}\n")
        else:
            shutil.rmtree(self.root, ignore_errors=True)


class Window:
    def __init__(self, proc, title):
        self.proc = proc
        self.title = title
        self.pid = proc.pid
        os.set_blocking(proc.stdout.fileno(), False)
        self._out = b""

    def ready(self):
        with contextlib.suppress(BlockingIOError, TypeError):
            chunk = self.proc.stdout.read()
            if chunk:
                self._out += chunk
        return b"ready" in self._out

    def close(self):
        stop_group(self.proc)
        for stream in (self.proc.stdout, self.proc.stderr):
            with contextlib.suppress(Exception):
                stream.close()


def _kill_users_of(runtime):
    """Processes whose environment names this runtime folder (bus-activated services)."""
    mine = os.getpid()
    needle = f"XDG_RUNTIME_DIR={runtime}".encode()
    victims = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == mine:
            continue
        with contextlib.suppress(OSError):
            with open(f"/proc/{entry}/environ", "rb") as f:
                if needle in f.read().split(b"\0"):
                    victims.append(int(entry))
    for pid in victims:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 3
    while victims and time.monotonic() < deadline:
        victims = [p for p in victims if os.path.exists(f"/proc/{p}") and not _zombie(p)]
        time.sleep(0.05)
    for pid in victims:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)


def _zombie(pid):
    with contextlib.suppress(OSError):
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    return True


# ==== sway ==================================================================================

class SwaySession(_Session):
    kind = "sway"

    def __init__(self, outputs, x11=False):
        super().__init__()
        self.x11 = x11
        self.outputs = []  # (name, x, y, width, height)
        x = 0
        for i, (w, h) in enumerate(outputs):
            self.outputs.append((f"HEADLESS-{i + 1}", x, 0, w, h))
            x += w
        self.swaysock = os.path.join(self.runtime, "sway-ipc.sock")
        self.portal_config = os.path.join(self.root, "config", "xdg-desktop-portal-wlr", "config")
        self.env = {}

    def start(self):
        services = os.path.join(self.root, "services")
        portals = os.path.join(self.root, "portals")
        os.mkdir(portals)
        os.makedirs(os.path.dirname(self.portal_config))
        self.share_output(self.outputs[0][0], restart=False)
        # The wlroots portal is activated by the bus, so that it comes back by itself after
        # the crash it has when its own session is closed while it streams.
        with open(os.path.join(services, "org.freedesktop.impl.portal.desktop.wlr.service"), "w") as f:
            f.write("[D-BUS Service]\nName=org.freedesktop.impl.portal.desktop.wlr\n"
                    f"Exec={WLR_PORTAL} -l WARN -c {self.portal_config}\n")
        shutil.copy(os.path.join(os.path.dirname(os.path.dirname(WLR_PORTAL)), "wlr.portal"),
                    os.path.join(portals, "wlr.portal"))

        config = os.path.join(self.root, "sway.conf")
        with open(config, "w") as f:
            for name, x, y, w, h in self.outputs:
                f.write(f"output {name} resolution {w}x{h} position {x} {y} scale 1\n")
            # Xwayland from the start, not at the first X client, so that DISPLAY is
            # known before anything runs.
            f.write(("xwayland force\n" if self.x11 else "xwayland disable\n") +
                    "default_border none\ndefault_floating_border none\n"
                    "focus_follows_mouse no\n"
                    "seat * hide_cursor 0\n"
                    "for_window [title=\"^clipvane-\"] floating enable, border none\n")
        self.bus_address = self.start_bus("bus", services=services)
        self._mark("bus")
        env = dict(self.base_env, DBUS_SESSION_BUS_ADDRESS=self.bus_address,
                   WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1", WLR_RENDERER="pixman",
                   WLR_HEADLESS_OUTPUTS=str(len(self.outputs)), SWAYSOCK=self.swaysock,
                   XDG_CURRENT_DESKTOP="sway", XDG_SESSION_TYPE="wayland")
        sway = self.spawn("sway", [*_UNPRIVILEGED, "sway", "-c", config], env=env)
        wait_until(lambda: os.path.exists(self.swaysock) and self._wayland_socket(), 20,
                   "sway sockets", sway)
        wayland = self._wayland_socket()
        wait_until(lambda: len(self._active_outputs()) == len(self.outputs), 10, "sway outputs", sway)
        self._mark("sway")
        self.env = dict(self.base_env, DBUS_SESSION_BUS_ADDRESS=self.bus_address,
                        WAYLAND_DISPLAY=wayland, XDG_SESSION_TYPE="wayland",
                        XDG_CURRENT_DESKTOP="sway", SWAYSOCK=self.swaysock)
        if self.x11:
            self.env["DISPLAY"] = self._xwayland(sway)
            self._mark("xwayland")
        # Activated services take the bus's environment: give it the session's.
        call(self.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
             "UpdateActivationEnvironment", GLib.Variant("(a{ss})", ({
                 k: self.env[k] for k in ("WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE",
                                          "SWAYSOCK", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME")},)))
        self.start_pipewire()
        self.start_portal(dict(self.env, XDG_DESKTOP_PORTAL_DIR=portals))
        return self

    def _xwayland(self, sway):
        """The DISPLAY of the Xwayland sway started, once it accepts clients. wlroots
        starts it through a second fork, so it is found by this session's runtime folder
        in its environment, not as sway's child; it needs no authorization."""
        needle = f"XDG_RUNTIME_DIR={self.runtime}".encode()

        def started():
            for status in glob.glob("/proc/[0-9]*/cmdline"):
                with contextlib.suppress(OSError):
                    with open(status, "rb") as f:
                        argv = f.read().decode(errors="replace").split("\0")
                    if os.path.basename(argv[0]) != "Xwayland":
                        continue
                    with open(status[:-7] + "environ", "rb") as f:
                        if needle in f.read().split(b"\0"):
                            return next((a for a in argv[1:] if a.startswith(":")), None)
            return None

        display = wait_until(started, 20, "Xwayland", sway)
        probe = dict(self.base_env, DISPLAY=display)
        wait_until(lambda: subprocess.run(["xdpyinfo"], env=probe, capture_output=True).returncode == 0,
                   20, "Xwayland accepting clients", sway)
        return display

    def _wayland_socket(self):
        found = [os.path.basename(p) for p in glob.glob(os.path.join(self.runtime, "wayland-*"))
                 if not p.endswith(".lock")]
        return sorted(found)[0] if found else None

    def _active_outputs(self):
        try:
            return [o for o in json.loads(self.swaymsg("-t", "get_outputs", check=False)) if o.get("active")]
        except (ValueError, subprocess.SubprocessError):
            return []

    def swaymsg(self, *args, check=True):
        proc = subprocess.run(["swaymsg", "-s", self.swaysock, *args], capture_output=True, text=True,
                              timeout=10)
        if check and proc.returncode != 0:
            raise RuntimeError(f"swaymsg {args}: {proc.stdout} {proc.stderr}")
        return proc.stdout

    def share_output(self, name, restart=True):
        """Which output the wlroots portal casts (it has no chooser here). The running
        portal is ended so that the bus starts it again with the new choice."""
        with open(self.portal_config, "w") as f:
            f.write(f"[screencast]\noutput_name={name}\nchooser_type=none\nmax_fps=60\n")
        if restart:
            self.restart_wlr_portal()

    def restart_wlr_portal(self):
        """Ends the running wlroots portal, if any; the bus starts it again when next asked
        (at once, if xdg-desktop-portal asks it something on the way)."""
        try:
            pid = call(self.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "GetConnectionUnixProcessID",
                       GLib.Variant("(s)", ("org.freedesktop.impl.portal.desktop.wlr",)), "(u)")[0]
        except GLib.Error:
            return  # not running
        gone = lambda: not os.path.exists(f"/proc/{pid}") or _zombie(pid)  # noqa: E731
        os.kill(pid, signal.SIGTERM)
        try:
            wait_until(gone, 2, "the wlroots portal to end")
        except StartupError:
            # Busy with a cast, it may not take the signal.
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
            wait_until(gone, 5, "the wlroots portal to end")

    def window(self, colour, width, height, x, y, title=None, animate=False):
        """A solid window floated to (x, y) in layout coordinates; returns it drawn and placed."""
        title = title or f"clipvane-{colour}-{len(self.windows)}"
        w = self._color_window(title, colour, width, height, ("--animate",) if animate else ())
        self.swaymsg(f'[title="^{title}$"]', "floating", "enable", ",", "border", "none", ",",
                     "resize", "set", str(width), str(height), ",", "move", "absolute", "position",
                     str(x), str(y))
        wait_until(lambda: self._placed(title, x, y, width, height), 5, f"{title} placed")
        time.sleep(0.15)  # one more frame on screen after the move
        return w

    def _placed(self, title, x, y, width, height):
        tree = json.loads(self.swaymsg("-t", "get_tree"))
        stack = [tree]
        while stack:
            node = stack.pop()
            if node.get("name") == title:
                r = node["rect"]
                return (r["x"], r["y"], r["width"], r["height"]) == (x, y, width, height)
            stack += node.get("nodes", []) + node.get("floating_nodes", [])
        return False


@contextlib.contextmanager
def sway_session(outputs=((1920, 1080), (1280, 720)), x11=False):
    """`x11`: with Xwayland, whose DISPLAY `env` then carries."""
    session = SwaySession(list(outputs), x11)
    try:
        session.start_logged()
        yield session
    finally:
        session.stop()


# ==== GNOME =================================================================================

class GnomeSession(_Session):
    kind = "gnome"

    def __init__(self, monitors, x11=False):
        super().__init__()
        self.monitors = list(monitors)
        self.x11 = x11
        self.env = {}
        self._remote = None
        self._screenshot_granted = False

    def start(self):
        self.system_bus_address = self.start_bus("system_bus")
        self.bus_address = self.start_bus("bus")
        self._mark("buses")
        wayland = "wayland-clipvane"
        env = dict(self.base_env, DBUS_SESSION_BUS_ADDRESS=self.bus_address,
                   DBUS_SYSTEM_BUS_ADDRESS=self.system_bus_address, XDG_SESSION_TYPE="wayland",
                   XDG_CURRENT_DESKTOP="GNOME", XDG_SESSION_DESKTOP="gnome")
        self.env = dict(env, WAYLAND_DISPLAY=wayland)
        call(self.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
             "UpdateActivationEnvironment", GLib.Variant("(a{ss})", ({
                 k: self.env[k] for k in ("WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE",
                                          "DBUS_SYSTEM_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME",
                                          "XDG_DATA_HOME", "HOME")},)))
        # The shell's screen casts need PipeWire running before it.
        self.start_pipewire()
        argv = ["gnome-shell", "--headless", "--wayland", "--wayland-display", wayland]
        if not self.x11:
            argv.insert(3, "--no-x11")
        for w, h in self.monitors:
            argv += ["--virtual-monitor", f"{w}x{h}"]
        shell = self.spawn("gnome-shell", argv, env=env)
        self.wait_name("org.gnome.Shell", timeout=40, proc=shell)
        self.wait_name("org.gnome.Mutter.RemoteDesktop", timeout=10, proc=shell)
        wait_until(lambda: os.path.exists(os.path.join(self.runtime, wayland)), 10, "shell socket", shell)
        self._mark("gnome-shell")
        if self.x11:
            self.env.update(self._xwayland(shell))
            self._mark("xwayland")
        backend = self.spawn("xdg-desktop-portal-gnome", [GNOME_PORTAL, "--replace"], env=self.env)
        self.wait_name("org.freedesktop.impl.portal.desktop.gnome", proc=backend)
        self.start_portal(self.env)
        self.leave_overview()
        self._mark("overview left")
        return self

    def _xwayland(self, shell):
        """DISPLAY and XAUTHORITY of the Xwayland the shell started: from its command line
        (display number and "-auth" file), once it accepts clients."""
        found = {}

        def started():
            for status in glob.glob("/proc/[0-9]*/stat"):
                with contextlib.suppress(OSError, ValueError, IndexError):
                    with open(status) as f:
                        if int(f.read().rsplit(")", 1)[1].split()[1]) != shell.pid:
                            continue
                    with open(status[:-4] + "cmdline", "rb") as f:
                        argv = f.read().decode().split("\0")
                    if os.path.basename(argv[0]) == "Xwayland":
                        found["DISPLAY"] = next(a for a in argv[1:] if a.startswith(":"))
                        found["XAUTHORITY"] = argv[argv.index("-auth") + 1]
                        return True
            return False

        wait_until(started, 20, "Xwayland", shell)
        probe = dict(self.base_env, **found)
        wait_until(lambda: subprocess.run(["xdpyinfo"], env=probe, capture_output=True).returncode == 0,
                   20, "Xwayland accepting clients", shell)
        return found

    # -- the shell's state ---------------------------------------------------------------
    def shell_property(self, name):
        return call(self.bus, "org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties",
                    "Get", GLib.Variant("(ss)", ("org.gnome.Shell", name)), "(v)")[0]

    def leave_overview(self):
        """The shell starts in the overview; one Escape leaves it."""
        if not self.shell_property("OverviewActive"):
            return
        self.key(0xff1b)  # Escape
        wait_until(lambda: not self.shell_property("OverviewActive"), 10, "overview left")
        time.sleep(0.3)  # the overview's closing animation

    def monitor_specs(self):
        """[(connector, vendor, product, serial, x, y, width, height)] from the shell."""
        _serial, monitors, logical, _props = call(
            self.bus, "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
            "org.gnome.Mutter.DisplayConfig", "GetCurrentState", None,
            "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})")
        where = {}
        for x, y, _scale, _rot, _primary, specs, _p in logical:
            for spec in specs:
                where[spec[0]] = (x, y)
        out = []
        for (connector, vendor, product, serial), modes, _p in monitors:
            mode = next(m for m in modes if m[6].get("is-current"))
            out.append((connector, vendor, product, serial, *where.get(connector, (0, 0)), mode[1], mode[2]))
        return out

    # -- synthetic input -----------------------------------------------------------------
    def _remote_session(self):
        if self._remote is None:
            path = call(self.bus, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                        "org.gnome.Mutter.RemoteDesktop", "CreateSession", None, "(o)")[0]
            call(self.bus, "org.gnome.Mutter.RemoteDesktop", path, "org.gnome.Mutter.RemoteDesktop.Session",
                 "Start", None)
            self._remote = path
        return self._remote

    def _input(self, method, args):
        try:
            call(self.bus, "org.gnome.Mutter.RemoteDesktop", self._remote_session(),
                 "org.gnome.Mutter.RemoteDesktop.Session", method, args)
        except GLib.Error:
            # The sharing indicator's x ends this input session too (it is a share of its
            # own): start another.
            self._remote = None
            if "NotifyPointerButton" == method and not args.unpack()[1]:
                return
            call(self.bus, "org.gnome.Mutter.RemoteDesktop", self._remote_session(),
                 "org.gnome.Mutter.RemoteDesktop.Session", method, args)

    def key(self, keysym, control=False):
        if control:
            self._input("NotifyKeyboardKeysym", GLib.Variant("(ub)", (0xffe3, True)))
        self._input("NotifyKeyboardKeysym", GLib.Variant("(ub)", (keysym, True)))
        self._input("NotifyKeyboardKeysym", GLib.Variant("(ub)", (keysym, False)))
        if control:
            self._input("NotifyKeyboardKeysym", GLib.Variant("(ub)", (0xffe3, False)))

    def click(self, x, y, control=False):
        """A left click at layout coordinates (x, y) on the primary monitor."""
        # Absolute motion needs a stream of the remote-desktop session; relative motion does
        # not: into the primary monitor's bottom-left corner first (the pointer stops there;
        # the top-left one would open the overview), then to the spot.
        bottom = self.monitors[0][1] - 1
        self._input("NotifyPointerMotionRelative", GLib.Variant("(dd)", (-100000.0, 0.0)))
        self._input("NotifyPointerMotionRelative", GLib.Variant("(dd)", (0.0, 100000.0)))
        time.sleep(0.05)
        self._input("NotifyPointerMotionRelative", GLib.Variant("(dd)", (float(x), float(y - bottom))))
        time.sleep(0.1)
        if control:
            self._input("NotifyKeyboardKeysym", GLib.Variant("(ub)", (0xffe3, True)))
        self._input("NotifyPointerButton", GLib.Variant("(ib)", (0x110, True)))
        time.sleep(0.05)
        if self._remote is None:
            return  # the press ended the input session (the sharing indicator's x)
        self._input("NotifyPointerButton", GLib.Variant("(ib)", (0x110, False)))
        if control:
            self._input("NotifyKeyboardKeysym", GLib.Variant("(ub)", (0xffe3, False)))

    # -- the screen-cast grant -----------------------------------------------------------
    def seed_screencast_grant(self, token, monitors=None):
        """Stores in the permission store what the "Screen Share" dialog stores when the user
        shares these monitors (indexes; all by default) and keeps "Remember this selection":
        a ScreenCast started with `token` then restores without a dialog. Tokens are single
        use; seed again for the next."""
        specs = self.monitor_specs()
        chosen = range(len(specs)) if monitors is None else monitors
        now = int(time.time() * 1_000_000)
        streams = [(i, 1, GLib.Variant("s", f"{specs[m][1]}:{specs[m][2]}:{specs[m][3]}"))
                   for i, m in enumerate(chosen)]
        inner = GLib.Variant("(xxa(uuv))", (now, now, streams))
        # The store's value slot holds the back end's (vendor, version, data) itself.
        data = GLib.Variant("(suv)", ("GNOME", 1, inner))
        call(self.bus, "org.freedesktop.impl.portal.PermissionStore",
             "/org/freedesktop/impl/portal/PermissionStore", "org.freedesktop.impl.portal.PermissionStore",
             "Set", GLib.Variant("(sbsa{sas}v)", ("screencast", True, token, {"": ["yes"]}, data)))

    def seed_screenshot_grant(self):
        """What the shell's portal stores when the user lets unsandboxed programs take
        screenshots: the Screenshot portal then answers without asking."""
        call(self.bus, "org.freedesktop.impl.portal.PermissionStore",
             "/org/freedesktop/impl/portal/PermissionStore", "org.freedesktop.impl.portal.PermissionStore",
             "SetPermission", GLib.Variant("(sbssas)", ("screenshot", True, "screenshot", "", ["yes"])))

    def screen(self):
        """The whole layout now, as an RGB numpy array (through the Screenshot portal)."""
        import numpy
        from PIL import Image
        if not self._screenshot_granted:
            self.seed_screenshot_grant()
            self._screenshot_granted = True
        client = self.portal_client()
        try:
            path = client.screenshot()
        finally:
            client.close()
        try:
            return numpy.asarray(Image.open(path).convert("RGB"))
        finally:
            os.unlink(path)

    def answer_share_dialog(self, timeout=20, monitors=None):
        """Answers the "Screen Share" dialog that a waiting ScreenCast Start has opened, as a
        user would: ticks every monitor and presses Share ("Remember this selection" is
        ticked already). The dialog is found on the screen through the shell's own screen
        cast of the primary monitor."""
        ShareDialog(self).answer(timeout, monitors)

    def cancel_share_dialog(self, timeout=20):
        """Dismisses the "Screen Share" dialog as a user does (Escape, else its Cancel)."""
        ShareDialog(self).cancel(timeout)

    def stop_sharing(self, timeout=10):
        """Ends every screen share as the user does with the × of the top bar's sharing
        indicator: the portal then tells its client the session closed."""
        ShareDialog(self).press_stop_indicator(timeout)

    # -- windows -------------------------------------------------------------------------
    def fullscreen_window(self, colour, monitor, animate=False):
        """A window of one colour covering monitor `monitor` (its index in the layout)."""
        w, h = self.monitors[monitor]
        title = f"clipvane-{colour}-{len(self.windows)}"
        extra = ["--fullscreen", str(monitor)] + (["--animate"] if animate else [])
        window = self._color_window(title, colour, w, h, extra)
        time.sleep(0.5)  # the shell's full-screen transition
        return window

    def stop(self):
        if self._remote is not None:
            with contextlib.suppress(Exception):
                call(self.bus, "org.gnome.Mutter.RemoteDesktop", self._remote,
                     "org.gnome.Mutter.RemoteDesktop.Session", "Stop", None, timeout=3)
        super().stop()


@contextlib.contextmanager
def gnome_session(monitors=((1920, 1080), (1280, 720)), x11=False):
    """`x11`: with Xwayland, whose DISPLAY and XAUTHORITY `env` then carries."""
    session = GnomeSession(monitors, x11)
    try:
        session.start_logged()
        yield session
    finally:
        session.stop()


# ==== the shell's own screen, for finding dialogs ===========================================

class ShareDialog:
    """Finds the portal's dialog and the shell's sharing indicator on the screen (the
    Screenshot portal's picture) by their colours, and answers them with synthetic input.
    Test windows keep away from these colours (Adwaita's accent blue, the indicator's
    amber)."""

    ACCENT = (53, 132, 228)      # a ticked check box, an enabled suggested button
    INDICATOR = (205, 147, 9)    # the top bar's screen-sharing indicator

    def __init__(self, session):
        self.s = session

    @staticmethod
    def _clusters(picture, colour, tolerance=12):
        import numpy
        import scipy.ndimage
        mask = (numpy.abs(picture.astype(int) - numpy.array(colour)) <= tolerance).all(axis=2)
        labels, count = scipy.ndimage.label(mask)
        if not count:
            return []
        sizes = scipy.ndimage.sum(mask, labels, range(1, count + 1))
        centres = scipy.ndimage.center_of_mass(mask, labels, range(1, count + 1))
        return sorted(((int(n), (int(c[1]), int(c[0]))) for n, c in zip(sizes, centres)), reverse=True)

    def _primary(self):
        _c, _v, _p, _s, x, y, w, h = next(m for m in self.s.monitor_specs() if m[4] == 0 and m[5] == 0)
        return self.s.screen()[y:y + h, x:x + w]

    def showing(self):
        """Whether the dialog is on the screen (its ticked "Remember this selection")."""
        return any(n >= 80 for n, _ in self._clusters(self._primary(), self.ACCENT))

    def cancel(self, timeout):
        wait_until(self.showing, timeout, "the Screen Share dialog")
        time.sleep(0.3)
        self.s.key(0xff1b)  # Escape
        try:
            wait_until(lambda: not self.showing(), 3, "the dialog gone")
        except StartupError:
            _n, (box_x, box_y) = self._clusters(self._primary(), self.ACCENT)[0]
            self.s.click(box_x - 115, box_y - 100)  # Cancel, at the left of its title bar
            wait_until(lambda: not self.showing(), 3, "the dialog gone")

    def answer(self, timeout, monitors=None):
        """Ticks the monitors (indexes in the dialog's list; all by default) and presses Share."""
        # The dialog is up when its ticked "Remember this selection" box shows.
        wait_until(self.showing, timeout, "the Screen Share dialog")
        time.sleep(0.3)  # its first frames
        _n, (box_x, box_y) = self._clusters(self._primary(), self.ACCENT)[0]
        # The monitor rows sit under "Remember this selection", one every 55 pixels; the list
        # selects many, a click with Control adds a row without dropping the others.
        chosen = list(range(len(self.s.monitors)) if monitors is None else monitors)
        # The dialog takes no click until the pointer has been over it a moment: a plain
        # click selects one row only, so the first one may be given twice.
        self.s.click(box_x + 95, box_y + 52 + 55 * chosen[0])
        time.sleep(0.3)
        for n, i in enumerate(chosen):
            self.s.click(box_x + 95, box_y + 52 + 55 * i, control=n > 0)
            time.sleep(0.15)
        # The enabled Share button is the largest patch of the accent colour.
        for _attempt in range(3):
            share = wait_until(lambda: next((c for n, c in self._clusters(self._primary(), self.ACCENT)
                                             if n >= 1000), None), 5, "an enabled Share button")
            self.s.click(*share)
            try:
                wait_until(lambda: not self._clusters(self._primary(), self.ACCENT), 3, "the dialog gone")
                return
            except StartupError:
                continue
        raise StartupError("the Screen Share dialog did not take the click on Share")

    def press_stop_indicator(self, timeout):
        def indicator():
            top = self._primary()[:48]
            return next((c for n, c in self._clusters(top, self.INDICATOR) if n >= 100), None)
        where = wait_until(indicator, timeout, "the screen-sharing indicator (is the top bar covered?)")
        self.s.click(*where)
        self.s._remote = None  # ended with the others


# ==== the desktop portal, as a client ======================================================

class PortalError(RuntimeError):
    pass


class PortalClient:
    """A small client of org.freedesktop.portal.ScreenCast and .Screenshot over Gio: what
    the tests use to prove a recipe independent of the tool, to answer or seed grants, and
    what the benchmarks use as the peer's node."""

    def __init__(self, bus_address):
        self.context = GLib.MainContext.new()
        self.context.push_thread_default()
        try:
            self.conn = bus_connection(bus_address)
        finally:
            self.context.pop_thread_default()
        self.sender = self.conn.get_unique_name()[1:].replace(".", "_")
        self._n = 0
        self.closed = False
        self.session = None

    def close(self):
        if self.session and not self.closed:
            with contextlib.suppress(GLib.Error):
                self._call("org.freedesktop.portal.Session", "Close", None, path=self.session)
        self.conn.close_sync(None)

    def _call(self, interface, method, args, reply=None, path="/org/freedesktop/portal/desktop",
              timeout=10, fds=None):
        return call(self.conn, "org.freedesktop.portal.Desktop", path, interface, method, args, reply,
                    timeout, fds)

    def property(self, interface, name):
        return self._call("org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", (interface, name)), "(v)")[0]

    def _token(self):
        self._n += 1
        return f"clipvane_t{os.getpid()}_{self._n}"

    def begin(self, interface, method, make_args):
        """Subscribes to the request's Response before calling; returns a pending request.
        make_args(handle_token) gives the call's arguments."""
        token = self._token()
        path = f"/org/freedesktop/portal/desktop/request/{self.sender}/{token}"
        pending = {"response": None}

        def on_response(_conn, _sender, _path, _iface, _signal, params):
            pending["response"] = params.unpack()

        self.context.push_thread_default()
        try:
            sub = self.conn.signal_subscribe("org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request",
                                             "Response", path, None, Gio.DBusSignalFlags.NONE, on_response)
        finally:
            self.context.pop_thread_default()
        pending["sub"] = sub
        self._call(interface, method, make_args(token))
        return pending

    def finish(self, pending, timeout=30):
        deadline = time.monotonic() + timeout
        while pending["response"] is None:
            if time.monotonic() > deadline:
                self.conn.signal_unsubscribe(pending["sub"])
                raise PortalError("no response from the portal")
            self.context.iteration(False) or time.sleep(0.005)
        self.conn.signal_unsubscribe(pending["sub"])
        code, results = pending["response"]
        return code, results

    def request(self, interface, method, make_args, timeout=30):
        return self.finish(self.begin(interface, method, make_args), timeout)

    # -- ScreenCast ----------------------------------------------------------------------
    def create_session(self):
        code, results = self.request(
            "org.freedesktop.portal.ScreenCast", "CreateSession",
            lambda t: GLib.Variant("(a{sv})", ({"handle_token": GLib.Variant("s", t),
                                                "session_handle_token": GLib.Variant("s", t + "s")},)))
        if code != 0:
            raise PortalError(f"CreateSession answered {code}")
        self.session = results["session_handle"]
        self._watch_closed()
        return self.session

    def _watch_closed(self):
        def on_closed(*_):
            self.closed = True
        self.context.push_thread_default()
        try:
            self.conn.signal_subscribe("org.freedesktop.portal.Desktop", "org.freedesktop.portal.Session",
                                       "Closed", self.session, None, Gio.DBusSignalFlags.NONE, on_closed)
        finally:
            self.context.pop_thread_default()

    def select_sources(self, restore_token=None, persist_mode=2, multiple=True, cursor_mode=None):
        options = {"handle_token": None, "types": GLib.Variant("u", 1),
                   "multiple": GLib.Variant("b", multiple), "persist_mode": GLib.Variant("u", persist_mode)}
        if restore_token:
            options["restore_token"] = GLib.Variant("s", restore_token)
        if cursor_mode is not None:
            options["cursor_mode"] = GLib.Variant("u", cursor_mode)

        def args(t):
            options["handle_token"] = GLib.Variant("s", t)
            return GLib.Variant("(oa{sv})", (self.session, options))
        code, _ = self.request("org.freedesktop.portal.ScreenCast", "SelectSources", args)
        if code != 0:
            raise PortalError(f"SelectSources answered {code}")

    def begin_start(self):
        return self.begin("org.freedesktop.portal.ScreenCast", "Start",
                          lambda t: GLib.Variant("(osa{sv})", (self.session, "",
                                                               {"handle_token": GLib.Variant("s", t)})))

    def finish_start(self, pending, timeout=30):
        """(code, streams, restore_token); streams: [(node, {position, size, ...})]."""
        code, results = self.finish(pending, timeout)
        return code, results.get("streams", []), results.get("restore_token")

    def open_pipewire_remote(self):
        (handle,), fds = self._call("org.freedesktop.portal.ScreenCast", "OpenPipeWireRemote",
                                    GLib.Variant("(oa{sv})", (self.session, {})), "(h)",
                                    fds=Gio.UnixFDList.new())
        return fds.get(handle)

    def screencast(self, restore_token=None, answer=None, timeout=30):
        """The whole ScreenCast handshake; `answer` (a callable) answers a dialog while Start
        waits. Returns (streams, restore_token); raises on refusal."""
        self.create_session()
        self.select_sources(restore_token)
        pending = self.begin_start()
        if answer is not None:
            answer()
        code, streams, token = self.finish_start(pending, timeout)
        if code != 0:
            raise PortalError(f"Start answered {code}")
        return streams, token

    def pump(self, seconds=0.0):
        """Lets signals (Session.Closed) arrive."""
        deadline = time.monotonic() + seconds
        while True:
            while self.context.iteration(False):
                pass
            if time.monotonic() >= deadline:
                return
            time.sleep(0.01)

    # -- Screenshot ----------------------------------------------------------------------
    def screenshot(self, timeout=30):
        """The Screenshot portal's round trip (non-interactive); returns the PNG's path."""
        code, results = self.request(
            "org.freedesktop.portal.Screenshot", "Screenshot",
            lambda t: GLib.Variant("(sa{sv})", ("", {"handle_token": GLib.Variant("s", t),
                                                     "interactive": GLib.Variant("b", False)})), timeout)
        if code != 0:
            raise PortalError(f"Screenshot answered {code}")
        uri = results["uri"]
        return GLib.filename_from_uri(uri)[0]


def grab_frame(env, fd, node, timeout=15):
    """One frame of a portal stream through GStreamer (the recipe's proof, independent of
    the tool): returns (width, height, RGB bytes)."""
    import numpy
    out = tempfile.mktemp(suffix=".rgb")
    try:
        proc = subprocess.run(
            ["gst-launch-1.0", "-q", "pipewiresrc", f"fd={fd}", f"path={node}", "num-buffers=1",
             "always-copy=true", "!", "videoconvert", "!", "video/x-raw,format=RGB", "!",
             "filesink", f"location={out}"],
            env=env, pass_fds=(fd,), capture_output=True, timeout=timeout)
        data = open(out, "rb").read() if os.path.exists(out) else b""
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(out)
    if proc.returncode != 0 or not data:
        raise PortalError(f"no frame from node {node}: {proc.stderr.decode()[-500:]}")
    return numpy.frombuffer(data, dtype=numpy.uint8)
