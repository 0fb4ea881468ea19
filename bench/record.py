#!/usr/bin/python3
"""Screen recording as a user records, ours beside ffmpeg, on private Xvfb servers.
    bench/record.py [SECONDS [ROUNDS]] [--sizes 1920x1080,2560x1440] [--cores all,0-1]
                    [--scenes pan,typing,still]
    (after scripts/build; default 20 s per recording, 2 rounds)

Scenes, each shown anew for every recording so that both sides see the same content:
- pan: photographs (python3-skimage's collection, in one strip at the display's height)
  panning 4 pixels a frame across the whole display, played by mpv from a lavfi graph at
  30 fps, with the frame's number in a 12-bit code of 16x16 boxes at the top left. mpv
  shows the graph's pixels exactly, so the lossless reference of every recorded frame is
  the strip's crop at the number its code says (drawn again here, not captured).
- typing: a full-screen xterm full of text, typed into by xdotool at ~14 keys a second.
- still: a full-screen photograph (the pan's first frame) that does not change.

Sides: ours ("record" at its settings, cursor drawn) and
`ffmpeg -f x11grab -framerate 30 -video_size WxH -i :N -c:v libx264 -preset veryfast
-pix_fmt yuv420p` (CRF 23); on the pan also that ffmpeg at ours' bit rate of the same
round (-b:v, the same file size), for the quality at equal size. Sides alternate from
round to round (ours first, then ffmpeg first), so a load that comes and goes on a
shared machine weighs on both alike; the load average is printed with every round.

Reported per side, means over the rounds:
- CPU seconds per recorded second of the recording process plus the X server (from
  their CPU clocks, bench/cpu.py), over the wall clock of the recording by this script's
  clock, with its ratio to ffmpeg's; the movie's length against that wall clock;
- the file's bit rate (size over the movie's length);
- still: PSNR of every frame against the picture shown (all planes, each side's own YUV
  as below), its median and minimum; key frames per 10 s, their mean size and PSNR, and
  the largest drop of PSNR from a frame to the key frame after it (a key frame of an
  unchanged picture that looks worse than what was shown before it);
- pan: SSIM and PSNR of every frame against its lossless reference (ffmpeg's ssim and
  psnr filters with stats_file, in each side's own YUV: BT.709 for ours, BT.601 as
  x11grab converts for ffmpeg), mean SSIM, the median, 5th percentile and minimum of
  per-frame PSNR, and the frames more than 6 dB under the median.
Everything at 1920x1080 and 2560x1440, on all cores and with the recording process on
two (taskset -c 0,1). Goals: CPU <= 0.9x ffmpeg's with equal or better SSIM; PSNR 5th
percentile within 1 dB of ffmpeg's at ours' size and no frame 6 dB under the median;
still <= 0.5 Mbit/s, typing <= 1.5 Mbit/s.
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

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "harness"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cpu import cpu_of  # noqa: E402
import servers  # noqa: E402
import ui_photo  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("CLIPVANE_BUILD", os.path.join(ROOT, "build"))
TOOL = os.path.join(BUILD, "clipvane-capture")
TESTWIN = os.path.join(BUILD, "tests", "testwin")
PHOTOS = "/usr/lib/python3/dist-packages/skimage/data/"
STRIP = ["hubble_deep_field.jpg", "astronaut.png", "coffee.png", "rocket.jpg", "motorcycle_left.png", "chelsea.png",
         "retina.jpg", "ihc.png", "motorcycle_right.png"]
STEP = 4  # pixels the pan moves a frame
BITS = 12
BOX = 16
TYPED = os.path.join(ROOT, "main", "Recorder", "Recorder.cpp")
SHOWN = os.path.join(ROOT, "ARCHITECTURE.md")


def strip(tmp, height):
    """The photographs side by side, each scaled to the display's height."""
    path = os.path.join(tmp, f"strip-{height}.png")
    if not os.path.exists(path):
        tiles = []
        for name in STRIP:
            im = Image.open(PHOTOS + name).convert("RGB")
            tiles.append(im.resize((round(im.size[0] * height / im.size[1]), height), Image.LANCZOS))
        whole = Image.new("RGB", (sum(t.size[0] for t in tiles), height))
        x = 0
        for t in tiles:
            whole.paste(t, (x, 0))
            x += t.size[0]
        whole.save(path)
    return path


def pan_period(strip_width, width):
    return (strip_width - width) // STEP * STEP


def pan_graph(path, width, height, strip_width):
    graph = (f"movie={path},loop=-1:1,setpts=N/30/TB,fps=30,"
             f"crop={width}:{height}:'mod(n*{STEP}\\,{pan_period(strip_width, width)})':0,format=rgb24,"
             f"drawbox=x=0:y=0:w={BITS * BOX}:h={BOX}:color=black:t=fill")
    for k in range(BITS):
        graph += f",drawbox=x={k * BOX}:y=0:w={BOX}:h={BOX}:color=white:t=fill:enable='mod(floor(n/{1 << k})\\,2)'"
    return graph


def reference(whole, n, width, height):
    x = (n * STEP) % pan_period(whole.shape[1], width)
    frame = whole[:height, x:x + width].copy()
    frame[:BOX, :BITS * BOX] = 0
    for k in range(BITS):
        if (n >> k) & 1:
            frame[:BOX, k * BOX:(k + 1) * BOX] = 255
    return frame


class Scene:
    """What the display shows while one side records."""

    def __init__(self, kind, env, tmp, width, height):
        self.procs = []
        self.env = env
        self.stop = threading.Event()
        self.typist = None
        if kind == "still":
            # The benchmarks' desktop picture: panels, text, icons and a photograph.
            picture = os.path.join(tmp, f"desktop-{width}.png")
            if not os.path.exists(picture):
                ui_photo.make(width, height).save(picture)
            self.procs.append(subprocess.Popen([TESTWIN, "--geometry", f"{width}x{height}+0+0", "--image", picture,
                                                "--pid", "none"], env=env, stdin=subprocess.PIPE,
                                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL))
            assert self.procs[-1].stdout.readline().startswith(b"ready")
            subprocess.run(["xdotool", "mousemove", str(width - 1), str(height - 1)], env=env)
            time.sleep(0.5)
        elif kind in ("pan", "still-photo"):
            path = strip(tmp, height)
            strip_width = Image.open(path).size[0]
            args = ["mpv", "--no-config", "--really-quiet", "--vo=x11", "--no-audio", "--no-osc",
                    "--cursor-autohide=always", "--no-input-default-bindings", "--input-vo-keyboard=no", "--fs", f"--geometry={width}x{height}+0+0"]
            if kind == "still-photo":
                args += ["--pause"]
            self.procs.append(subprocess.Popen(args + ["av://lavfi:" + pan_graph(path, width, height, strip_width)],
                                               env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            subprocess.run(["xdotool", "mousemove", str(width - 1), str(height - 1)], env=env)
            time.sleep(1.5)
        else:
            cols, rows = width // 6, height // 13
            self.procs.append(subprocess.Popen(
                ["xterm", "-geometry", f"{cols}x{rows}+0+0", "-e", "sh", "-c", f"cat {SHOWN}; cat >/dev/null"],
                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            time.sleep(1.0)
            subprocess.run(["xdotool", "mousemove", str(width // 2), str(height // 2)], env=env)
            self.typist = threading.Thread(target=self.type, daemon=True)
            self.typist.start()
            time.sleep(0.5)

    def type(self):
        # A word at a time, each xdotool ending by itself: one killed between a key's
        # press and its release would leave the key held, repeating into what comes next.
        with open(TYPED) as f:
            words = f.read().replace("\n", " \n ").split(" ")
        for word in words:
            if self.stop.is_set():
                return
            subprocess.run(["xdotool", "type", "--delay", "70", word + ("" if word == "\n" else " ")], env=self.env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def end(self):
        self.stop.set()
        if self.typist:
            self.typist.join()
        for p in reversed(self.procs):
            p.kill()
            p.wait()


def display_id(env):
    out = subprocess.run([TOOL, "displays"], env=env, capture_output=True, check=True).stdout
    return json.loads(out.splitlines()[0])["displays"][0]["id"]


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", path],
                         capture_output=True, text=True).stdout
    info = json.loads(out)
    return float(info["format"]["duration"])


def run_ours(env, xvfb, tmp, width, height, seconds, pin):
    movie = os.path.join(tmp, f"ours-{time.monotonic_ns()}.mp4")
    config = os.path.join(tmp, "config.json")
    with open(config, "w") as f:
        json.dump({"displayId": display_id(env), "region": {"x": 0, "y": 0, "width": width, "height": height},
                   "outputWidth": width, "outputHeight": height, "outputPath": movie, "microphone": "none",
                   "excludePid": 1, "fps": 30}, f)
    proc = subprocess.Popen(pin + [TOOL, "record", "--config", config], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(json.loads(line)) for line in proc.stdout], daemon=True).start()
    while lines.get(timeout=30)["type"] != "started":
        pass
    c0, x0, t0 = cpu_of(proc.pid), cpu_of(xvfb.pid), time.monotonic()
    time.sleep(seconds)
    c1, x1, t1 = cpu_of(proc.pid), cpu_of(xvfb.pid), time.monotonic()
    proc.stdin.write(b'{"command":"stop"}\n')
    proc.stdin.flush()
    proc.wait(timeout=120)
    final = None
    while not lines.empty():
        final = lines.get()
    assert final["type"] == "finished", final
    return measured(movie, c1 - c0, x1 - x0, t1 - t0)


def run_ffmpeg(env, xvfb, tmp, width, height, seconds, pin, rate=None, extra=()):
    movie = os.path.join(tmp, f"ffmpeg-{time.monotonic_ns()}.mp4")
    args = ["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-framerate", "30", "-video_size", f"{width}x{height}",
            "-i", env["DISPLAY"] + "+0,0", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"]
    if rate:
        args += ["-b:v", str(int(rate))]
    args += list(extra)
    proc = subprocess.Popen(pin + args + [movie], env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    # From the first frame on disk (the muxer's header comes with it).
    deadline = time.monotonic() + 30
    while not (os.path.exists(movie) and os.path.getsize(movie) > 0) and time.monotonic() < deadline:
        time.sleep(0.01)
    c0, x0, t0 = cpu_of(proc.pid), cpu_of(xvfb.pid), time.monotonic()
    time.sleep(seconds)
    c1, x1, t1 = cpu_of(proc.pid), cpu_of(xvfb.pid), time.monotonic()
    proc.stdin.write(b"q")
    proc.stdin.flush()
    proc.wait(timeout=120)
    return measured(movie, c1 - c0, x1 - x0, t1 - t0)


def measured(movie, cpu, xcpu, wall):
    duration = probe(movie)
    return {"movie": movie, "cpu": cpu / wall, "x": xcpu / wall, "wall": wall, "duration": duration,
            "mbits": os.path.getsize(movie) * 8 / duration / 1e6}


def frame_numbers(movie):
    """The pan's frame number of every frame of the movie, from its code boxes."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", movie, "-vf", f"crop={BITS * BOX}:{BOX}:0:0,format=gray",
                          "-f", "rawvideo", "-"], capture_output=True, check=True).stdout
    boxes = np.frombuffer(raw, np.uint8).reshape(-1, BOX, BITS * BOX)[:, BOX // 2, BOX // 2::BOX]
    return [int(sum(1 << k for k in range(BITS) if row[k] > 128)) for row in boxes]


def quality(movie, whole, width, height, ours, tmp):
    """Per-frame PSNR (all planes) and SSIM against each frame's reference."""
    numbers = frame_numbers(movie)
    matrix = "bt709:flags=bilinear" if ours else "bt601"
    psnr_log, ssim_log = os.path.join(tmp, "psnr.log"), os.path.join(tmp, "ssim.log")
    graph = (f"[1:v]setpts=N/30/TB,scale=out_color_matrix={matrix}:out_range=tv,format=yuv420p,split[r1][r2];"
             f"[0:v]setpts=N/30/TB,format=yuv420p,split[d1][d2];[d1][r1]psnr=stats_file={psnr_log};"
             f"[d2][r2]ssim=stats_file={ssim_log}")
    proc = subprocess.Popen(["ffmpeg", "-v", "error", "-y", "-i", movie, "-f", "rawvideo", "-pix_fmt", "rgb24",
                             "-s", f"{width}x{height}", "-framerate", "30", "-i", "pipe:0", "-lavfi", graph, "-f",
                             "null", "-"], stdin=subprocess.PIPE)
    for n in numbers:
        proc.stdin.write(reference(whole, n, width, height).tobytes())
    proc.stdin.close()
    assert proc.wait() == 0
    psnr = [float(line.split("psnr_avg:")[1].split()[0]) for line in open(psnr_log)]
    ssim = [float(line.split("All:")[1].split()[0]) for line in open(ssim_log)]
    psnr = [min(p, 100.0) for p in psnr]
    median = statistics.median(psnr)
    return {"ssim": statistics.fmean(ssim), "median": median, "p5": float(np.percentile(psnr, 5)), "min": min(psnr),
            "starved": sum(1 for p in psnr if p < median - 6), "frames": len(psnr),
            "repeats": len(numbers) - len(set(numbers))}


def key_frames(movie):
    """Which frames of the movie are key frames (its packets' flags, in decoding order,
    which is the shown order: neither side has B-frames)."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=flags", "-of",
                          "csv=p=0", movie], capture_output=True, text=True, check=True).stdout
    return [line.startswith("K") for line in out.split()]


def still_quality(movie, picture, ours, tmp):
    """Per-frame PSNR (all planes) of a still screen's movie against the picture shown,
    and what its key frames cost and look like: a key frame that repeats an unchanged
    picture must not look worse than the frame before it."""
    matrix = "bt709:flags=bilinear" if ours else "bt601"
    psnr_log = os.path.join(tmp, "psnr.log")
    graph = (f"[1:v]scale=out_color_matrix={matrix}:out_range=tv,format=yuv420p[r];"
             f"[0:v]setpts=N/30/TB,format=yuv420p[d];[d][r]psnr=stats_file={psnr_log}:shortest=1")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", movie, "-loop", "1", "-framerate", "30", "-i", picture,
                    "-lavfi", graph, "-f", "null", "-"], check=True)
    psnr = [min(float(line.split("psnr_avg:")[1].split()[0]), 100.0) for line in open(psnr_log)]
    keys = key_frames(movie)[:len(psnr)]
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=size", "-of",
                          "csv=p=0", movie], capture_output=True, text=True, check=True).stdout
    sizes = [int(v) for v in out.split()][:len(psnr)]
    later = [i for i, k in enumerate(keys) if k and i > 0]
    return {"median": statistics.median(psnr), "min": min(psnr), "keys": sum(keys) / (len(psnr) / 30) * 10,
            "key_kb": statistics.fmean(sizes[i] for i, k in enumerate(keys) if k) / 1000,
            "key_psnr": statistics.fmean(psnr[i] for i, k in enumerate(keys) if k),
            "key_drop": max((psnr[i - 1] - psnr[i] for i in later), default=0.0)}


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    options = dict(a[2:].split("=", 1) for a in sys.argv[1:] if a.startswith("--"))
    seconds = float(args[0]) if args else 20
    rounds = int(args[1]) if len(args) > 1 else 2
    sizes = [tuple(int(v) for v in s.split("x")) for s in options.get("sizes", "1920x1080,2560x1440").split(",")]
    cores = options.get("cores", "all,0-1").split(",")
    scenes = options.get("scenes", "pan,typing,still").split(",")
    print(f"{seconds:.0f} s recordings, {rounds} rounds, sides alternating; CPU = recording process + X server, "
          f"seconds per recorded second; machine: {os.cpu_count()} cores", flush=True)
    with tempfile.TemporaryDirectory() as tmp:
        for width, height in sizes:
            with servers.xvfb(width, height) as display:
                env = dict(os.environ, DISPLAY=display)
                env.pop("WAYLAND_DISPLAY", None)
                env.pop("XDG_SESSION_TYPE", None)
                for core in cores:
                    pin = [] if core == "all" else ["taskset", "-c", core.replace("-", ",")]
                    table(env, display, tmp, width, height, seconds, rounds, pin, core, scenes)


def table(env, xvfb, tmp, width, height, seconds, rounds, pin, core, scenes):
    cores = "all cores" if not pin else f"cores {core.replace('-', ',')}"
    whole = None
    for kind in scenes:
        runs = {"ours": [], "ffmpeg": [], "ffmpeg at ours' rate": [], "ffmpeg -g 60": []}
        loads = []
        for r in range(rounds):
            order = ["ours", "ffmpeg"] if r % 2 == 0 else ["ffmpeg", "ours"]
            loads.append(os.getloadavg()[0])
            for side in order:
                scene = Scene(kind, env, tmp, width, height)
                try:
                    if side == "ours":
                        runs[side].append(run_ours(env, xvfb, tmp, width, height, seconds, pin))
                    else:
                        runs[side].append(run_ffmpeg(env, xvfb, tmp, width, height, seconds, pin))
                finally:
                    scene.end()
            if kind == "pan":
                scene = Scene(kind, env, tmp, width, height)
                try:
                    rate = runs["ours"][-1]["mbits"] * 1e6
                    runs["ffmpeg at ours' rate"].append(run_ffmpeg(env, xvfb, tmp, width, height, seconds, pin, rate))
                finally:
                    scene.end()
            if kind.startswith("still"):
                # ffmpeg with our key-frame interval: what key frames every two seconds cost.
                scene = Scene(kind, env, tmp, width, height)
                try:
                    runs["ffmpeg -g 60"].append(run_ffmpeg(env, xvfb, tmp, width, height, seconds, pin,
                                                           extra=("-g", "60")))
                finally:
                    scene.end()
        if kind == "pan":
            if whole is None:
                whole = np.asarray(Image.open(strip(tmp, height)).convert("RGB"))
            for side, results in runs.items():
                for result in results:
                    result.update(quality(result["movie"], whole, width, height, side == "ours", tmp))
        if kind == "still":
            for side, results in runs.items():
                for result in results:
                    result.update(still_quality(result["movie"], os.path.join(tmp, f"desktop-{width}.png"),
                                                side == "ours", tmp))
        print(f"\n{width}x{height} {kind}, {cores}; load average at the rounds' starts: "
              + ", ".join(f"{l:.1f}" for l in loads), flush=True)
        header = f"  {'side':22}{'CPU/s':>7}{'(X)':>7}{'ratio':>7}{'Mbit/s':>8}{'len-wall':>9}"
        if kind == "pan":
            header += f"{'SSIM':>8}{'PSNR med':>9}{'p5':>7}{'min':>7}{'>6dB':>6}{'frames':>7}"
        if kind == "still":
            header += f"{'PSNR med':>9}{'min':>7}{'keys/10s':>9}{'key kB':>7}{'key dB':>7}{'drop':>6}"
        print(header + "   rounds' CPU ratios")
        peer = statistics.fmean(r["cpu"] + r["x"] for r in runs["ffmpeg"])
        for side, results in runs.items():
            if not results:
                continue
            mean = lambda key: statistics.fmean(r[key] for r in results)  # noqa: E731
            total = mean("cpu") + mean("x")
            line = (f"  {side:22}{total:7.2f}{mean('x'):7.2f}{total / peer:7.2f}{mean('mbits'):8.2f}"
                    f"{statistics.fmean(r['duration'] - r['wall'] for r in results):+9.2f}")
            if kind == "pan":
                line += (f"{mean('ssim'):8.4f}{mean('median'):9.2f}{mean('p5'):7.2f}{min(r['min'] for r in results):7.2f}"
                         f"{sum(r['starved'] for r in results):6d}{sum(r['frames'] for r in results):7d}")
            if kind == "still":
                line += (f"{mean('median'):9.2f}{min(r['min'] for r in results):7.2f}{mean('keys'):9.1f}"
                         f"{mean('key_kb'):7.0f}{mean('key_psnr'):7.2f}{max(r['key_drop'] for r in results):6.2f}")
            ratios = [(a["cpu"] + a["x"]) / (b["cpu"] + b["x"]) for a, b in zip(results, runs["ffmpeg"])]
            print(line + "   " + " ".join(f"{q:.2f}" for q in ratios), flush=True)
        for results in runs.values():
            for result in results:
                os.unlink(result["movie"])


if __name__ == "__main__":
    main()
