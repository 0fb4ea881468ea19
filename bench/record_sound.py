#!/usr/bin/python3
"""Sound in recordings: audio/video drift over a long recording, and the CPU the sound
track costs. Ours (clipvane-capture record) beside ffmpeg (x11grab + pulse input),
each once with and once without sound, on a private Xvfb and PulseAudio.

Every few seconds the screen flashes white and, at the same instant, the microphone
(a pipe source fed at the pace of the clock) plays a 200 ms tone. In the movie the
offset between each flash and its tone is measured; the drift is how much that
offset moves from the first flash to the last (it must stay within one frame).

    bench/record_sound.py [SECONDS]        (default 60)
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

import numpy

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))
import servers  # noqa: E402

TOOL = os.path.join(os.environ.get("CLIPVANE_BUILD", os.path.join(ROOT, "build")), "clipvane-capture")
RATE = 48000
PERIOD = 5.0      # seconds between flashes
TONE = 0.2        # seconds of each tone and flash
SIZE = (320, 240)


class FlashAndTone:
    """Feeds the pipe microphone (silence, or a tone during each burst) and flashes the
    root window at the same instants."""

    def __init__(self, pulse, display, name="bench_mic"):
        self.pulse, self.display, self.name = pulse, display, name
        self.fifo = os.path.join(pulse["PULSE_RUNTIME_PATH"], name + ".fifo")
        self.module = servers.pactl(pulse, "load-module", "module-pipe-source", f"source_name={name}",
                                    f"file={self.fifo}", "format=s16le", "rate=48000", "channels=1")
        self.stop = threading.Event()
        self.bursts = []  # monotonic start times
        t = numpy.arange(int(RATE * TONE)) / RATE
        self.tone = (12000 * numpy.sin(2 * numpy.pi * 1000 * t)).astype("<i2")
        self.feeder = threading.Thread(target=self._feed, daemon=True)
        self.feeder.start()
        self.flasher = None

    def start_flashing(self, first_in, count):
        start = time.monotonic() + first_in
        self.bursts = [start + k * PERIOD for k in range(count)]
        self.flasher = threading.Thread(target=self._flash, daemon=True)
        self.flasher.start()

    def _root(self, colour):
        subprocess.run(["xsetroot", "-solid", colour], env=dict(os.environ, DISPLAY=self.display))

    def _flash(self):
        self._root("black")
        for b in self.bursts:
            time.sleep(max(0, b - time.monotonic()))
            self._root("white")
            time.sleep(max(0, b + TONE - time.monotonic()))
            self._root("black")

    def _feed(self):
        fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
        chunk = 480
        start = time.monotonic()
        n = 0
        while not self.stop.is_set():
            t0 = start + n / RATE
            piece = numpy.zeros(chunk, dtype="<i2")
            for b in self.bursts:
                lo, hi = int(round((b - t0) * RATE)), int(round((b - t0) * RATE)) + len(self.tone)
                a, z = max(lo, 0), min(hi, chunk)
                if a < z:
                    piece[a:z] = self.tone[a - lo:z - lo]
            try:
                os.write(fd, piece.tobytes())
            except BlockingIOError:
                pass
            n += chunk
            time.sleep(max(0, start + n / RATE - time.monotonic()))
        os.close(fd)

    def close(self):
        self.stop.set()
        self.feeder.join()
        if self.flasher:
            self.flasher.join()
        servers.pactl(self.pulse, "unload-module", self.module)


def cpu_seconds(proc):
    """Waits for the process; its user + system CPU seconds."""
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_utime + usage.ru_stime


def record_ours(env, folder, display_id, seconds, microphone, name):
    path = os.path.join(folder, name)
    config = {"displayId": display_id, "region": {"x": 0, "y": 0, "width": SIZE[0], "height": SIZE[1]},
              "outputWidth": SIZE[0], "outputHeight": SIZE[1], "outputPath": path, "microphone": microphone,
              "excludePid": 0, "fps": 30}
    with open(path + ".json", "w") as f:
        json.dump(config, f)
    proc = subprocess.Popen([TOOL, "record", "--config", path + ".json"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, env=env)
    for line in proc.stdout:
        if json.loads(line)["type"] == "started":
            break
    started = time.monotonic()
    time.sleep(seconds)
    proc.stdin.write(b'{"command":"stop"}\n')
    proc.stdin.flush()
    proc.stdout.read()
    cpu = cpu_seconds(proc)
    return path, cpu, started


def record_ffmpeg(env, folder, display, seconds, microphone, name):
    path = os.path.join(folder, name)
    args = ["ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-framerate", "30", "-video_size", f"{SIZE[0]}x{SIZE[1]}",
            "-i", display + "+0,0"]
    if microphone:
        args += ["-f", "pulse", "-sample_rate", "48000", "-channels", "1", "-i", microphone]
    args += ["-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"]
    if microphone:
        args += ["-c:a", "aac", "-b:a", "128k"]
    args.append(path)
    proc = subprocess.Popen(args, stdin=subprocess.PIPE, env=env)
    started = time.monotonic()
    time.sleep(seconds)
    proc.stdin.write(b"q")
    proc.stdin.flush()
    cpu = cpu_seconds(proc)
    return path, cpu, started


def edges(values, rate, threshold, min_gap):
    """Times of rising edges through `threshold`, at least `min_gap` apart."""
    out = []
    above = values > threshold
    for i in numpy.flatnonzero(above[1:] & ~above[:-1]) + 1:
        t = i / rate
        if not out or t - out[-1] > min_gap:
            out.append(t)
    return out


def offsets(path):
    """(flash time, tone onset minus flash onset) for every flash in the movie, in
    seconds. A flash is seen on the first frame after it, so each offset carries up to
    a frame of rounding; the drift is therefore taken from a line through them all."""
    frames = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-vf", "scale=8:6,format=gray",
                             "-vsync", "passthrough", "-f", "rawvideo", "-"], capture_output=True, check=True).stdout
    brightness = numpy.frombuffer(frames, dtype=numpy.uint8).reshape(-1, 48).mean(axis=1)
    flashes = edges(brightness, 30.0, 128, 1.0)
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-f", "s16le", "-ac", "1", "-ar",
                          "48000", "-"], capture_output=True, check=True).stdout
    sound = numpy.abs(numpy.frombuffer(raw, dtype="<i2").astype(float))
    envelope = numpy.convolve(sound, numpy.ones(48) / 48, mode="same")
    tones = edges(envelope, RATE, 3000, 1.0)
    pairs = []
    for f in flashes:
        near = [t for t in tones if abs(t - f) < 1.0]
        if near:
            pairs.append((f, min(near, key=lambda t: abs(t - f)) - f))
    return pairs


def drift_ms(pairs):
    """Change of the offset from the first flash to the last, from a least-squares line
    through all of them."""
    if len(pairs) < 2:
        return float("nan")
    t = numpy.array([p[0] for p in pairs])
    d = numpy.array([p[1] for p in pairs])
    slope = numpy.polyfit(t, d, 1)[0]
    return abs(slope * (t[-1] - t[0])) * 1000


def track_ends(path):
    """Where the picture and the sound end on the movie's timeline, in seconds. (The
    AAC priming shows as a first sound packet without a duration; it is left out.)"""
    def packets(stream):
        out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                              "packet=pts_time,duration_time", "-of", "csv=p=0", path],
                             capture_output=True, text=True, check=True).stdout.split()
        return [(float(p), float(d)) for p, d in (line.split(",")[:2] for line in out) if d != "N/A"]
    return {kind: max(p + d for p, d in packets(stream)) for kind, stream in (("video", "v:0"), ("audio", "a:0"))}


def main():
    # Killed, the private servers are still stopped on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
    flashes = max(2, int((seconds - 2) // PERIOD))
    with tempfile.TemporaryDirectory() as folder, servers.xvfb(640, 480) as display, \
            servers.pulseaudio() as pulse:
        env = dict(os.environ, DISPLAY=display, **pulse)
        subprocess.run(["xrandr", "--listmonitors"], env=env, capture_output=True)
        display_id = int(subprocess.run(["xlsatoms", "-name", "screen"], env=env, capture_output=True,
                                        text=True).stdout.split()[0])
        feed = FlashAndTone(pulse, display)
        try:
            results = {}
            for who in ("ours", "ffmpeg"):
                for sound in (False, True):
                    mic = feed.name if sound else ("none" if who == "ours" else None)
                    name = f"{who}-{'sound' if sound else 'silent'}.mp4"
                    if sound:
                        feed.start_flashing(1.5, flashes)
                    if who == "ours":
                        path, cpu, _ = record_ours(env, folder, display_id, seconds, mic, name)
                    else:
                        path, cpu, _ = record_ffmpeg(env, folder, display, seconds, mic, name)
                    if feed.flasher:
                        feed.flasher.join()
                        feed.flasher = None
                    results[(who, sound)] = (path, cpu)
        finally:
            feed.close()

        print(f"recording of {seconds:.0f} s, {SIZE[0]}x{SIZE[1]} at 30 fps, tone and flash every {PERIOD:.0f} s\n")
        print(f"{'':10} {'cpu silent':>11} {'cpu sound':>10} {'extra cpu':>10} {'a-v offsets (ms)':>24} "
              f"{'drift ms':>9} {'end a-v ms':>11}")
        extra = {}
        drift = {}
        for who in ("ours", "ffmpeg"):
            silent_cpu = results[(who, False)][1]
            path, sound_cpu = results[(who, True)]
            pairs = offsets(path)
            ends = track_ends(path)
            extra[who] = sound_cpu - silent_cpu
            drift[who] = drift_ms(pairs)
            values = [p[1] * 1000 for p in pairs]
            shown = f"{min(values):+.0f} .. {max(values):+.0f} ({len(pairs)})" if pairs else "none found"
            print(f"{who:10} {silent_cpu:10.2f}s {sound_cpu:9.2f}s {extra[who]:9.2f}s {shown:>24} "
                  f"{drift[who]:9.1f} {(ends['audio'] - ends['video']) * 1000:11.1f}")
        ratio = extra["ours"] / extra["ffmpeg"] if extra["ffmpeg"] > 0 else float("nan")
        print(f"\nextra CPU of the sound track, ours / ffmpeg: {ratio:.2f}")
        print(f"drift from the first flash to the last, ours: {drift['ours']:.1f} ms, ffmpeg: {drift['ffmpeg']:.1f} ms "
              "(one frame = 33.3 ms)")


if __name__ == "__main__":
    main()
