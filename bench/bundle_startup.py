#!/usr/bin/env /usr/bin/python3
"""Start-up of the bundled tool (scripts/package) against the build tree's: `--version`,
`displays` and one screenshot of a 1920 x 1080 private Xvfb, whole process against
whole process (wall time by this script's clock, CPU time of the process from the
kernel), the two taking turns run by run, on all cores and on two (taskset -c 0,1).
Prints medians and the ratio bundle / build tree (goal: <= 1.05), then the bundle's
sizes (folder, .tar.zst, npm package) and what weighs most.
    bench/bundle_startup.py [--bundle DIR] [--runs N]   (after scripts/build and scripts/package)"""
import argparse
import glob
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))
import servers  # noqa: E402

BUILD = os.environ.get("CLIPVANE_BUILD", os.path.join(ROOT, "build"))


def timed(argv, env):
    """(wall ms, CPU ms) of one whole process; wall from this script's clock."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = (time.monotonic() - start) * 1000
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError(f"{argv} failed ({proc.returncode})")
    cpu = (usage.ru_utime + usage.ru_stime) * 1000
    # The kernel's CPU figure can never exceed what the wall clock allows on the cores used.
    assert cpu <= wall * os.cpu_count() + 1, (cpu, wall)
    return wall, cpu


def size(path):
    if os.path.isfile(path):
        return os.path.getsize(path)
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(path) for f in fs
               if not os.path.islink(os.path.join(d, f)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bundle", default=None)
    parser.add_argument("--runs", type=int, default=30)
    args = parser.parse_args()
    bundle = args.bundle or sorted(glob.glob(os.path.join(ROOT, "dist", "clipvane-*-linux-*")) +
                                   glob.glob(os.path.join(BUILD, "dist", "clipvane-*-linux-*")))[0]
    bundle = bundle[:-len(".tar.zst")] if bundle.endswith(".tar.zst") else bundle
    tools = {"build tree": os.path.join(BUILD, "clipvane-capture"),
             "bundle": os.path.join(bundle, "bin", "clipvane-capture")}
    with servers.xvfb(1920, 1080) as display, tempfile.TemporaryDirectory() as tmp:
        env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "WAYLAND_DISPLAY")}
        env.update(DISPLAY=display, XDG_RUNTIME_DIR="/nonexistent-clipvane")
        listed = subprocess.run([tools["bundle"], "displays"], env=env, capture_output=True, check=True).stdout
        display_id = json.loads(listed)["displays"][0]["id"]
        cases = {"--version": ["--version"], "displays": ["displays"],
                 "screenshot": ["screenshot", "--display", str(display_id), "--exclude-pid", "1",
                                "--output", os.path.join(tmp, "s.png")]}
        print(f"bundle: {bundle}\n{args.runs} runs per side, sides taking turns; medians in ms\n")
        print(f"{'cores':<6} {'command':<11} {'build wall':>10} {'bundle wall':>11} {'ratio':>6} "
              f"{'build CPU':>9} {'bundle CPU':>10} {'ratio':>6}")
        for pin_name, pin in (("all", []), ("0,1", ["taskset", "-c", "0,1"])):
            for name, case in cases.items():
                samples = {side: [] for side in tools}
                for side, tool in tools.items():  # warm the page cache for both
                    timed([*pin, tool, *case], env)
                for i in range(args.runs):
                    order = list(tools.items()) if i % 2 == 0 else list(tools.items())[::-1]
                    for side, tool in order:
                        samples[side].append(timed([*pin, tool, *case], env))
                med = {side: (statistics.median(w for w, _ in s), statistics.median(c for _, c in s))
                       for side, s in samples.items()}
                b, u = med["build tree"], med["bundle"]
                print(f"{pin_name:<6} {name:<11} {b[0]:>10.1f} {u[0]:>11.1f} {u[0] / b[0]:>6.3f} "
                      f"{b[1]:>9.1f} {u[1]:>10.1f} {u[1] / b[1]:>6.3f}")
    print("\nsizes (MB)")
    packed = bundle + ".tar.zst"
    npm = glob.glob(os.path.join(os.path.dirname(bundle), "vantrix-stack-*.tgz"))
    print(f"  folder {size(bundle) / 1e6:.1f}, .tar.zst {size(packed) / 1e6 if os.path.exists(packed) else float('nan'):.1f}, "
          f"npm package {size(npm[0]) / 1e6 if npm else float('nan'):.1f}")
    for part in ("bin", "lib", "share", "LICENSES"):
        print(f"  {part}/ {size(os.path.join(bundle, part)) / 1e6:.1f}")
    files = [(size(os.path.join(d, f)), os.path.relpath(os.path.join(d, f), bundle))
             for d, _, fs in os.walk(bundle) for f in fs]
    print("  heaviest files: " + ", ".join(f"{p} {s / 1e6:.1f}" for s, p in sorted(files, reverse=True)[:10]))


if __name__ == "__main__":
    main()
