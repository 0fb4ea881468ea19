"""The front end as the host sees it: exact event bytes and exit statuses."""
import pathlib
import re

import pytest

from conftest import BUILD, clean_env, run_tool, servers

PERMISSION = "请允许「Clipvane」捕捉屏幕，并在授权后重新打开应用。"


@pytest.mark.parametrize("args,line", [
    ([], '{"message":"缺少命令：screenshot、microphones 或 record。","type":"error"}'),
    (["Screenshot"], '{"message":"未知命令 Screenshot","type":"error"}'),
])
def test_failures_end_with_one_error_line_and_status_1(args, line):
    run = run_tool(args)
    assert run.status == 1
    lines = run.stdout.decode().split("\n")
    assert len(lines) == 2 and lines[1] == "", run.stdout
    if line is not None:
        assert lines[0] == line
    else:
        assert run.events[0]["type"] == "error" and run.events[0]["message"]


def test_permission_without_display_is_denied_quietly():
    for command in ("check-screen-permission", "request-screen-permission"):
        run = run_tool([command])
        assert run.status == 0
        assert run.stdout == b'{"granted":false,"type":"screen-permission"}\n'


def test_permission_with_private_display_is_granted(xdisplay):
    for command in ("check-screen-permission", "request-screen-permission"):
        run = run_tool([command], env=clean_env(DISPLAY=xdisplay))
        assert run.status == 0
        assert run.stdout == b'{"granted":true,"type":"screen-permission"}\n'


def test_wayland_session_is_not_granted(xdisplay):
    run = run_tool(["check-screen-permission"], env=clean_env(DISPLAY=xdisplay, XDG_SESSION_TYPE="wayland"))
    assert run.stdout == b'{"granted":false,"type":"screen-permission"}\n'


def test_capabilities_on_x11_say_everything_can_be_done(xdisplay):
    run = run_tool(["capabilities"], env=clean_env(DISPLAY=xdisplay))
    assert run.status == 0
    assert run.stdout == b'{"excludesWindows":true,"listsWindows":true,"session":"x11","type":"capabilities"}\n'


def test_microphones_without_sound_server_is_empty_and_quick():
    run = run_tool(["microphones"], timeout=10)
    assert run.status == 0
    assert run.stdout == b'{"devices":[],"type":"microphones"}\n'


def test_microphones_follow_the_sound_server(pulse):
    env = clean_env(**pulse)
    module = servers.pactl(pulse, "load-module", "module-sine-source", "source_name=clipvane_mic",
                           "source_properties=device.description=TestMic")
    run = run_tool(["microphones"], env=env)
    assert run.status == 0
    devices = run.events[0]["devices"]
    # Monitors of sinks are not microphones.
    assert devices == [{"id": "clipvane_mic", "name": "TestMic"}]
    servers.pactl(pulse, "unload-module", module)
    assert run_tool(["microphones"], env=env).stdout == b'{"devices":[],"type":"microphones"}\n'


def test_closed_output_pipe_does_not_kill_the_tool():
    import os
    import subprocess
    from conftest import TOOL
    read_end, write_end = os.pipe()
    os.close(read_end)  # the host is gone before the first event
    proc = subprocess.run([TOOL, "microphones"], stdout=write_end, stderr=subprocess.PIPE,
                          env=clean_env(), timeout=30)
    os.close(write_end)
    assert proc.returncode == 0
    assert proc.stderr == b""


def test_help_and_version_answer_people_on_standard_output():
    help_text = run_tool(["--help"])
    assert help_text.status == 0
    assert run_tool(["help"]).stdout == help_text.stdout
    text = help_text.stdout.decode()
    # Every command word with its options, so nobody needs the README at a terminal.
    for line in ("  screenshot --display ID --exclude-pid PID", "  scroll --display ID",
                 "  record --config PATH", "  recognize-text --input PATH", "  displays\n", "  capabilities\n",
                 "  screenshot-worker\n", "  super-resolution --input PATH --output PNG"):
        assert line in text, line
    version = run_tool(["--version"])
    assert version.status == 0
    # The same version as the property list shipped beside the binary.
    plist = (pathlib.Path(BUILD) / "Info.plist").read_text()
    bundle = re.search(r"<key>CFBundleVersion</key>\s*<string>([^<]+)</string>", plist).group(1)
    assert version.stdout == f"clipvane-capture {bundle}\n".encode()
    # Only alone in front: as an option or in another case they are what they always were.
    assert run_tool(["Help"]).stdout == '{"message":"未知命令 Help","type":"error"}\n'.encode()
