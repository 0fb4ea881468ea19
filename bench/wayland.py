#!/usr/bin/python3
"""The tool in Wayland sessions against the desktop's own means, on the tests' private
headless sway and GNOME (tests/harness/wayland_sessions.py), whole process against whole
process, sides taking turns round by round:

- a one-process screenshot of the 1920 x 1080 display against grim (sway, screencopy) and
  against a process doing the Screenshot portal's round trip (GNOME, the whole layout);
- a worker request against a one-process screenshot (wall and CPU; in turns, both into
  the same kind of PNG of the same display, checked), and worker requests back to back;
- 30 fps recording of a full-screen window repainting every frame (1280 x 720 display):
  CPU seconds per second of the tool plus the compositor, PipeWire, WirePlumber and the
  portals, against `gst-launch-1.0 pipewiresrc path=NODE ! videoconvert ! x264enc
  speed-preset=veryfast ! mp4mux ! filesink` on a node of the same portal, with the same
  processes counted, each side from 1 s after its stream was asked for; grid slots the
  movie misses against the wall clock between "started" and the stop line;
- first frame of a restored session: from the recording's "stream-start" stage to its
  "first-frame" stage, as the tool's events arrive (the wall clock of this script).

Goals: worker request <= 0.2x a one-process screenshot; recording <= 1.0x the pipeline's
CPU with 0 missed slots; first frame of a restored session within 0.3 s. On all cores and
under `taskset -c 0,1` (the tools; the desktop stays where it runs).
    bench/wayland.py [ROUNDS [SECONDS]] [--desktop sway|gnome] [--part screenshots|recording]
(after scripts/build and scripts/setup; by default every part on both desktops)"""
import argparse
import json
import os
import queue
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from cpu import cpu_of  # noqa: E402
import wayland_sessions as ws  # noqa: E402

BUILD = os.environ.get("CLIPVANE_BUILD", os.path.join(ROOT, "build"))
TOOL = os.path.join(BUILD, "clipvane-capture")
PINS = {"all cores": [], "taskset -c 0,1": ["taskset", "-c", "0,1"]}
# The wait after a stream is asked for before its CPU is measured.
SETTLE_SECONDS = 1.0
SERVICES = ("sway", "gnome-shell", "pipewire", "wireplumber", "xdg-desktop-portal", "xdg-desktop-portal-wlr",
            "xdg-desktop-portal-gnome")


def run_timed(argv, env, pass_fds=()):
    """Wall seconds and CPU seconds (the process and its children) of one process."""
    started = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=pass_fds)
    _pid, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - started
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        return None  # counted and reported as a failure
    return wall, usage.ru_utime + usage.ru_stime


def desktop_pids(session):
    """The session's own processes (compositor, PipeWire, portals), bus-activated ones too."""
    needle = f"XDG_RUNTIME_DIR={session.runtime}".encode()
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if needle not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{entry}/comm") as f:
                comm = f.read().strip()
        except OSError:
            continue
        if any(comm.startswith(s[:15]) for s in SERVICES):
            pids.append(int(entry))
    return pids


def cpu_sum(pids):
    total = 0.0
    for pid in pids:
        try:
            total += cpu_of(pid)
        except OSError:
            pass
    return total


def display_id(env, number):
    out = subprocess.run([TOOL, "displays"], env=env, capture_output=True, check=True).stdout
    return sorted(json.loads(out)["displays"], key=lambda d: d["frame"]["x"])[number - 1]["id"]


def grant(kind, session, env):
    proc = subprocess.Popen([TOOL, "request-screen-permission"], env=env, stdout=subprocess.PIPE)
    if kind == "gnome":
        session.answer_share_dialog()
    out = proc.communicate(timeout=60)[0]
    if json.loads(out) != {"granted": True, "type": "screen-permission"}:
        raise RuntimeError(f"no grant: {out!r}")


class Worker:
    """A running screenshot worker; each request is timed from the line sent to the event
    read (wall) and by the process's CPU clock (all its threads) over the same span."""

    def __init__(self, env, ident, out, pin):
        self.proc = subprocess.Popen([*pin, TOOL, "screenshot-worker"], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        assert json.loads(self.proc.stdout.readline())["type"] == "worker-ready"
        self.line = (json.dumps({"displayId": ident, "outputPath": out, "excludePid": 0,
                                 "includeWindows": []}) + "\n").encode()
        self.request()  # the first request also opens what the later ones keep

    def request(self):
        cpu0, t = cpu_of(self.proc.pid), time.monotonic()
        self.proc.stdin.write(self.line)
        self.proc.stdin.flush()
        event = json.loads(self.proc.stdout.readline())
        wall, cpu = time.monotonic() - t, cpu_of(self.proc.pid) - cpu0
        assert event["type"] == "screenshot", event
        return wall, cpu, event

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def run_screenshot(argv, env):
    """A one-process screenshot: wall and CPU seconds of the whole process, and its event."""
    started = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = proc.stdout.read()
    _pid, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - started
    if os.waitstatus_to_exitcode(status) != 0:
        return None
    return wall, usage.ru_utime + usage.ru_stime, json.loads(out.splitlines()[-1])


def png_header(path):
    """Width, height, bit depth and colour type from the IHDR, and the file's size."""
    with open(path, "rb") as f:
        head = f.read(29)
    return (int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big"), head[24], head[25],
            os.path.getsize(path))


PORTAL_SHOT = """
import os, sys
sys.path.insert(0, %r)
import wayland_sessions as ws
c = ws.PortalClient(os.environ["DBUS_SESSION_BUS_ADDRESS"])
path = c.screenshot()
os.unlink(path)
c.close()
"""


def screenshots(kind, session, env, rounds, tmp):
    ident = display_id(env, 1)
    out = os.path.join(tmp, "shot.png")
    one_out, worker_out = os.path.join(tmp, "shot-one.png"), os.path.join(tmp, "shot-worker.png")
    ours = [TOOL, "screenshot", "--display", str(ident), "--exclude-pid", "0", "--output", out]
    one = [TOOL, "screenshot", "--display", str(ident), "--exclude-pid", "0", "--output", one_out]
    if kind == "sway":
        peer_name, peer = "grim (HEADLESS-1)", ["grim", "-o", "HEADLESS-1", out]
    else:
        peer_name, peer = "Screenshot portal round trip", [ws.PYTHON, "-c", PORTAL_SHOT % os.path.join(
            ROOT, "tests", "harness")]
    for pin_name, pin in PINS.items():
        rows = {"ours (one process)": [], peer_name: []}
        failed = {name: 0 for name in rows}
        run_timed([*pin, *ours], env)
        run_timed([*pin, *peer], env)
        for _ in range(rounds):
            for name, argv in (("ours (one process)", ours), (peer_name, peer)):
                result = run_timed([*pin, *argv], env)
                if result is None:
                    failed[name] += 1
                else:
                    rows[name].append(result)
        ours_wall = statistics.median(w for w, _ in rows["ours (one process)"])
        peer_wall = statistics.median(w for w, _ in rows[peer_name])
        ours_cpu = statistics.median(c for _, c in rows["ours (one process)"])
        peer_cpu = statistics.median(c for _, c in rows[peer_name])
        print(f"  screenshot, {pin_name} (failed runs: {failed}):")
        print(f"    ours one process  {ours_wall * 1000:7.1f} ms wall {ours_cpu * 1000:7.1f} ms CPU")
        print(f"    {peer_name:<17s} {peer_wall * 1000:7.1f} ms wall {peer_cpu * 1000:7.1f} ms CPU   "
              f"ratio ours/peer wall {ours_wall / peer_wall:.2f}, CPU {ours_cpu / peer_cpu:.2f}")
        worker_against_one_process(env, ident, one, one_out, worker_out, rounds, pin)


# Before each timed screenshot: the compositor idle again, as when a host asks now and then.
# screencopy copies the output's next frame, at most one per refresh (16.7 ms at 60 Hz).
IDLE_SECONDS = 0.05


def worker_against_one_process(env, ident, one, one_out, worker_out, rounds, pin):
    """A worker request against a one-process screenshot of the same display into the same
    kind of file, in turns, each after the same idle pause."""
    worker = Worker(env, ident, worker_out, pin)
    singles, requests, failed = [], [], 0
    try:
        for _ in range(rounds):
            for side in ("one", "worker"):
                time.sleep(IDLE_SECONDS)
                if side == "worker":
                    requests.append(worker.request())
                    continue
                result = run_screenshot([*pin, *one], env)
                if result is None:
                    failed += 1
                else:
                    singles.append(result)
        # Back to back a request waits for the output's next frame.
        back_to_back = [worker.request()[0] for _ in range(5)]
    finally:
        worker.close()
    one_wall, one_cpu = (statistics.median(r[i] for r in singles) for i in (0, 1))
    w_wall, w_cpu = (statistics.median(r[i] for r in requests) for i in (0, 1))
    # The same picture written the same way on both sides, or the ratio means nothing.
    same = png_header(one_out)[:4] == png_header(worker_out)[:4] and all(
        (e["width"], e["height"]) == (singles[0][2]["width"], singles[0][2]["height"])
        for e in [r[2] for r in singles] + [r[2] for r in requests])
    one_png = statistics.median(r[2]["timings"]["encodeWriteMs"] for r in singles)
    w_png = statistics.median(r[2]["timings"]["encodeWriteMs"] for r in requests)
    print(f"    worker request    {w_wall * 1000:7.1f} ms wall {w_cpu * 1000:7.1f} ms CPU   ratio to one process "
          f"wall {w_wall / one_wall:.2f}, CPU {w_cpu / one_cpu:.2f} (goal <= 0.2); one process here "
          f"{one_wall * 1000:.1f} ms wall {one_cpu * 1000:.1f} ms CPU (failed runs: {failed})")
    print(f"    same picture both sides: {same} (IHDR w, h, depth, colour type, bytes: one process "
          f"{png_header(one_out)}, worker {png_header(worker_out)}); PNG encode + write by the tool's "
          f"own clock: one process {one_png:.1f} ms, worker {w_png:.1f} ms")
    # What is left once the PNG both sides encode and write (the tool's own clock) is
    # taken out of each side's wall time.
    rest_one, rest_worker = one_wall - one_png / 1000, w_wall - w_png / 1000
    print(f"    without the PNG encode + write: worker {rest_worker * 1000:.1f} ms, one process "
          f"{rest_one * 1000:.1f} ms, ratio {rest_worker / rest_one:.2f}")
    print(f"    worker requests back to back: {statistics.median(back_to_back) * 1000:.1f} ms wall each")


def record_ours(session, env, ident, seconds, tmp, pin):
    path = os.path.join(tmp, f"ours-{time.monotonic_ns()}.mp4")
    config = os.path.join(tmp, "rec.json")
    with open(config, "w") as f:
        json.dump({"displayId": ident, "region": {"x": 0, "y": 0, "width": 1280, "height": 720},
                   "outputWidth": 1280, "outputHeight": 720, "outputPath": path, "microphone": "none",
                   "excludePid": 0, "fps": 30}, f)
    proc = subprocess.Popen([*pin, TOOL, "record", "--config", config], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    events = queue.Queue()
    threading.Thread(target=lambda: [events.put((time.monotonic(), json.loads(line))) for line in proc.stdout],
                     daemon=True).start()
    stages = {}
    while "started" not in stages:
        t, event = events.get(timeout=30)
        if event["type"] == "error":
            raise RuntimeError(event)
        stages[event.get("stage", event["type"])] = t
    # Both sides are measured from 1 s after their stream was asked for (the pipeline's
    # start is waited out the same way): what the desktop does to start a stream is not
    # what a recording costs while it runs.
    time.sleep(max(0.0, stages.get("stream-start", stages["started"]) + SETTLE_SECONDS - time.monotonic()))
    desk = desktop_pids(session)
    cpu0, desk0, t0 = cpu_of(proc.pid), cpu_sum(desk), time.monotonic()
    time.sleep(seconds)
    cpu1, desk1, t1 = cpu_of(proc.pid), cpu_sum(desk), time.monotonic()
    stopped = time.monotonic()
    proc.stdin.write(b'{"command":"stop"}\n')
    proc.stdin.flush()
    final = None
    while final is None:
        _t, event = events.get(timeout=60)
        if event["type"] in ("finished", "error"):
            final = event
    proc.wait()
    wall = t1 - t0
    recorded = stopped - stages["started"]
    frames = count_frames(path)
    missed = max(0, round(recorded * 30) - frames)
    first_frame = stages.get("first-frame", 0) - stages.get("stream-start", 0)
    return (cpu1 - cpu0) / wall, (desk1 - desk0) / wall, missed, first_frame, final


def count_frames(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                          "stream=nb_read_packets", "-of", "csv=p=0", path], capture_output=True, text=True)
    return int(out.stdout.strip() or 0)


def record_peer(session, seconds, tmp, pin):
    client = session.portal_client()
    try:
        streams, _token = client.screencast(answer=session.answer_share_dialog if session.kind == "gnome"
                                            else None)
        node = next(n for n, props in streams if tuple(props["size"]) == (1280, 720))
        fd = client.open_pipewire_remote()
        path = os.path.join(tmp, f"peer-{time.monotonic_ns()}.mp4")
        proc = subprocess.Popen([*pin, "gst-launch-1.0", "-e", "-q", "pipewiresrc", f"fd={fd}", f"path={node}",
                                 "do-timestamp=true", "!", "videoconvert", "!", "x264enc", "speed-preset=veryfast",
                                 "!", "mp4mux", "!", "filesink", f"location={path}"],
                                env=session.env, pass_fds=(fd,), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        os.close(fd)
        time.sleep(SETTLE_SECONDS)  # negotiation and the encoder's start
        desk = desktop_pids(session)
        cpu0, desk0, t0 = cpu_of(proc.pid), cpu_sum(desk), time.monotonic()
        time.sleep(seconds)
        cpu1, desk1, t1 = cpu_of(proc.pid), cpu_sum(desk), time.monotonic()
        proc.send_signal(2)
        proc.wait(timeout=30)
        return (cpu1 - cpu0) / (t1 - t0), (desk1 - desk0) / (t1 - t0)
    finally:
        client.close()


def recordings(kind, session, env, rounds, seconds, tmp):
    session.close_windows()
    if kind == "sway":
        session.window("3070c0", 1280, 720, x=1920, y=0, animate=True)
    else:
        session.fullscreen_window("3070c0", 1, animate=True)
    ident = display_id(env, 2)
    for pin_name, pin in PINS.items():
        ours, peer, firsts, misses, parts = [], [], [], [], []
        for _ in range(rounds):
            if kind == "sway":
                session.restart_wlr_portal()
            tool, desk, missed, first, _final = record_ours(session, env, ident, seconds, tmp, pin)
            ours.append(tool + desk)
            parts.append((tool, desk))
            firsts.append(first)
            misses.append(missed)
            if kind == "sway":
                session.restart_wlr_portal()
            p_tool, p_desk = record_peer(session, seconds, tmp, pin)
            peer.append(p_tool + p_desk)
            parts.append((p_tool, p_desk))
        o, p = statistics.mean(ours), statistics.mean(peer)
        ratios = [a / b for a, b in zip(ours, peer)]
        print(f"  recording 1280x720 at 30 fps, {pin_name} (CPU s/s with the desktop's processes):")
        print(f"    ours {o:.3f}  gst pipeline {p:.3f}  ratio {o / p:.2f} (rounds {min(ratios):.2f}..{max(ratios):.2f},"
              f" median {statistics.median(ratios):.2f}; goal <= 1.0); missed grid slots {misses} (goal 0)")
        print("    (process, desktop) per round, ours and the pipeline in turn: "
              + ", ".join(f"({a:.2f}, {b:.2f})" for a, b in parts))
        print(f"    first frame of the restored session: {[round(f, 3) for f in firsts]} s (goal <= 0.3)")


def main():
    parser = argparse.ArgumentParser(description="The tool in Wayland sessions against the desktop's own means.")
    parser.add_argument("rounds", nargs="?", type=int, default=5)
    parser.add_argument("seconds", nargs="?", type=float, default=4)
    parser.add_argument("--desktop", choices=("sway", "gnome"), action="append",
                        help="only this desktop (may repeat)")
    parser.add_argument("--part", choices=("screenshots", "recording"), action="append",
                        help="only this part (may repeat)")
    args = parser.parse_args()
    rounds, seconds = args.rounds, args.seconds
    parts = args.part or ["screenshots", "recording"]
    for kind in args.desktop or ["sway", "gnome"]:
        missing = ws.missing_packages(kind)
        if missing:
            print(f"{kind}: skipped, not installed: {missing}")
            continue
        make = ws.sway_session if kind == "sway" else ws.gnome_session
        with tempfile.TemporaryDirectory() as tmp, make() as session:
            print(f"{kind} (start-up {session.startup_seconds['ready']:.2f} s):")
            state = os.path.join(tmp, "state")
            os.mkdir(state)
            env = dict(session.env, XDG_STATE_HOME=state)
            if kind == "sway":
                # The wlroots portal shares the output its configuration names: the
                # recordings' one (screenshots come from screencopy, any output).
                session.share_output("HEADLESS-2")
                session.window("c03030", 800, 600, x=200, y=200)
            else:
                session.seed_screenshot_grant()
                session.fullscreen_window("c03030", 1)
            grant(kind, session, env)
            if kind == "sway":
                session.restart_wlr_portal()
            if "screenshots" in parts:
                screenshots(kind, session, env, rounds, tmp)
            if "recording" in parts:
                recordings(kind, session, env, max(1, rounds // 2), seconds, tmp)


if __name__ == "__main__":
    main()
