#!/usr/bin/python3
"""Screen recording, ours beside ffmpeg, on a private 3840x2160 Xvfb, both pinned to two cores.
    bench/record.py [SECONDS]          (after scripts/build; default 10 s per run)

For 3840x2160, 1920x1080 and 1280x720 (a region at the display's corner, recorded at its own
size), of a still and of a changing display (a full-screen window scrolled 30 times a second):

- CPU seconds per recorded second of the recording process, and with the X server's share;
- ours: "record" at its settings (H.264 High, max(w*h*5, 2 Mbit/s), key frame every 60 frames,
  cursor); peer: ffmpeg -f x11grab -framerate 30 -c:v libx264 at the same bit rate and key-frame
  interval, with its default preset (medium) and with the preset ours uses (veryfast);
- against the wall clock between our "started" event and the "stop" line: the movie's length
  (must be the wall time, within a frame, however loaded the machine) and the grid slots
  missed (frames the movie lacks against the wall time: slots an encoder that cannot keep up
  leaves out, the frame before them standing in); our peak memory;
- new pictures per second in each movie (frames that differ visibly from the one before): what
  each recorder kept up with of the changing display (the window changes about 28 times a second).
"""
import hashlib
import json
import os
import queue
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
SCROLLWIN = os.path.join(BUILD, "tests", "scrollwin")
CORES = ["taskset", "-c", "0,1"]






def display_id(env):
    monitors = subprocess.run(["xrandr", "--listmonitors"], env=env, capture_output=True, text=True).stdout
    name = monitors.splitlines()[1].split()[-1]
    return int(subprocess.run(["xlsatoms", "-name", name], env=env, capture_output=True, text=True).stdout.split()[0])


class Scroller:
    """A full-screen window; scrolled 30 times a second while `changing`."""

    def __init__(self, env, changing):
        self.proc = subprocess.Popen([SCROLLWIN, "--geometry", "3840x2160+0+0", "--band", "24"], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        assert self.proc.stdout.readline().startswith(b"ready")
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        if changing:
            self.thread.start()

    def run(self):
        while not self.stop.is_set():
            self.proc.stdin.write(b"scroll 3\n")
            self.proc.stdin.flush()
            self.proc.stdout.readline()
            time.sleep(1 / 30)

    def end(self):
        self.stop.set()
        if self.thread.is_alive():
            self.thread.join(timeout=5)
        self.proc.kill()
        self.proc.wait()


def new_pictures(path):
    """Frames that differ visibly from the one before (mpdecimate's rule), so that an
    encoder refining a still picture does not count as change."""
    out = subprocess.run(["ffprobe", "-v", "error", "-f", "lavfi", "-i", f"movie={path},mpdecimate", "-count_frames",
                          "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0"], capture_output=True,
                         text=True).stdout
    return int(out.strip().splitlines()[0])


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_streams", "-show_format", "-of", "json",
                          path], capture_output=True, text=True).stdout
    info = json.loads(out)
    return int(info["streams"][0]["nb_read_frames"]), float(info["format"]["duration"])


def run_ours(env, xvfb, tmp, width, height, seconds):
    movie = os.path.join(tmp, f"ours-{width}-{time.monotonic_ns()}.mp4")
    config = os.path.join(tmp, "config.json")
    with open(config, "w") as f:
        json.dump({"displayId": display_id(env), "region": {"x": 0, "y": 0, "width": width, "height": height},
                   "outputWidth": width, "outputHeight": height, "outputPath": movie, "microphone": "none",
                   "excludePid": 1, "fps": 30}, f)
    proc = subprocess.Popen(CORES + [TOOL, "record", "--config", config], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(json.loads(l)) for l in proc.stdout], daemon=True).start()
    while lines.get(timeout=30)["type"] != "started":
        pass
    started = time.monotonic()
    time.sleep(1.0)
    c0, x0, t0 = cpu_of(proc.pid), cpu_of(xvfb.pid), time.monotonic()
    time.sleep(seconds)
    c1, x1, t1 = cpu_of(proc.pid), cpu_of(xvfb.pid), time.monotonic()
    peak = peak_memory(proc.pid)
    proc.stdin.write(b'{"command":"stop"}\n')
    proc.stdin.flush()
    stopped = time.monotonic()
    proc.wait(timeout=120)
    final = None
    while not lines.empty():
        final = lines.get()
    assert final["type"] == "finished", final
    frames, duration = probe(movie)
    changes = new_pictures(movie)
    wall = stopped - started
    missed = round(wall * 30) - frames
    return (c1 - c0) / (t1 - t0), (x1 - x0) / (t1 - t0), missed, changes / duration, duration - wall, peak


def peak_memory(pid):
    """Peak resident memory of the process, in MiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def run_ffmpeg(env, xvfb, tmp, width, height, seconds, preset):
    movie = os.path.join(tmp, f"ffmpeg-{width}-{time.monotonic_ns()}.mp4")
    rate = max(width * height * 5, 2_000_000)
    args = ["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-framerate", "30", "-video_size", f"{width}x{height}",
            "-draw_mouse", "1", "-i", env["DISPLAY"] + "+0,0", "-c:v", "libx264", "-b:v", str(rate), "-g", "60",
            "-profile:v", "high", "-pix_fmt", "yuv420p"]
    if preset:
        args += ["-preset", preset]
    proc = subprocess.Popen(CORES + args + [movie], env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    c0, x0, t0 = cpu_of(proc.pid), cpu_of(xvfb.pid), time.monotonic()
    time.sleep(seconds)
    c1, x1, t1 = cpu_of(proc.pid), cpu_of(xvfb.pid), time.monotonic()
    proc.stdin.write(b"q")
    proc.stdin.flush()
    proc.wait(timeout=120)
    frames, duration = probe(movie)
    changes = new_pictures(movie)
    # What ffmpeg kept up with: the frames it wrote per second of wall time it was given.
    return (c1 - c0) / (t1 - t0), (x1 - x0) / (t1 - t0), changes / duration


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10
    with servers.xvfb(3840, 2160) as display:
        table(display, seconds)


def table(xvfb, seconds):
    env = dict(os.environ, DISPLAY=xvfb)
    env.pop("WAYLAND_DISPLAY", None)
    env.pop("XDG_SESSION_TYPE", None)
    print(f"CPU seconds per recorded second (process / with X server), two cores, {seconds:.0f} s runs")
    print(f"{'':22}{'ours':>16}{'ffmpeg medium':>18}{'ffmpeg veryfast':>18}{'ours/medium':>13}{'ours/veryfast':>15}"
          f"{'missed':>8}{'length-wall':>12}{'peak MiB':>9}   new pictures/s: ours, medium, veryfast")
    with tempfile.TemporaryDirectory() as tmp:
        for width, height in ((3840, 2160), (1920, 1080), (1280, 720)):
            for changing in (False, True):
                win = Scroller(env, changing)
                try:
                    o, ox, missed, fps_ours, late, peak = run_ours(env, xvfb, tmp, width, height, seconds)
                    m, mx, fps_medium = run_ffmpeg(env, xvfb, tmp, width, height, seconds, None)
                    v, vx, fps_fast = run_ffmpeg(env, xvfb, tmp, width, height, seconds, "veryfast")
                finally:
                    win.end()
                name = f"{width}x{height} {'changing' if changing else 'still'}"
                print(f"{name:22}{o:7.2f} / {o + ox:5.2f}{m:9.2f} / {m + mx:5.2f}{v:9.2f} / {v + vx:5.2f}"
                      f"{o / m:7.2f} /{(o + ox) / (m + mx):5.2f}{o / v:8.2f} /{(o + ox) / (v + vx):5.2f}"
                      f"{missed:8d}{late:+12.3f}{peak:9.0f}{fps_ours:10.1f}{fps_medium:8.1f}{fps_fast:8.1f}",
                      flush=True)


if __name__ == "__main__":
    main()
