"""The Wayland desktop layer's platform tests (tests/platform/WaylandDesktopTest.cpp) on
a private headless sway that each test starts and stops (tests/harness/wayland_sway.py).
The test that kills its compositor gets a sway of its own."""
import os
import subprocess
import sys

from conftest import BUILD, ROOT, TIME_SCALE

sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))
import wayland_sway  # noqa: E402

PLATFORM_TESTS = os.path.join(BUILD, "clipvane-platform-tests")


def run_on_sway(gtest_filter, **extra):
    with wayland_sway.sway() as s:
        proc = subprocess.run([PLATFORM_TESTS, f"--gtest_filter={gtest_filter}"], env=dict(s.env, **extra),
                              capture_output=True, text=True, timeout=180 * TIME_SCALE)
    assert proc.returncode == 0, proc.stdout[-6000:] + proc.stderr[-2000:]
    # Nothing may skip here: the sway those tests wait for is running.
    assert "[  SKIPPED ]" not in proc.stdout, proc.stdout[-3000:]
    return proc.stdout


def test_outputs_screencopy_windows_and_a_frozen_compositor():
    out = run_on_sway("WaylandDesktop.*:SwayWindows.*")
    assert "[  PASSED  ]" in out


def test_lost_compositor():
    out = run_on_sway("WaylandDesktopLoss.*", CLIPVANE_TEST_SWAY_DISPOSABLE="1")
    assert "[  PASSED  ] 1 test" in out
