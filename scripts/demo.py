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
    cutout_and_portrait_steps(env)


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
