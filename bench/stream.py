#!/usr/bin/python3
"""Capture streams and scroll samples, ours beside peer tools, on private Xvfb servers.
    bench/stream.py [SECONDS [ROUNDS]]          (after scripts/build)

1. "sample" round trip of a scroll capture over the whole 1920x1080 display: from
   writing the line to reading the "frame" event, with the PNG on disk, on a
   desktop-like picture. Peer: maim writing a PNG of the same area (one process per
   picture, as a host would run it).
2. CPU of a 30-frame-per-second capture of the display (capture only: neither side
   encodes, so these are not recording figures; bench/record.py measures those), still and changing (a
   full-screen window scrolled 30 times a second): our stream at the recording's
   settings (cursor, depth 3) beside ffmpeg's x11grab at 30 fps into the null muxer.
   CPU of the capturing process and of the X server, in % of one core, from their
   CPU clocks (bench/cpu.py) over the wall clock; at 1280x720, 1920x1080 and 3840x2160, on all cores and with
   everything (X server, window, both tools) on two cores (taskset -c 0,1).
   Each tool is measured ROUNDS times (6), in turns, for SECONDS (3) each; the table
   gives the means and the range of the ratios of the rounds (each round: ours, then
   ffmpeg), and the window's scrolls per second while each tool ran. The X server's
   share swings by a third from one round to the next on a shared machine, for both
   tools alike: many short rounds in turns give a steadier mean than a few long ones.
   Goals: changing <= 1.0x and still <= 0.5x ffmpeg's CPU, the X server counted.
"""
import json
import os
import queue
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "harness"))
from cpu import cpu_of  # noqa: E402
import servers  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("CLIPVANE_BUILD", os.path.join(ROOT, "build"))
TOOL = os.path.join(BUILD, "clipvane-capture")
STREAM_CPU = os.path.join(BUILD, "bench", "stream-cpu")
SCROLLWIN = os.path.join(BUILD, "tests", "scrollwin")






class Lines:
    def __init__(self, args, env):
        self.proc = subprocess.Popen(args, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.q = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.q.put(line.decode().rstrip("\n"))
        self.q.put(None)

    def next(self, timeout=30):
        return self.q.get(timeout=timeout)

    def write(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def end(self):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def display_id(env):
    out = subprocess.run([TOOL, "displays"], env=env, capture_output=True, check=True).stdout
    return json.loads(out.splitlines()[0])["displays"][0]["id"]


def sample_round_trip(env, tmp, rounds=15):
    picture = os.path.join(tmp, "desk.png")
    subprocess.run([sys.executable, os.path.join(ROOT, "bench", "ui_photo.py"), picture, "1920", "1080"], check=True)
    viewer = subprocess.Popen(["display", "-geometry", "+0+0", "-immutable", picture], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(2)
    try:
        out = os.path.join(tmp, "scroll.png")
        cap = Lines([TOOL, "scroll", "--display", str(display_id(env)), "--exclude-pid", "1", "--x", "0", "--y", "0",
                     "--width", "1920", "--height", "1080", "--pixels-wide", "1920", "--pixels-high", "1080",
                     "--output", out], env)
        assert json.loads(cap.next())["type"] == "ready"
        ours = []
        for _ in range(rounds):
            t = time.monotonic()
            cap.write("sample\n")
            event = json.loads(cap.next())
            ours.append(time.monotonic() - t)
            assert event["type"] == "frame", event
        size_ours = os.path.getsize(out)
        cap.write("stop\n")
        cap.end()
        peer = []
        peer_out = os.path.join(tmp, "maim.png")
        for _ in range(rounds):
            t = time.monotonic()
            subprocess.run(["maim", "-g", "1920x1080+0+0", peer_out], env=env, check=True)
            peer.append(time.monotonic() - t)
        return statistics.median(ours), statistics.median(peer), size_ours, os.path.getsize(peer_out)
    finally:
        viewer.kill()
        viewer.wait()


def measure(args, env, xvfb_pid, seconds):
    proc = subprocess.Popen(args, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    time.sleep(1.0)  # start-up is not measured
    c0, x0, t0 = cpu_of(proc.pid), cpu_of(xvfb_pid), time.monotonic()
    time.sleep(seconds)
    c1, x1, t1 = cpu_of(proc.pid), cpu_of(xvfb_pid), time.monotonic()
    proc.kill()
    proc.wait()
    wall = t1 - t0
    return 100 * (c1 - c0) / wall, 100 * (x1 - x0) / wall


def stream_cpu(env, xvfb_pid, seconds, rounds, changing, size=(1920, 1080), pin=()):
    win = Lines([*pin, SCROLLWIN, "--geometry", f"{size[0]}x{size[1]}+0+0", "--band", "24"], env)
    assert win.next().startswith("ready")
    stop = threading.Event()
    scrolls = [0]

    def scroll():
        while not stop.is_set():
            win.write("scroll 3\n")
            win.next()
            scrolls[0] += 1
            time.sleep(1 / 30)

    def measured(args):
        before, t = scrolls[0], time.monotonic()
        cpu = measure(args, env, xvfb_pid, seconds)
        return cpu, (scrolls[0] - before) / (time.monotonic() - t)

    driver = threading.Thread(target=scroll, daemon=True)
    if changing:
        driver.start()
    try:
        # Taken in turns, so that a change of the machine's load meanwhile weighs on
        # both alike.
        ours_args = [*pin, STREAM_CPU, str(seconds + 5), "30", "--cursor"]
        peer_args = [*pin, "ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-framerate", "30",
                     "-video_size", f"{size[0]}x{size[1]}", "-draw_mouse", "1", "-i", env["DISPLAY"] + "+0,0",
                     "-f", "null", "-"]
        ours, peer = [], []
        for _ in range(rounds):
            ours.append(measured(ours_args))
            peer.append(measured(peer_args))
        mean = lambda runs: tuple(sum(r[0][i] for r in runs) / len(runs) for i in range(2))
        rate = lambda runs: sum(r[1] for r in runs) / len(runs)
        ratios = [sum(o[0]) / sum(p[0]) for o, p in zip(ours, peer) if sum(p[0])]
        return mean(ours), mean(peer), ratios, (rate(ours), rate(peer))
    finally:
        stop.set()
        if changing:
            driver.join(timeout=5)
        win.end()


def environment(display):
    env = dict(os.environ, DISPLAY=display)
    env.pop("WAYLAND_DISPLAY", None)
    env.pop("XDG_SESSION_TYPE", None)
    return env


def cpu_table(seconds, rounds):
    print("Capture only: neither side encodes (ours: a capture stream at the recording's settings, frames\n"
          "dropped; ffmpeg: x11grab into the null muxer). Not a recording's cost: bench/record.py measures that.")
    print("30 fps capture, % of one core        ours (X server)     ffmpeg (X server)   ours/ffmpeg (rounds)"
          "    goal     scrolls/s ours, ffmpeg")
    for width, height in ((1280, 720), (1920, 1080), (3840, 2160)):
        for pin in ((), ("taskset", "-c", "0,1")):
            with servers.xvfb(width, height, pin=pin) as display:
                env = environment(display)
                where = "2 cores" if pin else "all cores"
                for changing in (False, True):
                    (o, ox), (p, px), ratios, rates = stream_cpu(env, display.pid, seconds, rounds, changing,
                                                                 (width, height), pin)
                    name = f"{width}x{height} {where} {'changing' if changing else 'still'}"
                    total = (o + ox) / (p + px) if p + px else float("nan")
                    goal = 1.0 if changing else 0.5
                    spread = f"({min(ratios):.2f}-{max(ratios):.2f})" if ratios else ""
                    scene = f"{rates[0]:5.1f}, {rates[1]:5.1f}" if changing else ""
                    print(f"  {name:34} {o + ox:6.1f} ({ox:5.1f})      {p + px:6.1f} ({px:5.1f})    "
                          f"{total:6.2f} {spread:12}  <= {goal:.1f} {'ok' if total <= goal else 'MISSED':6}  {scene}")


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 3
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 6
    with servers.xvfb() as display:
        env = environment(display)
        with tempfile.TemporaryDirectory() as tmp:
            ours, peer, size_ours, size_peer = sample_round_trip(env, tmp)
        print("1920x1080 picture on request              ours        maim        ours/maim")
        print(f"  round trip (median)                  {ours * 1000:7.1f} ms  {peer * 1000:7.1f} ms  {ours / peer:6.2f}")
        print(f"  PNG size                             {size_ours / 1e6:7.2f} MB  {size_peer / 1e6:7.2f} MB  "
              f"{size_ours / size_peer:6.2f}")
        print()
    cpu_table(seconds, rounds)


if __name__ == "__main__":
    main()
