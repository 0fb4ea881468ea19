"""Recording as the host does it: a config file, control lines on stdin, event lines
on stdout, and the movie checked with ffprobe."""
import json
import os
import re
import signal
import subprocess
import threading
import time

import pytest

import servers
from conftest import BUILD, TOOL, clean_env, run_tool
from record_session import audio_packets

SCROLLWIN = os.path.join(BUILD, "tests", "scrollwin")
TESTWIN = os.path.join(BUILD, "tests", "testwin")
PHOTO = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png"
START_STAGES = ["content-start", "content-ready", "encoder-ready", "stream-start", "stream-ready"]


def display_id(display):
    """The identifier of the display's first monitor: the atom of its RandR name."""
    env = clean_env(DISPLAY=display)
    monitors = subprocess.run(["xrandr", "--listmonitors"], env=env, capture_output=True, text=True,
                              check=True).stdout.splitlines()
    name = monitors[1].split()[-1]
    atoms = subprocess.run(["xlsatoms", "-name", name], env=env, capture_output=True, text=True,
                           check=True).stdout.split()
    return int(atoms[0])


@pytest.fixture()
def moving_window(xdisplay):
    """A window whose content scrolls by a few pixels every 30 ms while the test runs."""
    win = subprocess.Popen([SCROLLWIN, "--geometry", "400x400+40+40"], env=clean_env(DISPLAY=xdisplay),
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    assert win.stdout.readline().startswith(b"ready")
    stop = threading.Event()

    def scroll():
        while not stop.is_set():
            try:
                win.stdin.write(b"scroll 3\n")
                win.stdin.flush()
                win.stdout.readline()
            except (BrokenPipeError, ValueError):
                return
            time.sleep(0.03)

    thread = threading.Thread(target=scroll, daemon=True)
    thread.start()
    yield
    stop.set()
    thread.join(timeout=5)
    win.kill()
    win.wait()


class Recording:
    """A running record command whose events are collected as they come."""

    def __init__(self, tmp_path, display, env=None, prefix=(), **overrides):
        self.path = str(tmp_path / "movies" / "take.mp4")
        config = {"displayId": display_id(display), "region": {"x": 0, "y": 0, "width": 960, "height": 540},
                  "outputWidth": 960, "outputHeight": 540, "outputPath": self.path, "microphone": "none",
                  "excludePid": 1, "fps": 30}
        config.update(overrides)
        self.config_path = tmp_path / "config.json"
        self.config_path.write_text(json.dumps(config))
        self.proc = subprocess.Popen([*prefix, TOOL, "record", "--config", str(self.config_path)],
                                     env=clean_env(DISPLAY=display, **(env or {})), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.events = []
        self.lines = []
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._changed:
                self.lines.append(line)
                self.events.append(json.loads(line))
                self._changed.notify_all()

    def wait_for(self, predicate, timeout=30):
        deadline = time.monotonic() + timeout
        with self._changed:
            while not any(predicate(e) for e in self.events):
                left = deadline - time.monotonic()
                assert left > 0, f"timed out; events so far: {self.events}"
                self._changed.wait(left)

    def send(self, command):
        self.proc.stdin.write(json.dumps({"command": command}).encode() + b"\r\n")
        self.proc.stdin.flush()

    def close_input(self):
        self.proc.stdin.close()

    def finish(self, timeout=60):
        status = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=10)
        return status

    def kinds(self):
        return [e["stage"] if e["type"] == "recording-stage" else e["type"] for e in self.events]


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_streams", "-show_format", "-of", "json",
                          path], capture_output=True, text=True).stdout
    return json.loads(out)


PLAYER_PAGE = """<html><body><video id="v" muted preload="auto"></video><pre id="out">pending</pre><script>
const v = document.getElementById('v'), out = document.getElementById('out');
v.addEventListener('loadedmetadata', () => { out.textContent = 'duration ' + v.duration; });
v.addEventListener('error', () => { out.textContent = 'error ' + (v.error && v.error.code); });
v.src = location.hash.slice(1);
</script></body></html>"""


def player_durations(path, tmp_path):
    """The movie's length as each player a user meets reads it, in seconds."""
    durations = {"ffprobe": float(probe(path)["format"]["duration"])}
    out = subprocess.run(["gst-discoverer-1.0", path], capture_output=True, text=True, timeout=60).stdout
    h, m, s = re.search(r"Duration: (\d+):(\d+):([\d.]+)", out).groups()
    durations["gstreamer"] = int(h) * 3600 + int(m) * 60 + float(s)
    out = subprocess.run(["mpv", "--no-config", "--vo=null", "--ao=null", "--frames=1",
                          "--term-playing-msg=duration=${=duration}", path], capture_output=True, text=True,
                         timeout=60).stdout
    durations["mpv"] = float(re.search(r"duration=([\d.]+)", out).group(1))
    page = tmp_path / "player.html"
    page.write_text(PLAYER_PAGE)
    out = subprocess.run(["chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
                          f"--user-data-dir={tmp_path / 'chromium'}", "--virtual-time-budget=5000", "--dump-dom",
                          f"file://{page}#{path}"], capture_output=True, text=True, timeout=120).stdout
    durations["chromium"] = float(re.search(r"duration ([\d.]+)", out).group(1))
    return durations


def first_frame_time(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
                          "-of", "csv=p=0", path], capture_output=True, text=True, check=True).stdout
    return min(float(t) for t in out.split())


def assert_constant_rate_movie(path, width, height):
    info = probe(path)
    assert len(info["streams"]) == 1, info["streams"]
    video = info["streams"][0]
    assert video["codec_name"] == "h264" and video["profile"] == "High"
    assert (video["width"], video["height"]) == (width, height)
    assert video["r_frame_rate"] == "30/1" and video["avg_frame_rate"] == "30/1"
    assert (video["color_primaries"], video["color_transfer"], video["color_space"]) == ("bt709",) * 3
    frames = int(video["nb_read_frames"])
    duration = float(info["format"]["duration"])
    assert abs(frames - duration * 30) < 1.01, (frames, duration)
    return frames, duration


def test_pause_resume_stop_gives_a_constant_rate_movie(xdisplay, moving_window, tmp_path):
    rec = Recording(tmp_path, xdisplay)
    rec.wait_for(lambda e: e["type"] == "started")
    time.sleep(3)
    rec.send("pause")
    rec.wait_for(lambda e: e["type"] == "paused")
    time.sleep(1)
    rec.send("resume")
    rec.wait_for(lambda e: e["type"] == "resumed")
    time.sleep(2)
    rec.send("stop")
    assert rec.finish() == 0
    assert rec.kinds() == START_STAGES + ["first-frame", "started", "paused", "resumed", "stop-start",
                                          "stream-stopped", "finished"]
    finished = rec.events[-1]
    assert finished == {"type": "finished", "path": rec.path, "duration": finished["duration"],
                        "width": 960, "height": 540}
    assert b'"path":"' + rec.path.replace("/", "\\/").encode() + b'"' in rec.lines[-1]
    frames, duration = assert_constant_rate_movie(rec.path, 960, 540)
    assert frames == round(finished["duration"] * 30)
    assert abs(duration - finished["duration"]) < 0.05
    # Five seconds of recording: the paused second is not in the movie.
    assert 4.8 < finished["duration"] < 5.6


def gst_duration(path):
    out = subprocess.run(["gst-discoverer-1.0", path], capture_output=True, text=True, timeout=60).stdout
    h, m, s = re.search(r"Duration: (\d+):(\d+):([\d.]+)", out).groups()
    return int(h) * 3600 + int(m) * 60 + float(s)


@pytest.mark.parametrize("changing", [False, True])
def test_a_full_hd_movie_spends_what_its_picture_needs_and_keeps_every_slot(xdisplay, tmp_path, changing):
    """A desktop with a photograph, still or with a full-screen window scrolling under
    it: a still one costs a small part of the ceiling (key frames every two seconds
    included), and either keeps one frame per slot and plays in ffprobe and GStreamer."""
    env = clean_env(DISPLAY=xdisplay)
    # One after the other: the photograph's window announces itself at its first Expose,
    # which it never gets if the full-screen window is mapped over it afterwards.
    windows = [subprocess.Popen([SCROLLWIN, "--geometry", "1920x1080+0+0"], env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE)]
    stop = threading.Event()

    def scroll():
        while not stop.is_set():
            windows[0].stdin.write(b"scroll 5\n")
            windows[0].stdin.flush()
            windows[0].stdout.readline()
            time.sleep(1 / 30)

    try:
        assert windows[0].stdout.readline().startswith(b"ready")
        windows.append(subprocess.Popen([TESTWIN, "--geometry", "512x512+700+300", "--image", PHOTO], env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE))
        assert windows[1].stdout.readline().startswith(b"ready")
        thread = threading.Thread(target=scroll, daemon=True)
        if changing:
            thread.start()
        rec = Recording(tmp_path, xdisplay, region={"x": 0, "y": 0, "width": 1920, "height": 1080},
                        outputWidth=1920, outputHeight=1080)
        rec.wait_for(lambda e: e["type"] == "started")
        time.sleep(4)
        rec.send("stop")
        assert rec.finish() == 0
    finally:
        stop.set()
        for w in windows:
            w.kill()
            w.wait()
    assert rec.events[-1]["type"] == "finished", rec.events
    frames, duration = assert_constant_rate_movie(rec.path, 1920, 1080)
    assert frames == round(rec.events[-1]["duration"] * 30)
    assert abs(gst_duration(rec.path) - duration) <= 1 / 30
    bits_per_second = os.path.getsize(rec.path) * 8 / duration
    if not changing:
        assert bits_per_second <= 500_000, bits_per_second
    else:
        # The ceiling holds over any two seconds, after a start with the buffer full.
        assert bits_per_second <= 1920 * 1080 * 5 * (4 + 2) / 4, bits_per_second


def test_closing_input_stops_the_same_way_and_unknown_words_are_noticed(xdisplay, moving_window, tmp_path):
    rec = Recording(tmp_path, xdisplay)
    rec.wait_for(lambda e: e["type"] == "started")
    rec.send("Pause")
    rec.proc.stdin.write(b"pause\nnot json\n")
    rec.wait_for(lambda e: e["type"] == "notice")
    time.sleep(1)
    rec.close_input()
    assert rec.finish() == 0
    assert rec.kinds() == START_STAGES + ["first-frame", "started", "notice", "stop-start", "stream-stopped",
                                          "finished"]
    assert rec.events[-4] == {"type": "notice", "message": "未知录制命令：Pause"}
    frames, _ = assert_constant_rate_movie(rec.path, 960, 540)
    assert frames == round(rec.events[-1]["duration"] * 30)


def test_a_killed_recording_leaves_a_playable_movie(xdisplay, moving_window, tmp_path):
    rec = Recording(tmp_path, xdisplay, outputWidth=640, outputHeight=360)
    rec.wait_for(lambda e: e["type"] == "started")
    time.sleep(12)
    rec.proc.send_signal(signal.SIGKILL)
    rec.finish()
    info = probe(rec.path)
    video = info["streams"][0]
    assert (video["codec_name"], video["width"], video["height"]) == ("h264", 640, 360)
    # The 0-5 s fragment at least (and normally 5-10 s too) is complete in the file,
    # and its header says how long that is.
    frames = int(video["nb_read_frames"])
    assert frames >= 150
    for player, seconds in player_durations(rec.path, tmp_path).items():
        assert abs(seconds - frames / 30) <= 1 / 30, (player, seconds, frames)
    assert first_frame_time(rec.path) == 0


def test_an_existing_file_is_refused_and_left_unchanged(xdisplay, tmp_path):
    target = tmp_path / "movies" / "take.mp4"
    target.parent.mkdir()
    content = os.urandom(4096)
    target.write_bytes(content)
    rec = Recording(tmp_path, xdisplay)
    assert rec.finish() == 1
    assert rec.events == [{"type": "recording-stage", "stage": "content-start"},
                          {"type": "recording-stage", "stage": "content-ready"},
                          {"type": "error", "message": "录制临时文件已存在，不能覆盖。"}]
    assert target.read_bytes() == content


@pytest.mark.parametrize("overrides,stages,message", [
    ({"outputWidth": 961}, [], "录制参数无效：输出尺寸必须是正偶数，帧率必须为30。"),
    ({"fps": 60}, [], "录制参数无效：输出尺寸必须是正偶数，帧率必须为30。"),
    ({"region": {"x": 1000, "y": 600, "width": 960, "height": 540}}, ["content-start", "content-ready"],
     "录制区域超出当前屏幕，请重新选择。"),
    ({"displayId": 1}, ["content-start"], "所选显示器已断开，请重新选择屏幕。"),
])
def test_refusals_come_before_or_after_content_start_in_order(xdisplay, tmp_path, overrides, stages, message):
    rec = Recording(tmp_path, xdisplay, **overrides)
    assert rec.finish() == 1
    assert rec.kinds() == stages + ["error"]
    assert rec.events[-1] == {"type": "error", "message": message}
    assert not os.path.exists(rec.path)


def test_config_file_problems_fail_the_command(tmp_path):
    run = run_tool(["record"])
    assert (run.status, run.events) == (1, [{"type": "error", "message": "缺少参数 --config"}])
    run = run_tool(["record", "--config", str(tmp_path / "missing.json")])
    assert run.status == 1 and run.events[0]["type"] == "error" and "missing.json" in run.events[0]["message"]
    bad = tmp_path / "bad.json"
    bad.write_text('{"displayId": 1}')
    run = run_tool(["record", "--config", str(bad)])
    assert run.status == 1 and run.events == [{"type": "error", "message": "数据缺少字段“region”。"}]


@pytest.mark.parametrize("signum,at,paused", [
    (signal.SIGTERM, 1, False),
    (signal.SIGINT, 4, False),
    (signal.SIGHUP, 2, True),
])
def test_termination_signals_stop_like_stop(xdisplay, moving_window, tmp_path, signum, at, paused):
    rec = Recording(tmp_path, xdisplay, outputWidth=640, outputHeight=360)
    rec.wait_for(lambda e: e["type"] == "started")
    started = time.monotonic()
    if paused:
        time.sleep(at)
        rec.send("pause")
        rec.wait_for(lambda e: e["type"] == "paused")
        recorded = time.monotonic() - started
        time.sleep(1)
    else:
        time.sleep(at)
        recorded = time.monotonic() - started
    rec.proc.send_signal(signum)
    rec.wait_for(lambda e: e["type"] == "recording-stage" and e["stage"] == "stop-start")
    # A second request while stopping lets the stop finish.
    rec.proc.send_signal(signal.SIGTERM)
    assert rec.finish() == 0
    assert rec.kinds()[-3:] == ["stop-start", "stream-stopped", "finished"], rec.kinds()
    finished = rec.events[-1]
    assert abs(finished["duration"] - recorded) < 0.5, (finished, recorded)
    frames, _ = assert_constant_rate_movie(rec.path, 640, 360)
    assert frames >= 28 * recorded
    if signum == signal.SIGTERM:
        for player, seconds in player_durations(rec.path, tmp_path).items():
            assert abs(seconds - finished["duration"]) <= 1 / 30, (player, seconds, finished)
        assert first_frame_time(rec.path) == 0


@pytest.fixture()
def small_disk(tmp_path):
    """A file system of its own, just big enough to start a recording on."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    mount = tmp_path / "disk"
    mount.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=264m", "tmpfs", str(mount)], check=True)
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], check=True)


def fill(folder):
    """Takes every free byte at once, as another program writing a big file would."""
    with open(folder / "filler", "wb", buffering=0) as f:
        # The recording goes on writing meanwhile: what was free a moment ago may not be.
        info = os.statvfs(folder)
        size = info.f_bavail * info.f_frsize
        while size > 0:
            try:
                os.posix_fallocate(f.fileno(), 0, size)
                break
            except OSError:
                size -= 1 << 20
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError:
            pass


@pytest.mark.parametrize("after", [1.0, 6.5])
def test_a_disk_that_fills_keeps_what_plays_and_nothing_unplayable(xdisplay, moving_window, tmp_path, small_disk,
                                                                   after):
    movie = small_disk / "movies" / "take.mp4"
    rec = Recording(tmp_path, xdisplay, outputWidth=640, outputHeight=360, outputPath=str(movie))
    rec.wait_for(lambda e: e["type"] == "started")
    time.sleep(after)
    # At once as far as the recording can tell: it does not run while the disk fills.
    rec.proc.send_signal(signal.SIGSTOP)
    try:
        fill(small_disk)
    finally:
        rec.proc.send_signal(signal.SIGCONT)
    assert rec.finish() == 0
    final = rec.events[-1]
    assert final["type"] == "error", rec.events
    assert rec.kinds()[-3:] == ["stop-start", "stream-stopped", "error"], rec.events
    if after < 5:
        # Not one fragment reached the disk: nothing that plays, nothing left behind.
        assert "partialPath" not in final, rec.events
        assert not movie.exists(), rec.events
    else:
        assert final.get("partialPath") == str(movie), rec.events
        frames = int(probe(str(movie))["streams"][0]["nb_read_frames"])
        assert frames >= 150
        durations = player_durations(str(movie), tmp_path)
        assert abs(durations["gstreamer"] - durations["ffprobe"]) <= 1 / 30, durations
        assert abs(durations["ffprobe"] - frames / 30) <= 1 / 30, durations


@pytest.mark.parametrize("cores,size", [("0", (3840, 2160)), ("0,1", (1920, 1080))])
def test_an_encoder_that_cannot_keep_up_never_shortens_the_movie(xdisplay, moving_window, tmp_path, pulse, cores,
                                                                 size):
    """Pinned to one or two cores, a large movie of a changing screen: the movie and its
    sound still last the time between "started" and "stop"."""
    with servers.PacedSineMicrophone(pulse, "clipvane_mic", frequency=440):
        rec = Recording(tmp_path, xdisplay, env=pulse, prefix=["taskset", "-c", cores], outputWidth=size[0],
                        outputHeight=size[1], region={"x": 0, "y": 0, "width": 1920, "height": 1080},
                        microphone="clipvane_mic")
        rec.wait_for(lambda e: e["type"] == "started")
        started = time.monotonic()
        time.sleep(4)
        rec.send("stop")
        wall = time.monotonic() - started
        assert rec.finish(timeout=120) == 0
    final = rec.events[-1]
    assert final["type"] == "finished", rec.events
    info = probe(rec.path)
    video = next(s for s in info["streams"] if s["codec_type"] == "video")
    length = float(video["start_time"]) + float(video["duration"])
    # One frame, plus what the busy cores take to pass the events and the stop line on.
    slack = 1 / 30 + 0.05
    assert abs(length - wall) <= slack, (length, wall)
    assert length == pytest.approx(final["duration"], abs=1e-3)
    packets = audio_packets(rec.path)
    sound = packets[-1][0] + packets[-1][1] - packets[0][0]
    assert abs(sound - wall) <= slack, (sound, wall)
    notices = [e["message"] for e in rec.events if e["type"] == "notice"]
    assert len(set(notices)) == len(notices), notices


def test_a_host_that_stops_reading_costs_no_frames(xdisplay, moving_window, tmp_path):
    """The host reads nothing for 3 s while its lines make far more than a pipe's worth of
    notices: the recording goes on at full rate and every event arrives afterwards."""
    path = tmp_path / "take.mp4"
    config = tmp_path / "config.json"
    config.write_text(json.dumps({"displayId": display_id(xdisplay),
                                  "region": {"x": 0, "y": 0, "width": 640, "height": 360}, "outputWidth": 640,
                                  "outputHeight": 360, "outputPath": str(path), "microphone": "none",
                                  "excludePid": 1, "fps": 30}))
    proc = subprocess.Popen([TOOL, "record", "--config", str(config)], env=clean_env(DISPLAY=xdisplay),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        while json.loads(proc.stdout.readline())["type"] != "started":
            pass
        started = time.monotonic()
        words = 3000
        for i in range(words):
            proc.stdin.write(json.dumps({"command": f"unknown-{i:04d}"}).encode() + b"\n")
        proc.stdin.flush()
        time.sleep(3)
        proc.stdin.write(b'{"command":"stop"}\n')
        proc.stdin.flush()
        recorded = time.monotonic() - started
        events = [json.loads(line) for line in proc.stdout]
        assert proc.wait(timeout=60) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    notices = [e["message"] for e in events if e["type"] == "notice"]
    assert notices == [f"未知录制命令：unknown-{i:04d}" for i in range(words)]
    assert events[-1]["type"] == "finished", events[-3:]
    assert abs(events[-1]["duration"] - recorded) < 0.2
    frames, _ = assert_constant_rate_movie(str(path), 640, 360)
    assert frames >= 28 * recorded
