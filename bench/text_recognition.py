#!/usr/bin/python3
"""Text recognition of screenshot-like pictures (1920 × 1080, a few dozen mixed Chinese
and English lines): ours against the `tesseract` command with the same languages.
Prints wall time, character error rate (lines matched by position) and the ratios.

    bench/text_recognition.py [--pictures N]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import text_pictures as tp  # noqa: E402

TOOL = os.path.join(os.environ.get("CLIPVANE_BUILD", os.path.join(ROOT, "build")), "clipvane-capture")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pictures", type=int, default=3)
    args = parser.parse_args()
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for seed in range(1, args.pictures + 1):
            picture, truth = tp.screenshot(seed=seed)
            path = os.path.join(tmp, f"shot{seed}.png")
            picture.save(path)

            start = time.monotonic()
            run = subprocess.run([TOOL, "recognize-text", "--input", path], capture_output=True, check=True)
            ours_time = time.monotonic() - start
            ours = tp.lines_from_event(json.loads(run.stdout), picture.size)

            start = time.monotonic()
            peer_run = subprocess.run(["tesseract", path, "-", "-l", "chi_sim+chi_tra+eng", "tsv"],
                                      capture_output=True, check=True)
            peer_time = time.monotonic() - start
            peer = tp.lines_from_tsv(peer_run.stdout.decode())

            ours_err, total = tp.score_lines(truth, ours)
            peer_err, _ = tp.score_lines(truth, peer)
            rows.append((seed, len(truth), ours_time, peer_time, ours_err / total, peer_err / total))

    print(f"{'picture':>8} {'lines':>6} {'ours s':>8} {'peer s':>8} {'time ratio':>10} "
          f"{'ours CER':>9} {'peer CER':>9}")
    for seed, n, ot, pt, oc, pc in rows:
        print(f"{seed:>8} {n:>6} {ot:>8.2f} {pt:>8.2f} {ot / pt:>10.2f} {oc:>9.3f} {pc:>9.3f}")
    ot = sum(r[2] for r in rows)
    pt = sum(r[3] for r in rows)
    oc = sum(r[4] for r in rows) / len(rows)
    pc = sum(r[5] for r in rows) / len(rows)
    print(f"{'all':>8} {'':>6} {ot:>8.2f} {pt:>8.2f} {ot / pt:>10.2f} {oc:>9.3f} {pc:>9.3f}")
    print("(time ratio = ours ÷ tesseract; CER = character edit distance ÷ characters of the truth)")


if __name__ == "__main__":
    main()
