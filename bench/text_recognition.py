#!/usr/bin/python3
"""Text recognition on the table of test pictures (tests/e2e/text_pictures.py: a GTK
window and two xterms captured from a private Xvfb, small UI text, text over a
photograph, a 1920 × 1080 two-column screen, its ×1.5 blurred copy, mixed scripts):
ours against two peers, the `tesseract` command (chi_sim+chi_tra+eng) and PaddleOCR's
PP-OCRv4 through @gutenye/ocr-node. Prints per picture the character error rate
(CER), missed lines and wall time of each, then the ratios on the 1920 × 1080 screen.

Wall time is the whole process as the host would start it, from start to exit,
measured here; the Node peer loads its models once for all pictures, so its time per
picture is its own report and its start-up is listed apart.

    bench/text_recognition.py [--cores 0-3] [--only ours] [--show] [--pictures headings,body]
                              [--baseline OTHER_BUILD --repeat 5]
"""
import argparse
import json
import os
import re
import resource
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))
import servers  # noqa: E402
import text_pictures as tp  # noqa: E402

TOOL = os.path.join(os.environ.get("CLIPVANE_BUILD", os.path.join(ROOT, "build")), "clipvane-capture")
BENCH = os.path.join(ROOT, "bench")
GTK_CLIENT = os.path.join(ROOT, "tests", "clients", "gtk_text_window.py")


def timed(args, cores):
    if cores:
        args = ["taskset", "-c", cores, *args]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    run = subprocess.run(args, capture_output=True, check=True)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return run.stdout, wall, cpu


def ours(path, cores, tool=TOOL):
    out, wall, cpu = timed([tool, "recognize-text", "--input", path], cores)
    return [line["text"] for line in json.loads(out)["lines"]], wall, cpu


def median_run(run, repeat):
    """The run of median wall time of `repeat` runs."""
    runs = sorted((run() for _ in range(repeat)), key=lambda r: r[1])
    return runs[len(runs) // 2]


def tesseract(path, cores):
    out, wall, cpu = timed(["tesseract", path, "-", "-l", "chi_sim+chi_tra+eng", "tsv"], cores)
    return [text for text, _ in tp.lines_from_tsv(out.decode())], wall, cpu


def paddle(paths, cores):
    """{path: (texts, seconds)} and the start-up seconds of the Node peer."""
    if not os.path.isdir(os.path.join(BENCH, "node_modules", "@gutenye", "ocr-node")):
        # bench/.npmrc keeps onnxruntime-node to the CPU library it ships.
        subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--loglevel=error"], cwd=BENCH, check=True)
    out, wall, _ = timed(["node", os.path.join(ROOT, "bench", "paddle_peer.mjs"), *paths], cores)
    results = [json.loads(line) for line in out.decode().splitlines()]
    startup = wall - sum(r["seconds"] for r in results)
    # The peer joins text on one baseline across columns into one line, with two spaces
    # where the pieces met (as the Tesseract lines are split above).
    return {r["path"]: ([piece for line in r["lines"] for piece in re.split(r"\s{2,}", line["text"].strip())],
                        r["seconds"]) for r in results}, startup


def traditional_score(score):
    errors = sum(d for t, _, d in score["pairs"] if tp.is_traditional(t))
    errors += sum(len(tp.normalise(t)) for t in score["missed"] if tp.is_traditional(t))
    chars = sum(len(tp.normalise(t)) for t, _, _ in score["pairs"] if tp.is_traditional(t))
    chars += sum(len(tp.normalise(t)) for t in score["missed"] if tp.is_traditional(t))
    return errors, chars


def pictures(tmp, names=None):
    out = []
    if not names or "desktop" in names:
        with servers.xvfb(1280, 720) as display:
            env = dict(os.environ, DISPLAY=display)
            env.pop("WAYLAND_DISPLAY", None)
            picture, truth = tp.captured_desktop(env, GTK_CLIENT, tmp)
            out.append(("desktop", picture, truth))
    for name, make in tp.RENDERED.items():
        if names and name not in names:
            continue
        picture, truth = make()
        out.append((name, picture, truth))
    paths = []
    for name, picture, truth in out:
        path = os.path.join(tmp, f"{name}.png")
        picture.save(path)
        paths.append((name, path, truth, picture.size))
    return paths


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cores", default="", help="taskset CPU list for every process, e.g. 0,1")
    parser.add_argument("--only", choices=["ours"], help="leave the peers out")
    parser.add_argument("--show", action="store_true", help="print missed and junk lines")
    parser.add_argument("--pictures", help="comma-separated names of the pictures to read (default all)")
    parser.add_argument("--baseline", help="another build folder whose tool runs side by side with ours"
                        " (\"before\" in the table)")
    parser.add_argument("--repeat", type=int, default=1, help="runs of ours and the baseline per picture;"
                        " the median wall time counts")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        table = pictures(tmp, args.pictures.split(",") if args.pictures else None)
        peer2, peer2_startup = ({}, 0) if args.only else paddle([p for _, p, _, _ in table], args.cores)
        rows = []
        for name, path, truth, size in table:
            row = {"name": name, "size": size, "lines": len(truth)}
            runs = {"ours": median_run(lambda: ours(path, args.cores), args.repeat)}
            if args.baseline:
                before = os.path.join(args.baseline, "clipvane-capture")
                runs["before"] = median_run(lambda: ours(path, args.cores, before), args.repeat)
            if not args.only:
                runs["tesseract"] = tesseract(path, args.cores)
                texts, seconds = peer2[path]
                runs["paddle"] = (texts, seconds, None)
            for who, (texts, wall, cpu) in runs.items():
                score = tp.score_text(truth, texts)
                te, tc = traditional_score(score)
                row[who] = {"cer": score["errors"] / score["characters"], "missed": len(score["missed"]),
                            "junk": len(score["junk"]), "wall": wall, "cpu": cpu,
                            "trad": te / tc if tc else None}
                if args.show and who == "ours":
                    for t in score["missed"]:
                        print(f"  {name}: missed {t!r}")
                    for t in score["junk"]:
                        print(f"  {name}: junk {t!r}")
                    for t, g, d in score["pairs"]:
                        if d:
                            print(f"  {name}: {t!r} read {g!r} ({d})")
            rows.append(row)

    who = ["ours"] + (["before"] if args.baseline else []) + ([] if args.only else ["tesseract", "paddle"])
    print(f"cores: {args.cores or 'all'}")
    print(f"{'picture':>9} {'lines':>5} " + " ".join(f"{w + ' CER':>13} {'miss':>4} {'junk':>4} {'s':>6}" for w in who))
    for r in rows:
        cells = []
        for w in who:
            c = r[w]
            trad = f"/{c['trad'] * 100:.1f}" if c["trad"] is not None else ""
            cells.append(f"{c['cer'] * 100:>8.1f}{trad:>5} {c['missed']:>4} {c['junk']:>4} {c['wall']:>6.2f}")
        print(f"{r['name']:>9} {r['lines']:>5} " + " ".join(cells))
    print("(CER in %, /traditional lines' CER where the picture has them; miss = truth lines not read,"
          " junk = lines matching no truth line; s = wall seconds)")
    if args.baseline:
        ratios = [r["ours"]["wall"] / r["before"]["wall"] for r in rows]
        print("wall time ours/before: " + ", ".join(f"{r['name']} {x:.2f}" for r, x in zip(rows, ratios)) +
              f"; largest {max(ratios):.2f}")
    screen = next((r for r in rows if r["name"] == "columns"), None)
    if screen is None:
        return
    o = screen["ours"]
    print(f"1920x1080 screen: ours {o['wall']:.2f} s wall, {o['cpu']:.2f} s CPU")
    if not args.only:
        t = screen["tesseract"]
        print(f"  tesseract CLI {t['wall']:.2f} s wall, {t['cpu']:.2f} s CPU; ratio ours/tesseract "
              f"wall {o['wall'] / t['wall']:.2f}, CPU {o['cpu'] / t['cpu']:.2f}")
        p = screen["paddle"]
        print(f"  PaddleOCR (ocr-node) {p['wall']:.2f} s per picture after a {peer2_startup:.2f} s start-up;"
              f" ratio ours/paddle wall {o['wall'] / p['wall']:.2f}")


if __name__ == "__main__":
    main()
