#!/usr/bin/python3
"""Super-resolution of a 1000 × 1000 picture with a convolutional ×2 model (36 tiles):
ours (the whole `super-resolution` command, compiled model cached) against
onnxruntime-node (the same ONNX Runtime release) running the same model on the same
tiles, whole process against whole process, on all cores and on two (`taskset -c 0,1`).
The peer runs twice: with the package's default session options, and with its threads
set as ours sets them, which leaves our own overhead as the difference.

Everything is timed by this script's clock: wall time from start to exit, CPU time from
the child's resource usage, and the time per tile from the moments the tiles' lines
arrive (our progress lines; the peer writes one line per tile), from the first tile's
line to the last one's. Installs the peer from bench/package.json on first use.

    bench/super_resolution.py [--runs N] [--features F] [--blocks B]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import onnx_models  # noqa: E402

TOOL = os.path.join(os.environ.get("CLIPVANE_BUILD", os.path.join(ROOT, "build")), "clipvane-capture")


def ensure_peer():
    if not os.path.isdir(os.path.join(BENCH, "node_modules", "onnxruntime-node")):
        # bench/.npmrc keeps onnxruntime-node to the CPU library it ships.
        subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--loglevel=error"], cwd=BENCH, check=True)


def mirror(p, n):
    if n == 1:
        return 0
    period = 2 * n - 2
    m = p % period
    return m if m < n else period - m


def tiles_of(straight):
    """The model inputs of every tile, as the tool builds them."""
    h, w = straight.shape[:2]
    s = straight.astype(np.uint32)
    a = s[..., 3:4]
    pre = ((s[..., :3] * a + 127) // 255).astype(np.float32)
    af = a.astype(np.float32)
    with np.errstate(divide="ignore", invalid="ignore"):
        v = np.where(af > 0, pre / af, 0).astype(np.float32)
    out = []
    for top in range(0, h, 192):
        for left in range(0, w, 192):
            rows = [mirror(top + j - 32, h) for j in range(256)]
            cols = [mirror(left + k - 32, w) for k in range(256)]
            out.append(v[np.ix_(rows, cols)].transpose(2, 0, 1))
    return np.stack(out).astype(np.float32)


def timed(command, is_tile_line, cwd=None):
    """Runs `command`; returns (wall s, CPU s, s per tile) by this script's clock."""
    start = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=cwd)
    tiles = []
    for line in child.stdout:
        if is_tile_line(line):
            tiles.append(time.monotonic())
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit(f"failed ({child.returncode}): {' '.join(command)}")
    per_tile = (tiles[-1] - tiles[0]) / (len(tiles) - 1) if len(tiles) > 1 else float("nan")
    return wall, usage.ru_utime + usage.ru_stime, per_tile


def best(runs):
    """The run with the least wall time."""
    return min(runs, key=lambda r: r[0])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--features", type=int, default=32)
    parser.add_argument("--blocks", type=int, default=6)
    args = parser.parse_args()
    ensure_peer()
    with tempfile.TemporaryDirectory() as tmp:
        model = onnx_models.conv_x2(os.path.join(tmp, "conv.onnx"), args.features, args.blocks)
        rng = np.random.default_rng(5)
        straight = rng.integers(0, 256, (1000, 1000, 4), dtype=np.uint8)
        straight[..., 3] = 255
        picture = os.path.join(tmp, "in.png")
        Image.fromarray(straight, "RGBA").save(picture)
        tiles = tiles_of(straight)
        tiles_path = os.path.join(tmp, "tiles.f32")
        tiles.tofile(tiles_path)

        ours_command = [TOOL, "super-resolution", "--input", picture, "--output", os.path.join(tmp, "out.png"),
                        "--model", model, "--compiled", model + "c"]
        peer_command = ["node", os.path.join(BENCH, "sr_peer.js"), model, tiles_path, str(len(tiles))]
        ours_tile = lambda line: b'"stage":"inference"' in line  # noqa: E731
        peer_tile = lambda line: line.startswith(b"tile ")  # noqa: E731

        first = timed(ours_command, ours_tile)  # compiles the model
        rows = []
        for cores, prefix, count in (("all cores", [], len(os.sched_getaffinity(0))),
                                     ("taskset -c 0,1", ["taskset", "-c", "0,1"], 2)):
            ours, peer, tuned = [], [], []
            for _ in range(args.runs):  # alternated, so that load changes hit all alike
                ours.append(timed(prefix + ours_command, ours_tile))
                peer.append(timed(prefix + peer_command, peer_tile, cwd=BENCH))
                tuned.append(timed(prefix + peer_command + [str(count)], peer_tile, cwd=BENCH))
            rows.append((cores, best(ours), best(peer), best(tuned)))

    print(f"model: {args.features} features, {args.blocks + 2} 3×3 convolutions, pixel shuffle; "
          f"{len(tiles)} tiles of 256 × 256; best of {args.runs} runs by wall time")
    print(f"ours, first run (compiles the model): {first[0]:.2f} s wall, {first[1]:.2f} s CPU")
    width = 30
    print(f"{'cores':<16} {'':<{width}} {'wall s':>8} {'CPU s':>8} {'ms/tile':>8}")
    for cores, ours, peer, tuned in rows:
        print(f"{cores:<16} {'ours (command)':<{width}} {ours[0]:>8.2f} {ours[1]:>8.2f} {ours[2] * 1000:>8.1f}")
        for name, other in (("onnxruntime-node, defaults", peer), ("onnxruntime-node, our threads", tuned)):
            print(f"{'':<16} {name:<{width}} {other[0]:>8.2f} {other[1]:>8.2f} {other[2] * 1000:>8.1f}")
            print(f"{'':<16} {'  ratio ours ÷ that':<{width}} {ours[0] / other[0]:>8.2f} "
                  f"{ours[1] / other[1]:>8.2f} {ours[2] / other[2]:>8.2f}")


if __name__ == "__main__":
    main()
