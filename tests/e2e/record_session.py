"""A recording driven like the host drives it: a configuration file, control lines on
standard input, events read as they come (with the time they came), and the movie
examined with ffprobe and decoded with ffmpeg afterwards."""
import json
import os
import subprocess
import threading
import time

import numpy

from conftest import TOOL


def monitor_atom(display, name):
    """The display identifier of a RandR monitor: the atom of its name."""
    env = dict(os.environ, DISPLAY=display)
    # Listing the monitors makes the server name them, so the atom exists.
    subprocess.run(["xrandr", "--listmonitors"], env=env, capture_output=True, check=True)
    out = subprocess.run(["xlsatoms", "-name", name], env=env, capture_output=True, text=True,
                         check=True).stdout.split()
    return int(out[0])


class Recording:
    def __init__(self, env, folder, display_id, region, size, microphone="none", name="take.mp4", exclude_pid=0):
        self.path = os.path.join(folder, name)
        config = {"displayId": display_id, "region": region, "outputWidth": size[0], "outputHeight": size[1],
                  "outputPath": self.path, "microphone": microphone, "excludePid": exclude_pid, "fps": 30}
        config_path = os.path.join(folder, name + ".json")
        with open(config_path, "w") as f:
            json.dump(config, f)
        self.events = []  # (monotonic seconds, event)
        self._cv = threading.Condition()
        self.proc = subprocess.Popen([TOOL, "record", "--config", config_path], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            event = json.loads(line)
            with self._cv:
                self.events.append((time.monotonic(), event))
                self._cv.notify_all()

    def send(self, word):
        self.proc.stdin.write(json.dumps({"command": word}).encode() + b"\n")
        self.proc.stdin.flush()

    def wait_for(self, predicate, timeout=30):
        """The time and event of the first event that satisfies `predicate`."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for t, e in self.events:
                    if predicate(e):
                        return t, e
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError(f"no such event; got {self.types()}")
                self._cv.wait(min(left, 0.2))

    def wait_type(self, type_, timeout=30, **members):
        return self.wait_for(lambda e: e["type"] == type_ and all(e.get(k) == v for k, v in members.items()),
                             timeout)

    def types(self):
        return [e["type"] if e["type"] != "notice" else "notice:" + e["message"] for _, e in self.events]

    def notices(self):
        return [e["message"] for _, e in self.events if e["type"] == "notice"]

    def finish(self, timeout=60):
        """Stops (if still running) and waits for the end; the final event."""
        if self.proc.poll() is None:
            try:
                self.send("stop")
            except BrokenPipeError:
                pass
        self.proc.wait(timeout=timeout)
        self._reader.join(timeout=10)
        assert self.proc.returncode == 0, self.proc.stderr.read().decode()
        return self.events[-1][1]

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-print_format", "json", "-show_streams", "-show_format", path],
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def video_frames(path):
    """Every frame of the movie's picture track, decoded to RGB: an array (n, h, w, 3)."""
    stream = next(s for s in probe(path)["streams"] if s["codec_type"] == "video")
    w, h = int(stream["width"]), int(stream["height"])
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-f", "rawvideo", "-pix_fmt", "rgb24",
                          "-"], capture_output=True, check=True).stdout
    return numpy.frombuffer(raw, dtype=numpy.uint8).reshape(-1, h, w, 3)


def audio_packets(path):
    """(pts seconds, duration seconds) of every packet of the sound track that carries
    sound. (A fragmented MP4 shows the AAC encoder's priming as a first packet at 0
    without a duration; the sound proper starts where the video does.)"""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                          "packet=pts_time,duration_time", "-of", "csv=p=0", path],
                         capture_output=True, text=True, check=True).stdout
    packets = []
    for line in out.split():
        pts, duration = line.split(",")[:2]
        if duration != "N/A":
            packets.append((float(pts), float(duration)))
    return packets


def decoded_sound(path):
    """The sound track decoded to 48 kHz mono samples (float, -1..1)."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-f", "s16le", "-ac", "1", "-ar",
                          "48000", "-"], capture_output=True, check=True).stdout
    return numpy.frombuffer(raw, dtype="<i2").astype(numpy.float64) / 32768.0


def dominant_frequency(samples, rate=48000):
    window = samples * numpy.hanning(len(samples))
    spectrum = numpy.abs(numpy.fft.rfft(window))
    return numpy.argmax(spectrum) * rate / len(samples)


def rms(samples):
    return float(numpy.sqrt(numpy.mean(samples ** 2))) if len(samples) else 0.0
