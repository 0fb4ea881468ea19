"""Recordings with microphone sound, on a private Xvfb and a private PulseAudio:
the track's format, its length against the video, the sound itself, unplugging and
plugging back (loading and unloading the microphone's module)."""
import os
import select
import socket
import time

import pytest

import servers
from conftest import clean_env, run_tool
from record_session import (Recording, audio_packets, decoded_sound, dominant_frequency, monitor_atom, probe,
                            rms)

FRAME = 1 / 30
REGION = {"x": 0, "y": 0, "width": 320, "height": 240}
DISCONNECTED = "麦克风已断开，继续录制无声画面；原设备重新连接后恢复收音。"
RECONNECTED = "原麦克风已重新连接；录制继续时恢复收音。"


@pytest.fixture(scope="module")
def desk():
    with servers.xvfb(640, 480) as display:
        yield display


def streams_of(path):
    info = probe(path)
    video = [s for s in info["streams"] if s["codec_type"] == "video"]
    audio = [s for s in info["streams"] if s["codec_type"] == "audio"]
    return video, audio


def assert_one_aac_track_as_long_as_the_video(path):
    video, audio = streams_of(path)
    assert len(video) == 1 and len(audio) == 1
    a, v = audio[0], video[0]
    assert a["codec_name"] == "aac"
    assert int(a["sample_rate"]) == 48000
    assert a["channels"] == 1
    # The sound starts and ends with the picture, within a frame.
    packets = audio_packets(path)
    v_start = float(v["start_time"])
    v_end = v_start + float(v["duration"])
    a_start, a_end = packets[0][0], packets[-1][0] + packets[-1][1]
    assert abs(a_start - v_start) <= FRAME, (a_start, v_start)
    assert abs(a_end - v_end) <= FRAME, (a_end, v_end)
    # One continuous track: every packet starts where the one before ended.
    for (pts, duration), (next_pts, _) in zip(packets, packets[1:]):
        assert abs(pts + duration - next_pts) < 1e-3, (pts, duration, next_pts)
    return a


def test_the_sound_track_is_the_microphone_in_step_with_the_video(desk, pulse, tmp_path):
    with servers.PacedSineMicrophone(pulse, "clipvane_mic", frequency=440):
        rec = Recording(clean_env(DISPLAY=desk, **pulse), str(tmp_path), monitor_atom(desk, "screen"), REGION,
                        (320, 240), microphone="clipvane_mic")
        try:
            rec.wait_type("started")
            time.sleep(3)
            final = rec.finish()
        finally:
            rec.kill()
    assert final["type"] == "finished", rec.types()
    assert_one_aac_track_as_long_as_the_video(rec.path)
    sound = decoded_sound(rec.path)
    middle = sound[48000:96000]
    assert abs(dominant_frequency(middle) - 440) < 5
    assert rms(middle) > 0.1


def test_unplugging_gives_silence_and_plugging_back_gives_sound_again(desk, pulse, tmp_path):
    mic = servers.PacedSineMicrophone(pulse, "clipvane_mic", frequency=660)
    mic.load()
    rec = Recording(clean_env(DISPLAY=desk, **pulse), str(tmp_path), monitor_atom(desk, "screen"), REGION,
                    (320, 240), microphone="clipvane_mic")
    try:
        started, _ = rec.wait_type("started")
        time.sleep(2)
        unplugged = time.monotonic()
        mic.unload()
        rec.wait_type("notice", message=DISCONNECTED)
        time.sleep(2)
        replugged = time.monotonic()
        mic.load()
        rec.wait_type("notice", message=RECONNECTED)
        time.sleep(2)
        final = rec.finish()
    finally:
        rec.kill()
        mic.unload()
    assert final["type"] == "finished", rec.types()
    assert rec.notices() == [DISCONNECTED, RECONNECTED]
    assert_one_aac_track_as_long_as_the_video(rec.path)

    sound = decoded_sound(rec.path)
    u = unplugged - started
    r = replugged - started

    def part(a, b):
        return sound[int(a * 48000):int(b * 48000)]

    before, gone, back = part(0.3, u - 0.3), part(u + 0.6, r - 0.3), part(r + 0.8, len(sound) / 48000 - 0.3)
    assert rms(before) > 0.1 and abs(dominant_frequency(before) - 660) < 5
    assert len(gone) > 48000 and abs(gone).max() < 1e-3, "digital silence while unplugged"
    assert rms(back) > 0.1 and abs(dominant_frequency(back) - 660) < 5


def test_the_servers_own_sine_source_can_be_unplugged_and_plugged_back(desk, pulse, tmp_path):
    def load():
        return servers.pactl(pulse, "load-module", "module-sine-source", "source_name=clipvane_sine")

    module = load()
    rec = Recording(clean_env(DISPLAY=desk, **pulse), str(tmp_path), monitor_atom(desk, "screen"), REGION,
                    (320, 240), microphone="clipvane_sine")
    try:
        rec.wait_type("started")
        time.sleep(1)
        servers.pactl(pulse, "unload-module", module)
        rec.wait_type("notice", message=DISCONNECTED)
        module = load()
        rec.wait_type("notice", message=RECONNECTED)
        time.sleep(1)
        final = rec.finish()
    finally:
        rec.kill()
    assert final["type"] == "finished", rec.types()
    assert rec.notices() == [DISCONNECTED, RECONNECTED]
    assert_one_aac_track_as_long_as_the_video(rec.path)


def test_no_microphone_asks_nothing_of_the_sound_server(desk, tmp_path):
    # A sound server address where the test listens: nobody may knock.
    address = str(tmp_path / "pulse-native")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(address)
    listener.listen(4)
    rec = Recording(clean_env(DISPLAY=desk, PULSE_SERVER=f"unix:{address}"), str(tmp_path),
                    monitor_atom(desk, "screen"), REGION, (320, 240), microphone="none")
    try:
        rec.wait_type("started")
        time.sleep(0.5)
        final = rec.finish()
    finally:
        rec.kill()
    readable, _, _ = select.select([listener], [], [], 0)
    listener.close()
    assert readable == [], "the tool connected to the sound server"
    assert final["type"] == "finished"
    video, audio = streams_of(rec.path)
    assert len(video) == 1 and audio == []


def test_an_unknown_microphone_fails_the_start(desk, pulse, tmp_path):
    path = tmp_path / "take.mp4"
    config = tmp_path / "config.json"
    config.write_text(
        '{"displayId": %d, "region": {"x": 0, "y": 0, "width": 320, "height": 240}, "outputWidth": 320, '
        '"outputHeight": 240, "outputPath": "%s", "microphone": "no_such_source", "excludePid": 0, "fps": 30}'
        % (monitor_atom(desk, "screen"), path))
    run = run_tool(["record", "--config", str(config)], env=clean_env(DISPLAY=desk, **pulse))
    assert run.status == 1
    assert run.events[-1] == {"type": "error", "message": "选择的麦克风已断开，请重新选择。"}
    assert not os.path.exists(path)


def test_the_microphone_comes_back_when_the_sound_server_restarts(desk, tmp_path):
    with servers.pulseaudio_server() as server:
        mic = servers.PacedSineMicrophone(server.env, "clipvane_mic", frequency=440)
        mic.load()
        rec = Recording(clean_env(DISPLAY=desk, **server.env), str(tmp_path), monitor_atom(desk, "screen"), REGION,
                        (320, 240), microphone="clipvane_mic")
        try:
            rec.wait_type("started")
            time.sleep(1.5)
            server.kill()
            mic.forget()
            rec.wait_type("notice", message=DISCONNECTED, timeout=10)
            server.start()
            mic = servers.PacedSineMicrophone(server.env, "clipvane_mic", frequency=440)
            mic.load()
            back, _ = rec.wait_type("notice", message=RECONNECTED, timeout=10)
            time.sleep(2)
            final = rec.finish()
        finally:
            rec.kill()
            mic.unload()
    assert final["type"] == "finished", rec.types()
    assert rec.notices() == [DISCONNECTED, RECONNECTED]
    assert_one_aac_track_as_long_as_the_video(rec.path)
    # The last second is the microphone's sound again.
    sound = decoded_sound(rec.path)
    tail = sound[-60000:-12000]
    assert abs(dominant_frequency(tail) - 440) < 5
    assert rms(tail) > 0.1
