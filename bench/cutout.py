#!/usr/bin/python3
"""The `cutout` command, whole process against whole process, on the pictures of the
end-to-end tests (subjects of known alpha pasted onto photographs and textures,
tests/e2e/cutout_pictures.py), the cat of skimage and a 12-megapixel picture:

- ours: the salient-object model seeding one GrabCut pass;
- GrabCut alone: the tool as it was before the model, built from GRABCUT_COMMIT into
  build/bench-grabcut (or the build given with --grabcut-build);
- onnxruntime-node: a plain run of the same model file (bench/cutout_peer.mjs: sharp
  resizes, the map thresholded at a half is the alpha), with its default session
  options and with its threads set as ours.

On all cores and on two (`taskset -c 0,1`), the sides taking turns, ROUNDS rounds:
median wall time per picture by this script's clock, CPU time from the kernel's
account of the child (wait4), peak resident memory from GNU time, and the IoU of the
written alpha (at least half) against the pasted one. Goals: ours ≤ 1.0× GrabCut's median
time, ≤ 400 MB for the 12-megapixel picture.

    bench/cutout.py [--rounds N] [--grabcut-build DIR]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
BUILD = os.environ.get("CLIPVANE_BUILD", os.path.join(ROOT, "build"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import cutout_pictures as cp  # noqa: E402

# The last commit whose cut-out was GrabCut seeded from the picture's border.
GRABCUT_COMMIT = "f68c37d87c75629e285d75249387dec7784526f8"
MODEL = os.path.join(BUILD, "subject-model", "u2netp.onnx")


def ensure_peer():
    if not os.path.isdir(os.path.join(BENCH, "node_modules", "onnxruntime-node")):
        subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--loglevel=error"], cwd=BENCH, check=True)


def grabcut_build(folder):
    """The tool at GRABCUT_COMMIT, built once into `folder` (its sources beside it)."""
    tool = os.path.join(folder, "build", "clipvane-capture")
    if os.path.exists(tool):
        return tool
    source = os.path.join(folder, "src")
    os.makedirs(source, exist_ok=True)
    archive = subprocess.run(["git", "-C", ROOT, "archive", GRABCUT_COMMIT], capture_output=True, check=True)
    subprocess.run(["tar", "-x", "-C", source], input=archive.stdout, check=True)
    if not os.path.exists(os.path.join(source, "node_modules")):
        os.symlink(os.path.join(ROOT, "node_modules"), os.path.join(source, "node_modules"))
    subprocess.run(["cmake", "-S", source, "-B", os.path.join(folder, "build"), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", os.path.join(folder, "build"), "-j", os.environ.get("CLIPVANE_JOBS", "6"),
                    "--target", "clipvane-capture"], check=True, stdout=subprocess.DEVNULL)
    return tool


def timed(command, cwd=None):
    """(wall s, CPU s, peak resident MB, exit status) of one run, by this script's clock.

    The peak comes from GNU time around the command: a child forked from this script
    starts out with the script's own resident pages, which the kernel's peak of it (and
    of anything it executes) keeps."""
    with tempfile.NamedTemporaryFile("r") as peak:
        start = time.monotonic()
        child = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak.name, *command],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=cwd)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.monotonic() - start
        resident = int(peak.read().split()[-1]) / 1024
    return wall, usage.ru_utime + usage.ru_stime, resident, os.waitstatus_to_exitcode(status)


def pictures(folder):
    """(name, path, true alpha or None) of every benchmarked picture."""
    out = []
    for name in cp.COMPOSITES:
        picture, truth = cp.composite(name)
        path = os.path.join(folder, name.replace(" ", "-") + ".png")
        picture.save(path)
        out.append((name, path, truth))
    out.append(("chelsea (photograph)", os.path.join(cp.PHOTOS, "chelsea.png"), None))
    picture, truth = cp.composite("bear on gravel")
    big = os.path.join(folder, "12mp.png")
    picture.resize((4000, 3000), Image.BICUBIC).save(big, compress_level=1)
    big_truth = np.asarray(Image.fromarray(truth).resize((4000, 3000), Image.BICUBIC))
    out.append(("12 MP (bear, 4000 × 3000)", big, big_truth))
    return out


def score(path, truth):
    if not os.path.exists(path):
        return None
    alpha = np.asarray(Image.open(path).convert("RGBA"))[..., 3]
    return cp.iou(alpha, truth) if truth is not None else (alpha >= 128).mean()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--grabcut-build", help="a build of the tool before the model (clipvane-capture inside)")
    args = parser.parse_args()
    ensure_peer()
    grabcut = (os.path.join(args.grabcut_build, "clipvane-capture") if args.grabcut_build
               else grabcut_build(os.path.join(BUILD, "bench-grabcut")))
    ours = os.path.join(BUILD, "clipvane-capture")
    with tempfile.TemporaryDirectory() as tmp:
        cases = pictures(tmp)
        for cores, prefix, count in (("all cores", [], len(os.sched_getaffinity(0))),
                                     ("taskset -c 0,1", ["taskset", "-c", "0,1"], 2)):
            sides = {
                "ours": lambda i, o: [ours, "cutout", "--input", i, "--output", o],
                "GrabCut alone": lambda i, o: [grabcut, "cutout", "--input", i, "--output", o],
                "ort-node defaults": lambda i, o: ["node", "cutout_peer.mjs", MODEL, i, o],
                "ort-node our threads": lambda i, o: ["node", "cutout_peer.mjs", MODEL, i, o, str(count)],
            }
            runs = {(n, s): [] for n, _, _ in cases for s in sides}
            quality = {}
            for _ in range(args.rounds):
                for name, path, truth in cases:
                    for side, command in sides.items():  # in turns: load changes hit all alike
                        out = os.path.join(tmp, "out.png")
                        if os.path.exists(out):
                            os.remove(out)
                        wall, cpu, rss, status = timed(prefix + command(path, out), cwd=BENCH)
                        runs[(name, side)].append((wall, cpu, rss))
                        quality[(name, side)] = score(out, truth) if status == 0 else None
            print(f"\n{cores}: median of {args.rounds} rounds; IoU of the alpha against the pasted one "
                  f"(chelsea: the share kept)")
            print(f"{'picture':<28} {'side':<22} {'wall s':>7} {'CPU s':>7} {'peak MB':>8} {'IoU':>6} "
                  f"{'÷ GrabCut':>9}")
            medians = {s: [] for s in sides}
            for name, _, _ in cases:
                base = statistics.median(r[0] for r in runs[(name, "GrabCut alone")])
                for side in sides:
                    rs = runs[(name, side)]
                    wall = statistics.median(r[0] for r in rs)
                    medians[side].append(wall)
                    q = quality[(name, side)]
                    print(f"{name if side == 'ours' else '':<28} {side:<22} {wall:>7.2f} "
                          f"{statistics.median(r[1] for r in rs):>7.2f} {max(r[2] for r in rs):>8.0f} "
                          f"{'none' if q is None else f'{q:.3f}':>6} {wall / base:>9.2f}")
            base = statistics.median(medians["GrabCut alone"])
            print(f"{'median over the pictures':<28}")
            for side in sides:
                m = statistics.median(medians[side])
                print(f"{'':<28} {side:<22} {m:>7.2f} {'':>7} {'':>8} {'':>6} {m / base:>9.2f}")


if __name__ == "__main__":
    main()
