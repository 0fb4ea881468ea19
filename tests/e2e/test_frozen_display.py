"""A display server that stops answering (stopped with SIGSTOP) costs every capture
command a few seconds at most: each ends with its display or capture message."""
import os
import signal
import subprocess
import time

import pytest

from conftest import TOOL, clean_env, run_tool, servers

DISPLAY_LOST = {"无法连接 X 显示服务器。", "与 X 显示服务器的连接已断开。"}
BOUND = 15  # seconds; every wait for the server is bounded by a few


@pytest.fixture()
def frozen():
    with servers.xvfb(800, 600) as display:
        env = clean_env(DISPLAY=display)
        run = run_tool(["displays"], env=env)
        assert run.status == 0, run.stdout
        ident = run.events[0]["displays"][0]["id"]
        os.kill(display.pid, signal.SIGSTOP)
        try:
            yield env, ident
        finally:
            os.kill(display.pid, signal.SIGCONT)


def timed(args, env, stdin=b""):
    start = time.monotonic()
    run = run_tool(args, env=env, stdin=stdin, timeout=60)
    return run, time.monotonic() - start


def test_commands_end_with_their_message_when_the_display_server_is_frozen(frozen, tmp_path):
    env, ident = frozen
    run, took = timed(["check-screen-permission"], env)
    assert run.status == 0 and run.events[0]["type"] == "screen-permission", run.stdout
    assert took < BOUND
    cases = [
        ["displays"],
        ["screenshot", "--display", str(ident), "--exclude-pid", "1", "--output", str(tmp_path / "a.png")],
        ["scroll", "--display", str(ident), "--exclude-pid", "1", "--x", "0", "--y", "0", "--width", "200",
         "--height", "200", "--pixels-wide", "200", "--pixels-high", "200", "--output", str(tmp_path / "s.png")],
    ]
    for args in cases:
        run, took = timed(args, env, stdin=b"sample\nstop\n")
        assert run.status == 1, (args, run.stdout)
        assert run.events[-1]["type"] == "error" and run.events[-1]["message"] in DISPLAY_LOST, (args, run.stdout)
        assert took < BOUND, (args, took)
    assert not (tmp_path / "a.png").exists()


def test_a_scroll_capture_ends_in_time_when_its_server_freezes_under_it(tmp_path):
    with servers.xvfb(800, 600) as display:
        env = clean_env(DISPLAY=display)
        ident = run_tool(["displays"], env=env).events[0]["displays"][0]["id"]
        out = tmp_path / "s.png"
        cap = subprocess.Popen([TOOL, "scroll", "--display", str(ident), "--exclude-pid", "1", "--x", "0", "--y", "0",
                                "--width", "200", "--height", "200", "--pixels-wide", "200", "--pixels-high", "200",
                                "--output", str(out)], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
        try:
            assert cap.stdout.readline().strip() == b'{"type":"ready"}'
            os.kill(display.pid, signal.SIGSTOP)
            try:
                start = time.monotonic()
                cap.stdin.write(b"sample\nstop\n")
                cap.stdin.flush()
                cap.wait(timeout=BOUND)
                assert time.monotonic() - start < BOUND
                assert cap.returncode == 0
            finally:
                os.kill(display.pid, signal.SIGCONT)
        finally:
            if cap.poll() is None:
                cap.kill()
                cap.wait()
