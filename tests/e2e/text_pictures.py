"""Pictures with known text lines, rendered with Noto Sans CJK, and how to score a
recogniser's lines against them."""
import random

from PIL import Image, ImageDraw, ImageFont

FONT = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"
BOLD = "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc"
MING = "/usr/share/fonts/truetype/arphic/uming.ttc"  # AR PL UMing, a Ming (serif) face
SC, TC, HK = 2, 3, 4  # faces in the Noto collections: Simplified, Traditional, Hong Kong
MING_TW, MING_HK = 2, 1  # faces in the UMing collection

PHRASES_SC = ["打开设置面板", "保存当前的截图", "正在上传文件", "网络连接已断开", "请稍后重试",
              "选择要识别的区域", "录屏已暂停", "今天的会议改到下午三点", "共享屏幕给所有人"]
PHRASES_TC = ["繁體中文測試", "檔案已經儲存", "請確認網路設定"]
PHRASES_EN = ["Open the settings panel", "Upload finished", "Version 2.4.1 (build 880)",
              "Click Save to keep changes", "Meeting at 3 PM", "Error code 404"]


def font(size, face=SC, path=FONT):
    return ImageFont.truetype(path, size, index=face)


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


# ---------------------------------------------------------------------------
# The table of pictures text recognition is measured on: rendered here or captured
# from a private X server. Each maker returns (picture, truth lines in reading order).

PHRASES_MIXED = ["繁體中文測試 Version 2.4", "下載完成 100%", "已儲存 3 個檔案", "網路連線 OK",
                 "請稍後再試 (錯誤 502)", "設定已更新於 14:32", "他說沒有從這裡離開", "讓我們認真再看幾遍",
                 "為什麼並不顯示 3 個視窗"]
UI_LINES = ["文件 编辑 视图 帮助", "搜索设置", "Display resolution 1920 x 1080", "已连接到 Wi-Fi 网络",
            "Battery 87% remaining", "上次备份：2024年3月15日", "Notifications (12)", "自动更新已开启",
            "Storage used: 45.2 GB of 128 GB", "蓝牙设备已配对"]


def _draw_lines(draw, lines, x, y, size, face=SC, fill=(30, 30, 30), step=None):
    f = font(size, face)
    for text in lines:
        draw.text((x, y), text, font=f, fill=fill)
        y += step or int(size * 2.2)
    return y


def small_ui_text():
    """11–13 px interface text, the size of menus, lists and status bars."""
    picture = Image.new("RGB", (760, 520), (242, 242, 245))
    draw = ImageDraw.Draw(picture)
    y = 16
    truth = []
    for size in (11, 12, 13):
        for text in UI_LINES[:5] if size != 12 else UI_LINES[5:]:
            draw.text((20, y), text, font=font(size), fill=(34, 34, 38))
            truth.append(text)
            y += int(size * 2.2)
    return picture, truth


def photo_with_text():
    """UI text over a photograph: captions on translucent bars and text on the
    picture itself."""
    import numpy as np
    from skimage import data

    photo = Image.fromarray(np.concatenate([data.astronaut()[:, :, :3], data.coffee()[:512, :512, :3]
                                            if data.coffee().shape[0] >= 512 else
                                            np.asarray(Image.fromarray(data.coffee()).resize((512, 512)))], axis=1))
    picture = photo.resize((1280, 640)).convert("RGBA")
    overlay = Image.new("RGBA", picture.size, (0, 0, 0, 0))
    draw = ImageDraw.Draw(overlay)
    lines = [("正在播放：宇航员训练纪录片", 13), ("Now playing: Astronaut training", 12),
             ("时长 12:45 / 画质 1080p", 12), ("咖啡的十种做法", 13), ("Likes 2,431 · Comments 318", 11),
             ("点击查看更多评论", 12)]
    truth = []
    for i, (text, size) in enumerate(lines):
        x = 40 if i < 3 else 680
        y = 420 + (i % 3) * 50
        f = font(size)
        box = draw.textbbox((x, y), text, font=f)
        draw.rectangle((box[0] - 8, box[1] - 6, box[2] + 8, box[3] + 6), fill=(0, 0, 0, 140))
        draw.text((x, y), text, font=f, fill=(255, 255, 255, 255))
        truth.append(text)
    picture = Image.alpha_composite(picture, overlay).convert("RGB")
    draw = ImageDraw.Draw(picture)
    for text, xy in (("Mission 2024", (60, 60)), ("早安咖啡", (700, 60))):
        draw.text(xy, text, font=font(28), fill=(255, 255, 255))
        truth.append(text)
    return picture, truth


def two_columns(seed=1):
    """A 1920 × 1080 screen of two panels: the screenshot-like picture."""
    picture, lines = screenshot(seed=seed)
    return picture, [text for text, _ in lines]


def blurred(seed=1):
    """The two-column screen scaled down and up again by 1.5, as a scaled screen or
    a picture pasted from a chat shows it."""
    picture, truth = two_columns(seed)
    w, h = picture.size
    small = picture.resize((int(w / 1.5), int(h / 1.5)), Image.BILINEAR)
    return small.resize((w, h), Image.BILINEAR), truth


def mixed_scripts():
    """Simplified, traditional, English and digits, alone and within one line."""
    picture = Image.new("RGB", (900, 740), (255, 255, 255))
    draw = ImageDraw.Draw(picture)
    truth = []
    y = 20
    for i, text in enumerate(PHRASES_MIXED + PHRASES_TC + ["打开设置面板 Settings 3", "Order 20240315-0042"]):
        face = TC if i < len(PHRASES_MIXED) + len(PHRASES_TC) else SC
        draw.text((24, y), text, font=font(22, face), fill=(25, 25, 25))
        truth.append(text)
        y += 50
    return picture, truth


GTK_TEXTS = {
    "title": "文件同步设置 Sync Settings",
    "labels": ["服务器地址", "同步间隔（分钟）", "Last synced 2024-03-15 14:32", "已同步 1,284 个文件，共 3.6 GB"],
    "entries": ["sync.example.com:8443", "zhang.wei@example.com"],
    "checks": ["开机时自动启动", "Show notifications"],
    "buttons": ["保存", "取消", "Apply"],
}
XTERM_LINES = ["$ ls -la /var/log", "drwxr-xr-x 12 root root 4096 Mar 15 14:32 .",
               "编译完成：共 128 个文件，耗时 3.4 秒", "error: cannot open file config.json",
               "下载进度 75% (3.2 MB / 4.3 MB)", "git commit -m 修复登录问题"]


def _capture(env, path):
    import subprocess
    xwd = subprocess.run(["xwd", "-root", "-silent"], env=env, check=True, capture_output=True, timeout=30).stdout
    subprocess.run(["convert", "xwd:-", f"png:{path}"], input=xwd, check=True, timeout=30)
    return Image.open(path).convert("RGB")


def captured_desktop(env, client, workdir):
    """A GTK window and two xterms (light on dark and dark on light) on the X server of
    `env`, captured from the screen. `client`: path of tests/clients/gtk_text_window.py."""
    import json
    import os
    import subprocess
    import time
    started = []
    try:
        gtk = subprocess.Popen(["/usr/bin/python3", client, "20", "20", json.dumps(GTK_TEXTS)], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        started.append(gtk)
        texts_file = os.path.join(workdir, "terminal.txt")
        with open(texts_file, "w", encoding="utf-8") as f:
            f.write("\n".join(XTERM_LINES) + "\n")
        for i, (bg, fg) in enumerate((("black", "gray90"), ("white", "black"))):
            marker = os.path.join(workdir, f"xterm{i}.ready")
            started.append(subprocess.Popen(
                ["xterm", "-geometry", f"70x8+{560 + i * 0}+{20 + i * 260}", "-fa", "DejaVu Sans Mono",
                 "-fd", "Noto Sans Mono CJK SC", "-fs", "11", "-bg", bg, "-fg", fg, "+sb", "-e", "sh", "-c",
                 f"cat '{texts_file}'; touch '{marker}'; sleep 600"], env=env,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        if not gtk.stdout.readline().startswith("ready"):
            raise RuntimeError("the GTK window did not show")
        deadline = time.monotonic() + 30
        while not all(os.path.exists(os.path.join(workdir, f"xterm{i}.ready")) for i in range(2)):
            if time.monotonic() > deadline:
                raise RuntimeError("xterm did not start")
            time.sleep(0.1)
        time.sleep(0.5)
        picture = _capture(env, os.path.join(workdir, "desktop.png"))
    finally:
        for p in started:
            p.terminate()
            p.wait()
    truth = ([GTK_TEXTS["title"]] + GTK_TEXTS["labels"] + GTK_TEXTS["entries"] + GTK_TEXTS["checks"] +
             GTK_TEXTS["buttons"] + XTERM_LINES * 2)
    return picture, truth


# Traditional Chinese as Taiwan and Hong Kong pages set it: bold headings, body text
# in sans and Ming faces, and lines holding both scripts.
HEADINGS_TC = [("公共運輸月票優惠明年擴大實施", 28, TC), ("港鐵新綫通車首日客量創新高", 30, HK),
               ("颱風過境 學校停課一天", 32, TC)]
BODY_TC = ["交通部表示，民眾可在車站購買月票。", "香港天文台預測明天天氣炎熱，", "市區道路將於下週開始進行維修工程。",
           "當局呼籲市民提前出發，以免遲到。", "議員認為這項政策對本區居民有利，", "經濟學家預料今年出口會繼續增長。",
           "颱風來襲期間請勿前往海邊。", "圖書館延長開放時間至晚上十點。"]
MIXED_LINES = ["简体中文、繁體中文", "下载软件 下載軟體", "这是简体字，這是繁體字", "设置 Settings 設定",
               "简体：网络连接 繁體：網路連線", "发送邮件 傳送郵件"]


def traditional_headings():
    """Bold 28–32 px traditional headings, each over two lines of 15 px body text."""
    picture = Image.new("RGB", (900, 470), (255, 255, 255))
    draw = ImageDraw.Draw(picture)
    truth = []
    y = 24
    for i, (heading, size, face) in enumerate(HEADINGS_TC):
        draw.text((32, y), heading, font=font(size, face, BOLD), fill=(20, 20, 24))
        truth.append(heading)
        y += int(size * 1.9)
        for text in BODY_TC[2 * i:2 * i + 2]:
            draw.text((32, y), text, font=font(15, face), fill=(60, 60, 64))
            truth.append(text)
            y += 30
        y += 24
    return picture, truth


def traditional_body():
    """12–16 px traditional body text in the sans and the Ming faces of Taiwan and
    Hong Kong."""
    picture = Image.new("RGB", (760, 560), (250, 250, 247))
    draw = ImageDraw.Draw(picture)
    truth = []
    y = 16
    faces = [(FONT, TC), (FONT, HK), (MING, MING_TW), (MING, MING_HK)]
    for k, size in enumerate((12, 13, 14, 16)):
        path, face = faces[k]
        for text in BODY_TC[2 * k:2 * k + 4] if k < 3 else BODY_TC[-4:]:
            draw.text((20, y), text, font=font(size, face, path), fill=(28, 28, 30))
            truth.append(text)
            y += int(size * 2.2)
        y += 8
    return picture, truth


def mixed_script_lines():
    """Lines holding both simplified and traditional words, with one line of each
    script alone."""
    picture = Image.new("RGB", (760, 430), (255, 255, 255))
    draw = ImageDraw.Draw(picture)
    truth = []
    lines = MIXED_LINES + ["打开设置面板", "繁體中文測試"]
    for i, text in enumerate(lines):
        draw.text((24, 20 + i * 50), text, font=font(22, SC), fill=(25, 25, 25))
        truth.append(text)
    return picture, truth


def shadowed_photo(blur=False):
    """16–24 px white text with a dark shadow straight on a photograph (no bar), one
    line of it traditional: captions and overlays of players and galleries."""
    import numpy as np
    from skimage import data
    from PIL import ImageFilter

    left = Image.fromarray(data.chelsea()).resize((640, 480))
    right = Image.fromarray(data.rocket()).resize((640, 480)) if hasattr(data, "rocket") else \
        Image.fromarray(data.coffee()).resize((640, 480))
    photo = Image.new("RGB", (1280, 480))
    photo.paste(left, (0, 0))
    photo.paste(right, (640, 0))
    shadow = Image.new("L", photo.size, 0)
    text_layer = Image.new("L", photo.size, 0)
    sd, td = ImageDraw.Draw(shadow), ImageDraw.Draw(text_layer)
    lines = [("我的猫咪 Chelsea", 24, SC, (40, 40)), ("相簿：寵物 · 共 128 張照片", 16, TC, (40, 90)),
             ("拍摄于 2023年5月 · 北京", 16, SC, (40, 380)), ("点赞 1,204 · 评论 86", 16, SC, (40, 420)),
             ("收藏到我的相册", 18, SC, (330, 300)), ("發射倒數計時開始", 22, TC, (700, 40)),
             ("火箭發射直播 Live", 20, TC, (700, 90)), ("倒计时 00:15:32", 18, SC, (1010, 260)),
             ("Launch window opens 06:30", 18, SC, (700, 380)), ("直播回放已保存", 20, SC, (700, 420))]
    truth = []
    for text, size, face, (x, y) in lines:
        f = font(size, face)
        sd.text((x + 2, y + 2), text, font=f, fill=255)
        td.text((x, y), text, font=f, fill=255)
        truth.append(text)
    shadow = shadow.filter(ImageFilter.GaussianBlur(2))
    pixels = np.asarray(photo).astype(np.float32)
    a = (np.asarray(shadow).astype(np.float32) / 255 * 0.85)[..., None]
    pixels = pixels * (1 - a)
    t = (np.asarray(text_layer).astype(np.float32) / 255)[..., None]
    pixels = pixels * (1 - t) + 255 * t
    picture = Image.fromarray(pixels.clip(0, 255).astype(np.uint8))
    if blur:
        w, h = picture.size
        picture = picture.resize((int(w / 1.5), int(h / 1.5)), Image.BILINEAR).resize((w, h), Image.BILINEAR)
    return picture, truth


RENDERED = {"small": small_ui_text, "photo": photo_with_text, "columns": two_columns,
            "blurred": blurred, "mixed": mixed_scripts, "headings": traditional_headings,
            "body": traditional_body, "bothscripts": mixed_script_lines, "shadowed": shadowed_photo,
            "shadowblur": lambda: shadowed_photo(blur=True)}


def _traditional_forms():
    """The traditional characters whose simplified form differs, from the table the
    recogniser uses (main/Platform/Linux/TextRecognition/TraditionalForms.inc)."""
    import os
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    path = os.path.join(root, "main", "Platform", "Linux", "TextRecognition", "TraditionalForms.inc")
    with open(path, encoding="utf-8") as f:
        pairs = "".join(line[3:-1] for line in f.read().splitlines() if line.startswith('u8"'))
    return set(pairs[0::2])


TRADITIONAL_FORMS = _traditional_forms()


def is_traditional(text):
    """A line of traditional Chinese: it holds a character whose simplified form differs."""
    return any(c in TRADITIONAL_FORMS for c in text)


def score_text(truth, recognised):
    """Scores recognised lines against the truth without positions.

    Each truth line is paired with the recognised line closest to it (greedily, best
    pairs first, only pairs with fewer errors than half the truth line); unpaired
    truth lines are missed (all their characters count as errors) and unpaired
    recognised lines are junk (all their characters count as errors too). A line
    spanning two truth lines pairs with one and leaves the other missed.
    Returns {"errors", "characters", "missed", "junk", "pairs": [(truth, got, errors)],
    "matches": [(truth index, recognised index)]}."""
    t = [normalise(x) for x in truth]
    r = [normalise(x) for x in recognised]
    candidates = []
    for i, a in enumerate(t):
        for j, b in enumerate(r):
            if abs(len(a) - len(b)) >= len(a) / 2 + 1:
                continue
            d = edit_distance(a, b)
            if d < len(a) / 2:
                candidates.append((d / max(1, len(a)), d, i, j))
    candidates.sort()
    used_t, used_r, pairs, matches = set(), set(), [], []
    errors = 0
    for _, d, i, j in candidates:
        if i in used_t or j in used_r:
            continue
        used_t.add(i)
        used_r.add(j)
        pairs.append((truth[i], recognised[j], d))
        matches.append((i, j))
        errors += d
    missed = [truth[i] for i in range(len(t)) if i not in used_t]
    junk = [recognised[j] for j in range(len(r)) if j not in used_r and r[j]]
    errors += sum(len(normalise(x)) for x in missed) + sum(len(normalise(x)) for x in junk)
    return {"errors": errors, "characters": sum(len(x) for x in t), "missed": missed, "junk": junk,
            "pairs": pairs, "matches": matches}
