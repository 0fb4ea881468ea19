#!/usr/bin/python3
"""Super-resolution of a 1000 × 1000 picture with a convolutional ×2 model: ours (the
whole `super-resolution` command, compiled model cached) against onnxruntime-node
running the same model on the same 36 tiles (inference only). Installs the peer from
bench/package.json on first use.

    bench/super_resolution.py [--runs N] [--features F] [--blocks B]
"""
import argparse
import json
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

        command = [TOOL, "super-resolution", "--input", picture, "--output", os.path.join(tmp, "out.png"),
                   "--model", model, "--compiled", model + "c"]
        start = time.monotonic()
        subprocess.run(command, check=True, capture_output=True)
        first = time.monotonic() - start
        ours = []
        for _ in range(args.runs):
            start = time.monotonic()
            subprocess.run(command, check=True, capture_output=True)
            ours.append(time.monotonic() - start)
        peers = []
        for _ in range(args.runs):
            run = subprocess.run(["node", os.path.join(BENCH, "sr_peer.js"), model, tiles_path, str(len(tiles))],
                                 check=True, capture_output=True, cwd=BENCH)
            peers.append(json.loads(run.stdout)["inference"])

    best_ours, best_peer = min(ours), min(peers)
    print(f"model: {args.features} features, {args.blocks + 2} 3×3 convolutions, pixel shuffle; "
          f"{len(tiles)} tiles of 256 × 256")
    print(f"{'':<44} {'best s':>8} {'median s':>9}")
    print(f"{'ours: whole command, first run (compiles)':<44} {first:>8.2f}")
    print(f"{'ours: whole command, cached model':<44} {best_ours:>8.2f} {sorted(ours)[len(ours) // 2]:>9.2f}")
    print(f"{'onnxruntime-node: inference of the tiles only':<44} {best_peer:>8.2f} "
          f"{sorted(peers)[len(peers) // 2]:>9.2f}")
    print(f"time ratio ours ÷ peer (best): {best_ours / best_peer:.2f}")


if __name__ == "__main__":
    main()
