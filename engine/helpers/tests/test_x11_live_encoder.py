"""The live X11 encoder helper: its command line and command lines checked, and the program as
the agent runs it on a private Xvfb, its FLV read back by ffprobe."""
import os
import shutil
import subprocess
import time

import pytest

from helper_fixtures import helper_command

HELPER = "engine/helpers/x11_live_encoder.py"

try:
    import gi
    gi.require_version("Gst", "1.0")
    gi.require_version("GstVideo", "1.0")
    from gi.repository import Gst  # noqa: F401
    HAVE_GST = True
except (ImportError, ValueError):
    HAVE_GST = False

if HAVE_GST:
    import x11_live_encoder as live

needs_gst = pytest.mark.skipif(not HAVE_GST, reason="no GStreamer for Python")

GOOD = [":7", "0", "0", "640", "480", "320", "240", "30", "2000", "125", "30"]


@needs_gst
def test_command_line_and_commands_are_checked():
    s = live.parse_args(GOOD)
    assert (s["display"], s["width"], s["out_width"], s["fps"], s["kbps"]) == (":7", 640, 320, 30, 2000)
    bad = [
        GOOD[:-1],  # one short
        GOOD + ["1"],  # one too many
        [""] + GOOD[1:],
        [":7 -x"] + GOOD[1:],  # no space, no control character in the display's name
        [":7\n"] + GOOD[1:],
        GOOD[:3] + ["-640"] + GOOD[4:],
        GOOD[:3] + ["6e2"] + GOOD[4:],
        GOOD[:3] + ["\u0666\u0664\u0660"] + GOOD[4:],  # digits, but not ASCII ones
        GOOD[:3] + ["99999999"] + GOOD[4:],  # past any real size
        GOOD[:3] + ["1"] + GOOD[4:],
        GOOD[:7] + ["0"] + GOOD[8:],  # no frame rate
        GOOD[:7] + ["241"] + GOOD[8:],
        GOOD[:8] + ["0"] + GOOD[9:],  # no bit rate
    ]
    for argv in bad:
        with pytest.raises(ValueError):
            live.parse_args(argv)
    commands = {
        "key\n": ("key",),
        " key ": ("key",),
        "rate 700 30\n": ("rate", 700, 30),
        "rate 700 0": ("rate", 700, 0),
        "rate 0 30": None,
        "rate -1 30": None,
        "rate 1e3 30": None,
        "rate 99999999 30": None,
        "rate 700": None,
        "key now": None,
        "": None,
        "\x00key": None,
    }
    for line, want in commands.items():
        assert live.parse_command(line) == want, line


@pytest.fixture
def display(tmp_path):
    if not shutil.which("Xvfb"):
        pytest.skip("Xvfb missing")
    r, w = os.pipe()
    x = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "640x480x24", "-nolisten", "tcp"],
                         pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        number = f.readline().strip()
    if not number:
        x.kill()
        pytest.skip("Xvfb did not start")
    yield ":" + number
    x.terminate()
    x.wait(10)


def frames_of(path):
    """(key flag) of each video frame ffprobe reads from `path`."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "frame=key_frame", "-of", "csv=p=0", str(path)],
                         capture_output=True, text=True, timeout=60).stdout
    # A line per frame, "1" or "0" (ffprobe adds a comma and an empty line after some).
    return [line.strip(",") == "1" for line in out.split()]


@needs_gst
def test_streams_flv_takes_key_requests_and_ends_with_its_input(display, tmp_path):
    if not shutil.which("ffprobe"):
        pytest.skip("ffprobe missing")
    out = tmp_path / "out.flv"
    # 30 fps with a key picture every 300: any key picture but the first was asked for.
    argv = [display, "0", "0", "640", "480", "320", "240", "30", "1000", "125", "300"]
    with open(out, "wb") as sink:
        p = subprocess.Popen(helper_command(HELPER, args=argv), stdin=subprocess.PIPE, stdout=sink,
                             stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 20
            while out.stat().st_size < 2000 and time.monotonic() < deadline:
                time.sleep(0.05)
            for line in (b"key\n", b"rate 500 30\n", b"nonsense\n", b"rate x y\n", b"k" * 100_000 + b"ey\n"):
                p.stdin.write(line)
                p.stdin.flush()
                time.sleep(0.4)
            p.stdin.close()
            assert p.wait(10) == 0, p.stderr.read().decode(errors="replace")
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
    keys = frames_of(out)
    assert len(keys) >= 20 and keys[0], keys
    assert sum(keys[1:]) == 1, keys
    size = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream=width,height", "-of", "csv=p=0", str(out)],
                          capture_output=True, text=True, timeout=60).stdout.strip()
    assert size == "320,240"


@needs_gst
def test_bad_command_line_or_display_fails_with_its_reason(tmp_path):
    p = subprocess.run(helper_command(HELPER, args=GOOD[:-1]), capture_output=True, timeout=30)
    assert p.returncode == 2 and b"expected DISPLAY" in p.stderr
    # A display that is not there: the pipeline's error, not a hang.
    p = subprocess.run(helper_command(HELPER, args=[":987"] + GOOD[1:]), capture_output=True,
                       timeout=30, stdin=subprocess.PIPE)
    assert p.returncode == 1 and p.stderr.startswith(b"live encoder: "), p.stderr
