"""A recorded display that goes away while the recording is paused, on a private
Xvfb: RandR monitors removed and added again with xrandr, as when a screen is
unplugged, plugged back, or comes back smaller."""
import os
import signal
import subprocess
import time

import pytest

import servers
from conftest import clean_env
from record_session import Recording, monitor_atom, probe

INTERRUPTED = "屏幕捕捉暂时中断，已保留录像并保持暂停；手动继续时重新连接屏幕。"
RESTORE_FAILED = "屏幕暂时无法恢复，已保持暂停。请检查权限和显示器，然后再继续："
REGION_GONE = "显示器尺寸已改变，原录制区域超出屏幕；请停止并保留已有录像。"
REGION = {"x": 0, "y": 0, "width": 320, "height": 240}


@pytest.fixture()
def desk():
    with servers.xvfb(640, 480) as display:
        yield display


def xrandr(display, *args):
    subprocess.run(["xrandr", *args], env=dict(os.environ, DISPLAY=display), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def set_monitor(display, width, height):
    xrandr(display, "--setmonitor", "clipvane-rec", f"{width}/100x{height}/100+0+0", "none")


def video_frames(path):
    """Presentation times of every video frame, in seconds."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
                          "-of", "csv=p=0", path], capture_output=True, text=True, check=True).stdout
    return sorted(float(x) for x in out.split())


def start(desk, tmp_path):
    set_monitor(desk, 320, 240)
    rec = Recording(clean_env(DISPLAY=desk), str(tmp_path), monitor_atom(desk, "clipvane-rec"), REGION, (320, 240))
    rec.wait_type("started")
    return rec


def test_a_display_that_goes_away_while_paused_resumes_without_a_gap(desk, tmp_path):
    rec = start(desk, tmp_path)
    try:
        time.sleep(1)
        rec.send("pause")
        rec.wait_type("paused")
        xrandr(desk, "--delmonitor", "clipvane-rec")
        rec.wait_type("notice", message=INTERRUPTED)
        set_monitor(desk, 320, 240)
        rec.send("resume")
        rec.wait_type("resumed")
        time.sleep(1)
        final = rec.finish()
    finally:
        rec.kill()
    assert rec.notices() == [INTERRUPTED]
    assert final["type"] == "finished", rec.types()
    # About two seconds of recording on one timeline: a frame every 1/30 s, no gap.
    frames = video_frames(rec.path)
    assert len(frames) == round(final["duration"] * 30)
    assert 1.5 < final["duration"] < 4
    for a, b in zip(frames, frames[1:]):
        assert abs(b - a - 1 / 30) < 1e-3, (a, b)
    assert float(next(s for s in probe(rec.path)["streams"] if s["codec_type"] == "video")["duration"]) == \
        pytest.approx(final["duration"], abs=1 / 30)


def test_a_display_that_comes_back_too_small_fails_every_resume_and_stop_keeps_the_file(desk, tmp_path):
    rec = start(desk, tmp_path)
    try:
        time.sleep(1)
        rec.send("pause")
        paused_at, _ = rec.wait_type("paused")
        xrandr(desk, "--delmonitor", "clipvane-rec")
        rec.wait_type("notice", message=INTERRUPTED)
        set_monitor(desk, 160, 120)
        for attempt in range(2):
            rec.send("resume")
            rec.wait_for(lambda e: e["type"] == "notice" and e["message"] == RESTORE_FAILED + REGION_GONE
                         and rec.notices().count(RESTORE_FAILED + REGION_GONE) == attempt + 1)
        time.sleep(0.5)
        final = rec.finish()
    finally:
        rec.kill()
    assert rec.notices() == [INTERRUPTED, RESTORE_FAILED + REGION_GONE, RESTORE_FAILED + REGION_GONE]
    kinds = [t for t in rec.types() if t in ("paused", "resumed")]
    assert kinds == ["paused", "paused", "paused"]
    assert final["type"] == "finished", rec.types()
    # What was recorded before the pause, about one second.
    assert 0.7 < final["duration"] < 2
    assert len(video_frames(rec.path)) == round(final["duration"] * 30)


def test_a_frozen_display_server_does_not_hold_the_stop(tmp_path):
    with servers.xvfb(640, 480) as display:
        set_monitor(display, 320, 240)
        rec = Recording(clean_env(DISPLAY=display), str(tmp_path), monitor_atom(display, "clipvane-rec"), REGION,
                        (320, 240))
        try:
            rec.wait_type("started")
            time.sleep(1)
            os.kill(display.pid, signal.SIGSTOP)
            try:
                asked = time.monotonic()
                rec.send("stop")
                ended, final = rec.wait_type("finished", timeout=5)
                assert ended - asked < 5
            finally:
                os.kill(display.pid, signal.SIGCONT)
            rec.finish()
        finally:
            rec.kill()
    assert 0.8 < final["duration"] < 2.5
    assert len(video_frames(rec.path)) == round(final["duration"] * 30)
