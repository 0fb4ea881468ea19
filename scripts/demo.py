"""The demo's steps. Each step runs the real binary and prints its event lines."""
import contextlib
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))
import servers  # noqa: E402

TOOL = os.path.join(ROOT, "build", "clipvane-capture")
OUT = os.path.join(ROOT, "build", "demo")


def run(title, args, env, stdin=None):
    print(f"\n$ clipvane-capture {' '.join(args)}    # {title}", flush=True)
    proc = subprocess.run([TOOL, *args], env=env, input=stdin, capture_output=True)
    sys.stdout.write(proc.stdout.decode())
    print(f"(exit status {proc.returncode})", flush=True)
    return proc


def steps(env):
    """Every demo step, in order; later work adds its own."""
    run("is screen capture allowed?", ["check-screen-permission"], env)
    run("which microphones are there?", ["microphones"], env)
    screenshot_steps(env)
    cutout_and_portrait_steps(env)
    scroll_steps(env)
    record_steps(env)
    record_with_sound_steps(env)
    text_and_enlarging_steps(env)


def screenshot_steps(env):
    """Two windows of the tests' own client, one of them the "host" (process 4242):
    a screenshot of the first display leaves the host's window out and lists the other."""
    import json
    testwin = os.path.join(ROOT, "build", "tests", "testwin")
    windows = []
    try:
        for args in (["--geometry", "480x320+120+120", "--color", "2e7d32", "--pid", "4243",
                      "--title", "demo window"],
                     ["--geometry", "360x240+360+260", "--color", "c62828", "--pid", "4242",
                      "--title", "host window (left out)"]):
            proc = subprocess.Popen([testwin, *args], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            proc.stdout.readline()  # "ready 0x…"
            windows.append(proc)
        shown = run("which displays are there?", ["displays"], env)
        try:
            first = json.loads(shown.stdout.decode().splitlines()[0])["displays"][0]["id"]
        except (ValueError, IndexError, KeyError):
            return
        out = os.path.join(OUT, "screenshot.png")
        run("screenshot of the first display without the host's window",
            ["screenshot", "--display", str(first), "--exclude-pid", "4242", "--output", out], env)
        print(f"(picture written to {out})")
    finally:
        for proc in windows:
            proc.terminate()
            proc.wait()


def cutout_and_portrait_steps(env):
    """Cuts the subjects out of a picture drawn here; checks a real photograph for a face."""
    from PIL import Image, ImageDraw
    picture = os.path.join(OUT, "subjects.png")
    im = Image.new("RGB", (800, 500), (238, 238, 242))
    d = ImageDraw.Draw(im)
    d.ellipse((80, 120, 330, 370), fill=(210, 60, 50))
    d.rectangle((450, 90, 700, 300), fill=(40, 100, 200))
    im.save(picture)
    run("cut the subjects out of a picture (background becomes transparent)",
        ["cutout", "--input", picture, "--output", os.path.join(OUT, "subjects-cutout.png")], env)
    photo = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png"
    run("is there a clear frontal face to restore?", ["portrait-check", "--input", photo], env)
    run("and in a picture without one?", ["portrait-check", "--input", picture], env)


def record_steps(env):
    """Records three seconds of a scrolling window and shows the movie's properties."""
    import json
    import threading
    import time
    monitors = subprocess.run(["xrandr", "--listmonitors"], env=env, capture_output=True, text=True).stdout
    name = monitors.splitlines()[1].split()[-1]
    display = int(subprocess.run(["xlsatoms", "-name", name], env=env, capture_output=True,
                                 text=True).stdout.split()[0])
    win = subprocess.Popen([os.path.join(ROOT, "build", "tests", "scrollwin"), "--geometry", "400x400+40+40"],
                           env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    win.stdout.readline()
    done = threading.Event()

    def scroll():
        while not done.is_set():
            win.stdin.write(b"scroll 4\n")
            win.stdin.flush()
            win.stdout.readline()
            time.sleep(0.03)

    threading.Thread(target=scroll, daemon=True).start()
    movie = os.path.join(OUT, f"recording-{int(time.time())}.mp4")
    config = os.path.join(OUT, "recording.json")
    with open(config, "w") as f:
        json.dump({"displayId": display, "region": {"x": 0, "y": 0, "width": 960, "height": 540},
                   "outputWidth": 960, "outputHeight": 540, "outputPath": movie, "microphone": "none",
                   "excludePid": os.getpid(), "fps": 30}, f)
    args = ["record", "--config", config]
    print(f"\n$ clipvane-capture {' '.join(args)}    # record 3 s of a scrolling window, then stop", flush=True)
    proc = subprocess.Popen([TOOL, *args], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    for line in proc.stdout:
        sys.stdout.write(line.decode())
        sys.stdout.flush()
        if json.loads(line)["type"] == "started":
            time.sleep(3)
            proc.stdin.write(b'{"command":"stop"}\n')
            proc.stdin.flush()
    print(f"(exit status {proc.wait()})", flush=True)
    done.set()
    win.kill()
    if os.path.exists(movie):
        print(f"\n$ ffprobe {movie}")
        sys.stdout.write(subprocess.run(
            ["ffprobe", "-v", "error", "-count_frames", "-show_entries",
             "stream=codec_name,profile,width,height,r_frame_rate,nb_read_frames,color_primaries,color_transfer,"
             "color_space:format=duration,size", "-of", "default=noprint_wrappers=1", movie],
            capture_output=True, text=True).stdout)


def scroll_steps(env):
    """A scroll capture of a window that scrolls: three samples, each after a scroll."""
    import json
    import shutil
    import time
    window = subprocess.Popen([os.path.join(ROOT, "build", "tests", "scrollwin"), "--geometry", "400x300+200+150"],
                              env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        window.stdout.readline()  # "ready 0x…"
        displays = subprocess.run([TOOL, "displays"], env=env, capture_output=True, text=True).stdout
        display = json.loads(displays.splitlines()[0])["displays"][0]["id"]
        output = os.path.join(OUT, "scroll.png")
        args = ["scroll", "--display", str(display), "--exclude-pid", str(os.getpid()), "--x", "200", "--y", "150",
                "--width", "400", "--height", "300", "--pixels-wide", "400", "--pixels-high", "300",
                "--output", output]
        print(f"\n$ clipvane-capture {' '.join(args)}    # scroll capture of a scrolling window, three samples",
              flush=True)
        capture = subprocess.Popen([TOOL, *args], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        print(capture.stdout.readline(), end="", flush=True)  # {"type":"ready"}
        for n in range(1, 4):
            window.stdin.write("scroll 90\n")
            window.stdin.flush()
            window.stdout.readline()
            time.sleep(0.5)
            print("> sample", flush=True)
            capture.stdin.write("sample\n")
            capture.stdin.flush()
            print(capture.stdout.readline(), end="", flush=True)
            shutil.copyfile(output, os.path.join(OUT, f"scroll-{n}.png"))
        print("> stop", flush=True)
        capture.stdin.write("stop\n")
        capture.stdin.flush()
        print(capture.stdout.read(), end="")
        print(f"(exit status {capture.wait()}; the samples are build/demo/scroll-1.png to scroll-3.png)", flush=True)
    finally:
        window.kill()
        window.wait()


def record_with_sound_steps(env):
    """Records four seconds with a microphone that is unplugged for one of them (only on
    the private sound server: the demo never touches a user's own)."""
    import json
    import time
    if not env.get("PULSE_RUNTIME_PATH", "").startswith("/tmp/clipvane-pulse-"):
        return
    pulse = {k: env[k] for k in ("PULSE_SERVER", "PULSE_RUNTIME_PATH")}
    mic = servers.PacedSineMicrophone(pulse, "demo_paced_mic", frequency=440)
    mic.load()
    monitors = subprocess.run(["xrandr", "--listmonitors"], env=env, capture_output=True, text=True).stdout
    name = monitors.splitlines()[1].split()[-1]
    display = int(subprocess.run(["xlsatoms", "-name", name], env=env, capture_output=True,
                                 text=True).stdout.split()[0])
    movie = os.path.join(OUT, f"recording-sound-{int(time.time())}.mp4")
    config = os.path.join(OUT, "recording-sound.json")
    with open(config, "w") as f:
        json.dump({"displayId": display, "region": {"x": 0, "y": 0, "width": 640, "height": 360},
                   "outputWidth": 640, "outputHeight": 360, "outputPath": movie, "microphone": "demo_paced_mic",
                   "excludePid": os.getpid(), "fps": 30}, f)
    args = ["record", "--config", config]
    print(f"\n$ clipvane-capture {' '.join(args)}    # 4 s with a 440 Hz microphone, unplugged from 2 s to 3 s",
          flush=True)
    proc = subprocess.Popen([TOOL, *args], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    for line in proc.stdout:
        sys.stdout.write(line.decode())
        sys.stdout.flush()
        if json.loads(line)["type"] == "started":
            time.sleep(2)
            mic.unload()
            time.sleep(1)
            mic.load()
            time.sleep(1)
            proc.stdin.write(b'{"command":"stop"}\n')
            proc.stdin.flush()
    print(f"(exit status {proc.wait()})", flush=True)
    mic.unload()
    if os.path.exists(movie):
        print(f"\n$ ffprobe {movie}    # the sound track")
        sys.stdout.write(subprocess.run(
            ["ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
             "stream=codec_name,sample_rate,channels,duration", "-of", "default=noprint_wrappers=1", movie],
            capture_output=True, text=True).stdout)


def text_and_enlarging_steps(env):
    """Reads the text of a picture rendered here; enlarges a picture with a generated model."""
    sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
    import onnx_models
    import text_pictures
    picture, _ = text_pictures.render(
        ["第 1 行：打开设置面板", "Upload finished at 3 PM", "今天的会议改到下午三点"],
        size=(640, 180), font_size=30)
    text = os.path.join(OUT, "text.png")
    picture.save(text)
    run("read the text lines of a picture", ["recognize-text", "--input", text], env)

    model = onnx_models.smooth(os.path.join(OUT, "enlarge.onnx"))
    run("enlarge it ×2 with a model (compiled into a cache on first use)",
        ["super-resolution", "--input", text, "--output", os.path.join(OUT, "text-x2.png"),
         "--model", model, "--compiled", model + "c"], env)
    run("again: the compiled model is loaded from the cache",
        ["super-resolution", "--input", text, "--output", os.path.join(OUT, "text-x2.png"),
         "--model", model, "--compiled", model + "c"], env)


def main():
    os.makedirs(OUT, exist_ok=True)
    with contextlib.ExitStack() as stack:
        env = dict(os.environ)
        if not env.get("DISPLAY"):
            env["DISPLAY"] = stack.enter_context(servers.xvfb())
            print(f"(no X display: using a private Xvfb on {env['DISPLAY']})")
        if not env.get("PULSE_SERVER"):
            pulse = stack.enter_context(servers.pulseaudio())
            env.update(pulse)
            servers.pactl(pulse, "load-module", "module-sine-source", "source_name=demo_mic",
                          "source_properties=device.description=DemoMic")
            print("(using a private PulseAudio with a 440 Hz test microphone)")
        steps(env)


if __name__ == "__main__":
    main()
