"""Runs one command with DISPLAY and PULSE_SERVER pointing at private servers."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import servers  # noqa: E402

with servers.xvfb() as display, servers.pulseaudio() as pulse:
    env = dict(os.environ, DISPLAY=display, **pulse)
    sys.exit(subprocess.call(sys.argv[1:], env=env))
