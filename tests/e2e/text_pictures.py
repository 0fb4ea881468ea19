"""Pictures with known text lines, rendered with Noto Sans CJK, and how to score a
recogniser's lines against them."""
import random

from PIL import Image, ImageDraw, ImageFont

FONT = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"
SC, TC = 2, 3  # faces in the collection: Simplified, Traditional Chinese

PHRASES_SC = ["打开设置面板", "保存当前的截图", "正在上传文件", "网络连接已断开", "请稍后重试",
              "选择要识别的区域", "录屏已暂停", "今天的会议改到下午三点", "共享屏幕给所有人"]
PHRASES_TC = ["繁體中文測試", "檔案已經儲存", "請確認網路設定"]
PHRASES_EN = ["Open the settings panel", "Upload finished", "Version 2.4.1 (build 880)",
              "Click Save to keep changes", "Meeting at 3 PM", "Error code 404"]


def font(size, face=SC):
    return ImageFont.truetype(FONT, size, index=face)


def render(lines, size=(800, 200), left=20, top=20, spacing=1.8, font_size=28, face=SC,
           background=(255, 255, 255), colour=(20, 20, 20)):
    """Draws each text on its own line; returns the picture and the lines' pixel boxes."""
    picture = Image.new("RGB", size, background)
    draw = ImageDraw.Draw(picture)
    f = font(font_size, face)
    boxes = []
    y = top
    for text in lines:
        draw.text((left, y), text, font=f, fill=colour)
        boxes.append(draw.textbbox((left, y), text, font=f))
        y += int(font_size * spacing)
    return picture, boxes


def screenshot(seed=1, size=(1920, 1080), columns=2, rows=18, font_size=18):
    """A screenshot-like picture: panels with a few dozen mixed lines, numbered
    "第 N 行" the way lists in applications often are. Returns (picture, lines) with
    lines as (text, box) in reading order."""
    rng = random.Random(seed)
    picture = Image.new("RGB", size, (246, 246, 248))
    draw = ImageDraw.Draw(picture)
    draw.rectangle((0, 0, size[0], 44), fill=(52, 56, 64))
    title = font(20)
    draw.text((24, 10), "Clipvane 设置 — Settings", font=title, fill=(240, 240, 240))
    lines = [("Clipvane 设置 — Settings", draw.textbbox((24, 10), "Clipvane 设置 — Settings", font=title))]
    column_width = size[0] // columns
    n = 1
    for c in range(columns):
        x = 40 + c * column_width
        draw.rectangle((x - 16, 70, x + column_width - 56, size[1] - 40), fill=(255, 255, 255),
                       outline=(220, 220, 224))
        for r in range(rows):
            y = 90 + r * int(font_size * 2.6)
            kind = rng.random()
            if kind < 0.5:
                text = f"第 {n} 行：" + rng.choice(PHRASES_SC)
                face = SC
            elif kind < 0.65:
                text = f"第 {n} 行：" + rng.choice(PHRASES_TC)
                face = TC
            elif kind < 0.85:
                text = f"Line {n}: " + rng.choice(PHRASES_EN)
                face = SC
            else:
                text = f"第 {n} 行 " + rng.choice(PHRASES_EN)
                face = SC
            f = font(font_size, face)
            draw.text((x, y), text, font=f, fill=(30, 30, 30))
            lines.append((text, draw.textbbox((x, y), text, font=f)))
            n += 1
    return picture, lines


def normalise(text):
    """Text for scoring: no white space, full-width colons as ASCII ones count equal."""
    return "".join(text.split()).replace("：", ":")


def edit_distance(a, b):
    previous = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        current = [i]
        for j, cb in enumerate(b, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (ca != cb)))
        previous = current
    return previous[-1]


def character_error_rate(truth_lines, recognised_lines):
    """Edit distance of the whole texts (lines joined in order) ÷ length of the truth."""
    truth = "\n".join(normalise(t) for t in truth_lines)
    got = "\n".join(normalise(t) for t in recognised_lines)
    return edit_distance(truth, got) / max(1, len(truth))


def _overlap(a, b):
    """Intersection over the smaller box: how much of a line one box holds."""
    w = min(a[2], b[2]) - max(a[0], b[0])
    h = min(a[3], b[3]) - max(a[1], b[1])
    if w <= 0 or h <= 0:
        return 0.0
    smaller = min((a[2] - a[0]) * (a[3] - a[1]), (b[2] - b[0]) * (b[3] - b[1]))
    return w * h / max(1e-9, smaller)


def score_lines(truth, recognised):
    """Character error rate with lines matched by position, not by order.

    truth, recognised: lists of (text, (left, top, right, bottom)) in pixels. Each
    recognised line goes to the truth line its box overlaps most; the texts given to a
    truth line are joined left to right. Unmatched recognised text counts as inserted.
    Returns (errors, truth characters)."""
    assigned = {i: [] for i in range(len(truth))}
    inserted = 0
    for text, box in recognised:
        best, best_overlap = None, 0.3
        for i, (_, tbox) in enumerate(truth):
            o = _overlap(box, tbox)
            if o > best_overlap:
                best, best_overlap = i, o
        if best is None:
            inserted += len(normalise(text))
        else:
            assigned[best].append((box[0], text))
    errors = inserted
    total = 0
    for i, (text, _) in enumerate(truth):
        got = "".join(t for _, t in sorted(assigned[i]))
        errors += edit_distance(normalise(text), normalise(got))
        total += len(normalise(text))
    return errors, total


def lines_from_event(event, size):
    """The lines of a text-recognition-complete event with pixel boxes."""
    w, h = size
    out = []
    for line in event["lines"]:
        b = line["bounds"]
        out.append((line["text"], (b["x"] * w, b["y"] * h, (b["x"] + b["width"]) * w,
                                   (b["y"] + b["height"]) * h)))
    return out


def lines_from_tsv(tsv):
    """The lines of `tesseract … tsv` output (words grouped by block, paragraph, line)."""
    groups = {}
    for row in tsv.splitlines()[1:]:
        cols = row.split("\t")
        if len(cols) < 12 or cols[0] != "5" or not cols[11].strip():
            continue
        key = tuple(int(c) for c in cols[1:5])
        left, top, width, height = (int(c) for c in cols[6:10])
        groups.setdefault(key, []).append((left, top, left + width, top + height, cols[11]))
    out = []
    for key in sorted(groups):
        # The command joins text far apart on one baseline (two columns) into one
        # line; split it at gaps wider than three line heights, as our lines are.
        pieces = [[]]
        for word in groups[key]:
            if pieces[-1]:
                last = pieces[-1][-1]
                height = max(last[3] - last[1], word[3] - word[1])
                if word[0] - last[2] > 3 * height:
                    pieces.append([])
            pieces[-1].append(word)
        for words in pieces:
            box = (min(w[0] for w in words), min(w[1] for w in words),
                   max(w[2] for w in words), max(w[3] for w in words))
            out.append((" ".join(w[4] for w in words), box))
    return out
