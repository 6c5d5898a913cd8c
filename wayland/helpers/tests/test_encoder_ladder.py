"""The stream helpers' encoder ladder: which rungs each helper walks on which machine, their
exact command lines, how the walk goes (lines, exit statuses, signals), and one real x264enc
rung on a PipeWire node."""
import json
import os
import signal
import socket
import subprocess
import tempfile
import time

import pytest

import encoder_ladder as el
from helper_fixtures import FAKES, helper_command
from services import SYSTEM_PYTHON, have, have_gstreamer_for_python, wait_for
import procs

FAKE_TOOL = os.path.join(FAKES, "fake_tool.py")
DRIVER = "wayland/helpers/tests/ladder_driver.py"

NV, R128, R129 = "/dev/nvidia0", "/dev/dri/renderD128", "/dev/dri/renderD129"
NVLIB = "/usr/lib/x86_64-linux-gnu/libnvidia-encode.so.1"
SOFT = {"x264enc", "openh264enc"}
ALL = set(el.GST_RUNGS)


def settings(**kw):
    base = dict(node=42, width=1280, height=720, fps=60, kbps=8000, gst_launch="/usr/bin/gst-launch-1.0",
                gst_inspect="/usr/bin/gst-inspect-1.0", ffmpeg="/usr/bin/ffmpeg")
    base.update(kw)
    return el.Settings(**base)


def probes(elements=(), paths=(), asked=None):
    def element_exists(name):
        if asked is not None:
            asked.append(name)
        return name in elements
    return el.Probes(element_exists=element_exists, path_exists=set(paths).__contains__)


def labels(rungs):
    return [r.label for r in rungs]


# (case, elements, paths, ffmpeg, 4:4:4, portal ladder, GNOME ladder)
LADDERS = [
    ("software only", SOFT, (), True, False,
     ["x264enc", "openh264enc", "libx264", "libopenh264"],
     ["x264enc", "openh264enc", "libx264", "libopenh264"]),
    ("no ffmpeg: GStreamer only, 4:4:4 ignored", SOFT, (NV, R128), False, True,
     ["x264enc", "openh264enc"], ["x264enc", "openh264enc"]),
    ("4:4:4 without NVIDIA starts with libx264 4:4:4", SOFT, (), True, True,
     ["libx264 4:4:4", "x264enc", "openh264enc", "libx264", "libopenh264"],
     ["libx264 4:4:4", "x264enc", "openh264enc", "libx264", "libopenh264"]),
    ("NVIDIA device and elements", ALL, (NV,), True, True,
     ["h264_nvenc 4:4:4", "libx264 4:4:4", "nvh264enc", "h264_nvenc", "x264enc", "openh264enc",
      "libx264", "libopenh264"],
     ["h264_nvenc 4:4:4", "libx264 4:4:4", "nvh264enc", "h264_nvenc", "x264enc", "openh264enc",
      "libx264", "libopenh264"]),
    ("NVENC library without the device: ffmpeg NVENC only", ALL, (NVLIB,), True, False,
     ["h264_nvenc", "x264enc", "openh264enc", "libx264", "libopenh264"],
     ["h264_nvenc", "x264enc", "openh264enc", "libx264", "libopenh264"]),
    ("render node with vah264enc: the portal takes it, GNOME falls through", {"vah264enc", "x264enc"},
     (R128,), True, False,
     ["vah264enc", "x264enc", "h264_vaapi /dev/dri/renderD128", "libx264", "libopenh264"],
     ["x264enc", "h264_vaapi /dev/dri/renderD128", "libx264", "libopenh264"]),
    ("both VA elements, both render nodes", ALL - {"nvh264enc"}, (R128, R129), True, False,
     ["vah264enc", "vaapih264enc", "x264enc", "openh264enc", "h264_vaapi /dev/dri/renderD128",
      "h264_vaapi /dev/dri/renderD129", "libx264", "libopenh264"],
     ["x264enc", "openh264enc", "h264_vaapi /dev/dri/renderD128",
      "h264_vaapi /dev/dri/renderD129", "libx264", "libopenh264"]),
    ("hardware elements without their devices do not count", ALL, (R129,), True, False,
     ["x264enc", "openh264enc", "h264_vaapi /dev/dri/renderD129", "libx264", "libopenh264"],
     ["x264enc", "openh264enc", "h264_vaapi /dev/dri/renderD129", "libx264", "libopenh264"]),
    ("nothing at all", set(), (), False, True, [], []),
]


@pytest.mark.parametrize("case,elements,paths,ffmpeg,c444,portal,gnome", LADDERS,
                         ids=[c[0] for c in LADDERS])
def test_ladder_order_per_helper(case, elements, paths, ffmpeg, c444, portal, gnome):
    s = settings(ffmpeg="/usr/bin/ffmpeg" if ffmpeg else "", chroma444=c444)
    p = probes(elements, paths)
    assert labels(el.ladder(el.PORTAL, s, p)) == portal
    assert labels(el.ladder(el.GNOME, s, p)) == gnome


def test_rungs_carry_their_source_formats():
    s = settings(chroma444=True)
    rungs = el.portal_ladder(s, probes(ALL, (NV, R128)))
    formats = {r.label: (r.source_format, r.pix_fmt) for r in rungs}
    assert formats["h264_nvenc 4:4:4"] == ("Y444", "yuv444p")
    assert formats["libx264 4:4:4"] == ("Y444", "yuv444p")
    assert formats["h264_nvenc"] == ("NV12", "nv12")
    assert formats["h264_vaapi /dev/dri/renderD128"] == ("NV12", "nv12")
    assert formats["libx264"] == ("I420", "yuv420p")
    assert {formats[n][0] for n in ("nvh264enc", "vah264enc", "vaapih264enc")} == {"NV12"}
    assert {formats[n][0] for n in ("x264enc", "openh264enc")} == {"I420"}


def test_portal_settles_every_element_first_gnome_asks_as_it_goes():
    asked = []
    p = probes(ALL, (NV, R128), asked)
    el.ladder(el.PORTAL, settings(), p)
    assert sorted(asked) == sorted(ALL)  # before any rung was taken

    asked.clear()
    walk = el.ladder(el.GNOME, settings(), p)
    assert asked == []
    assert next(walk).label == "nvh264enc"
    assert asked == ["nvh264enc"]
    assert [r.label for r in walk][:2] == ["h264_nvenc", "x264enc"]
    assert "vah264enc" not in asked and "vaapih264enc" not in asked


def test_elements_do_not_exist_without_gst_inspect():
    assert not el.Probes("").element_exists("x264enc")
    assert not el.Probes("/nonexistent/gst-inspect-1.0").element_exists("x264enc")


@pytest.mark.skipif(not have("gst-inspect-1.0"), reason="gst-inspect-1.0 missing")
def test_element_existence_asks_gst_inspect():
    p = el.Probes("/usr/bin/gst-inspect-1.0")
    assert p.element_exists("fakesink")
    assert not p.element_exists("qrcnosuchelement")


@pytest.mark.parametrize("kbps,bufsize", [(8000, 2000), (4000, 1500), (6000, 1500), (6004, 1501),
                                          (80000, 20000), (2000, 1500)])
def test_bufsize_is_a_quarter_of_the_bitrate_but_at_least_1500(kbps, bufsize):
    assert el.bufsize_kbps(kbps) == bufsize
    args = el.ffmpeg_args(settings(kbps=kbps), el.FFMPEG_X264)
    assert args[args.index("-bufsize") + 1] == f"{bufsize}k"
    assert args[args.index("-b:v") + 1] == args[args.index("-maxrate") + 1] == f"{kbps}k"


@pytest.mark.parametrize("fps,gop", [(24, 30), (15, 30), (30, 30), (31, 31), (90, 90), (120, 120)])
def test_gop_is_the_frame_rate_but_at_least_30(fps, gop):
    s = settings(fps=fps)
    assert s.gop == gop
    assert f"key-int-max={gop}" in el.gst_rung_pipeline(el.PORTAL, s, "x264enc")
    assert f"gop-size={gop}" in el.gst_rung_pipeline(el.PORTAL, s, "openh264enc")
    args = el.ffmpeg_args(s, el.FFMPEG_X264)
    assert args[args.index("-g") + 1] == str(gop)
    assert args[args.index("-r") + 1] == str(fps)


def test_openh264enc_takes_bits_per_second():
    assert "bitrate=8000000" in el.gst_rung_pipeline(el.GNOME, settings(kbps=8000), "openh264enc")


SINK = ("! h264parse config-interval=1 ! video/x-h264,stream-format=byte-stream,alignment=au "
        "! fdsink fd=1")

# (helper, stream size, rung, exact pipeline)
PIPELINES = [
    (el.PORTAL, (1280, 720), "x264enc",
     "pipewiresrc fd=7 path=42 do-timestamp=true keepalive-time=33 ! queue max-size-buffers=2 "
     "leaky=downstream ! videoconvert n-threads=4 ! video/x-raw,format=I420,width=1280,height=720 "
     "! x264enc tune=zerolatency speed-preset=ultrafast bitrate=8000 key-int-max=60 bframes=0 "
     "aud=true threads=4 " + SINK),
    (el.PORTAL, (2560, 1440), "nvh264enc",
     "pipewiresrc fd=7 path=42 do-timestamp=true keepalive-time=33 ! queue max-size-buffers=2 "
     "leaky=downstream ! videoconvert n-threads=4 ! videoscale ! "
     "video/x-raw,format=NV12,width=1280,height=720 ! nvh264enc bitrate=8000 "
     "preset=low-latency-hp gop-size=60 zerolatency=true " + SINK),
    (el.PORTAL, (1280, 720), "vah264enc",
     "pipewiresrc fd=7 path=42 do-timestamp=true keepalive-time=33 ! queue max-size-buffers=2 "
     "leaky=downstream ! videoconvert n-threads=4 ! video/x-raw,format=NV12,width=1280,height=720 "
     "! vah264enc bitrate=8000 key-int-max=60 b-frames=0 " + SINK),
    (el.PORTAL, (1280, 720), "vaapih264enc",
     "pipewiresrc fd=7 path=42 do-timestamp=true keepalive-time=33 ! queue max-size-buffers=2 "
     "leaky=downstream ! videoconvert n-threads=4 ! video/x-raw,format=NV12,width=1280,height=720 "
     "! vaapih264enc bitrate=8000 keyframe-period=60 rate-control=cbr " + SINK),
    # The GNOME helper has no descriptor and never scales, whatever size it is told.
    (el.GNOME, (2560, 1440), "openh264enc",
     "pipewiresrc path=42 do-timestamp=true keepalive-time=33 ! queue max-size-buffers=2 "
     "leaky=downstream ! videoconvert n-threads=4 ! video/x-raw,format=I420,width=1280,height=720 "
     "! openh264enc bitrate=8000000 complexity=low usage-type=screen gop-size=60 multi-thread=4 "
     + SINK),
]


@pytest.mark.parametrize("helper,stream,rung,pipeline", PIPELINES)
def test_gstreamer_rung_pipelines(helper, stream, rung, pipeline):
    s = settings(fd=7 if helper == el.PORTAL else None, stream_size=stream)
    assert " ".join(el.gst_rung_pipeline(helper, s, rung)) == pipeline
    assert el.gst_rung_command(helper, s, rung) == ["/usr/bin/gst-launch-1.0", "-q"] + pipeline.split(" ")


def test_raw_source_for_ffmpeg_rungs():
    s = settings(fd=9, stream_size=(1920, 1080))
    assert " ".join(el.raw_source_command(el.PORTAL, s, "Y444")) == (
        "/usr/bin/gst-launch-1.0 -q pipewiresrc fd=9 path=42 do-timestamp=true keepalive-time=33 "
        "! queue max-size-buffers=2 leaky=downstream ! videoconvert n-threads=4 ! videoscale ! "
        "video/x-raw,format=Y444,width=1280,height=720 ! fdsink fd=1 sync=false")


HEAD = ("-hide_banner -loglevel warning -fflags nobuffer -flags low_delay -probesize 32 "
        "-analyzeduration 0")
NVENC = ("-preset p1 -tune ull -zerolatency 1 -delay 0 -rc cbr -spatial_aq 0 -temporal_aq 0 "
         "-no-scenecut 1 -forced-idr 1 -aud 1")
RATE = "-b:v 8000k -maxrate 8000k -bufsize 2000k -g 60 -bf 0"
TAIL = "-flush_packets 1 -f h264 pipe:1"
INPUT = "-s 1280x720 -r 60 -i pipe:0"

FFMPEG_LINES = [
    (el.FFMPEG_NVENC_444,
     f"{HEAD} -f rawvideo -pix_fmt yuv444p {INPUT} -c:v h264_nvenc {RATE} -profile:v high444p "
     f"{NVENC} {TAIL}"),
    (el.FFMPEG_X264_444,
     f"{HEAD} -f rawvideo -pix_fmt yuv444p {INPUT} -c:v libx264 {RATE} -profile:v high444 "
     f"-preset ultrafast -tune zerolatency -aud 1 {TAIL}"),
    (el.FFMPEG_NVENC, f"{HEAD} -f rawvideo -pix_fmt nv12 {INPUT} -c:v h264_nvenc {RATE} {NVENC} {TAIL}"),
    (el.ffmpeg_vaapi_rung(R129),
     f"{HEAD} -vaapi_device /dev/dri/renderD129 -f rawvideo -pix_fmt nv12 {INPUT} "
     f"-vf format=nv12,hwupload -c:v h264_vaapi {RATE} {TAIL}"),
    (el.FFMPEG_X264,
     f"{HEAD} -f rawvideo -pix_fmt yuv420p {INPUT} -c:v libx264 {RATE} -preset ultrafast "
     f"-tune zerolatency -aud 1 {TAIL}"),
    (el.FFMPEG_OPENH264,
     f"{HEAD} -f rawvideo -pix_fmt yuv420p {INPUT} -c:v libopenh264 {RATE} -allow_skip_frames 1 {TAIL}"),
]


@pytest.mark.parametrize("rung,line", FFMPEG_LINES, ids=[r.label for r, _ in FFMPEG_LINES])
def test_ffmpeg_rung_arguments(rung, line):
    assert el.ffmpeg_command(settings(), rung) == ["/usr/bin/ffmpeg"] + line.split(" ")


def test_trying_and_exited_lines():
    s = settings(fps=30)
    x264, lib = el.gst_rung("x264enc"), el.FFMPEG_X264_444
    assert el.trying_line(el.PORTAL, s, x264) == \
        "[WaylandPortal] Trying GStreamer encoder: x264enc (1280x720@30fps)"
    assert el.trying_line(el.GNOME, s, x264) == "[GnomeVirtualStream] Trying GStreamer: x264enc"
    assert el.trying_line(el.PORTAL, s, lib) == \
        "[WaylandPortal] Trying PipeWire->FFmpeg encoder: libx264 (1280x720@30fps fmt=yuv444p)"
    assert el.trying_line(el.GNOME, s, lib) == \
        "[GnomeVirtualStream] Trying PipeWire->FFmpeg: libx264 fmt=yuv444p"
    assert el.exited_line(el.PORTAL, x264, 1) == "[WaylandPortal] x264enc exited rc=1, trying next..."
    assert el.exited_line(el.PORTAL, lib, -9) == \
        "[WaylandPortal] PipeWire->FFmpeg(libx264) exited rc=-9, trying next..."
    assert el.exited_line(el.GNOME, x264, 1) is None


# ---------------------------------------------------------------------------------------------
# Walking the ladder: the embedded module under a driver, with fake gst-launch and ffmpeg.


class Walk:
    def __init__(self, helper, elements, plan, paths=(), fd_socket=None, commands=False, **extra):
        self.dir = tempfile.mkdtemp(prefix="qrc-ladder-")
        self.log_path = os.path.join(self.dir, "tools.log")
        cfg = {"helper": helper, "elements": sorted(elements), "paths": list(paths),
               "fd_socket": fd_socket, "commands": commands,
               "settings": dict(node=42, width=640, height=480, fps=30, kbps=4000,
                                gst_launch=FAKE_TOOL, gst_inspect="", ffmpeg=FAKE_TOOL, **extra)}
        env = dict(os.environ, FAKE_LOG=self.log_path, FAKE_PLAN=json.dumps(plan))
        self.proc = subprocess.Popen(helper_command(DRIVER, [json.dumps(cfg)]), env=env,
                                     stdin=subprocess.PIPE if commands else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     start_new_session=True)

    def send(self, text):
        self.proc.stdin.write(text)
        self.proc.stdin.flush()

    def tools(self):
        return [r for r in self.records() if "argv" in r]

    def finish(self, timeout=15):
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out, err.splitlines()

    def records(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path) as f:
            return [json.loads(line) for line in f]

    def close(self):
        procs.end(self.proc, grace=0)
        for r in self.records():
            if "pid" in r:
                try:
                    os.kill(r["pid"], signal.SIGKILL)
                except ProcessLookupError:
                    pass


@pytest.fixture
def walks():
    made = []

    def make(*a, **kw):
        w = Walk(*a, **kw)
        made.append(w)
        return w
    yield make
    for w in made:
        w.close()


def test_portal_walk_fails_over_on_the_same_output_until_one_ends_cleanly(walks):
    # x264enc streams and then fails; ffmpeg's libx264 follows on the same standard output.
    w = walks(el.PORTAL, {"x264enc"}, {"x264enc": {"rc": 3, "out": "first-rung\n"},
                                       "libx264": {"rc": 0, "out": "second-rung\n"}}, fd=None)
    rc, out, err = w.finish()
    assert rc == 0, err
    assert out == "first-rung\nsecond-rung\n"
    assert err == [
        "[WaylandPortal] Trying GStreamer encoder: x264enc (640x480@30fps)",
        "[WaylandPortal] x264enc exited rc=3, trying next...",
        "[WaylandPortal] Trying PipeWire->FFmpeg encoder: libx264 (640x480@30fps fmt=yuv420p)",
        "callback success",
    ]
    recs = w.records()
    # ffmpeg read what the raw source wrote into their pipe, and the source was terminated
    # once ffmpeg had ended.
    assert {"read": "RAW"} in recs
    source = next(r for r in recs if r.get("argv", [""])[-1] == "sync=false")
    assert wait_for(lambda: {"terminated": source["pid"]} in w.records(), timeout=5)


def test_portal_exhaustion_writes_its_line_and_exits_5(walks):
    w = walks(el.PORTAL, {"x264enc", "openh264enc"},
              {"x264enc": {"rc": 1}, "openh264enc": {"rc": 2}, "libx264": {"rc": 1},
               "libopenh264": {"rc": 1}})
    rc, _, err = w.finish()
    assert rc == 5
    assert [l for l in err if "exited" in l] == [
        "[WaylandPortal] x264enc exited rc=1, trying next...",
        "[WaylandPortal] openh264enc exited rc=2, trying next...",
        "[WaylandPortal] PipeWire->FFmpeg(libx264) exited rc=1, trying next...",
        "[WaylandPortal] PipeWire->FFmpeg(libopenh264) exited rc=1, trying next...",
    ]
    assert err[-2:] == ["[WaylandPortal] No usable H.264 encoder succeeded.", "callback exhausted"]


def test_gnome_walk_is_silent_between_rungs_and_at_exhaustion(walks):
    w = walks(el.GNOME, {"x264enc"}, {"x264enc": {"rc": 1}, "libx264": {"rc": 1},
                                      "libopenh264": {"rc": 1}})
    rc, _, err = w.finish()
    assert rc == 5
    assert err == [
        "[GnomeVirtualStream] Trying GStreamer: x264enc",
        "[GnomeVirtualStream] Trying PipeWire->FFmpeg: libx264 fmt=yuv420p",
        "[GnomeVirtualStream] Trying PipeWire->FFmpeg: libopenh264 fmt=yuv420p",
        "callback exhausted",
    ]


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
@pytest.mark.parametrize("helper,rung", [(el.GNOME, "x264enc"), (el.PORTAL, "libx264")])
def test_signal_terminates_the_current_children_and_exits_0(walks, helper, rung, sig):
    w = walks(helper, set() if rung == "libx264" else {"x264enc"}, {rung: {"hang": True}})
    want = 2 if rung == "libx264" else 1  # the raw source and ffmpeg, or gst-launch alone
    assert wait_for(lambda: len([r for r in w.records() if "argv" in r]) == want, timeout=10)
    w.proc.send_signal(sig)
    rc, _, err = w.finish()
    assert rc == 0
    assert err[-1] == "callback signal"
    pids = [r["pid"] for r in w.records() if "pid" in r]
    assert wait_for(lambda: all({"terminated": p} in w.records() for p in pids), timeout=5)


def test_portal_children_inherit_the_pipewire_descriptor(walks, tmp_path):
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    path = str(tmp_path / "pw.sock")
    server.bind(path)
    server.listen(1)
    try:
        w = walks(el.PORTAL, {"x264enc"}, {"x264enc": {"rc": 1}, "libx264": {"rc": 0}},
                  fd_socket=path)
        rc, _, err = w.finish()
    finally:
        server.close()
    assert rc == 0, err
    tools = [r for r in w.records() if "argv" in r]
    fd_words = {a for r in tools for a in r["argv"] if a.startswith("fd=") and a != "fd=1"}
    assert len(fd_words) == 1
    fd = int(fd_words.pop()[3:])
    gst = [r for r in tools if r["argv"][1].startswith("pipewiresrc")]
    assert len(gst) == 2 and all(fd in r["fds"] for r in gst)
    ffmpeg = [r for r in tools if "-c:v" in r["argv"]]
    assert ffmpeg and all(fd not in r["fds"] for r in ffmpeg)


# ---------------------------------------------------------------------------------------------
# Commands on standard input: a key request or a new rate starts the running rung again.

COMMANDS = [
    (b"key\n", ("key",)),
    (b"rate 5200 0\n", ("rate", 5200, 0)),
    (b"rate 100 15\n", ("rate", 100, 15)),
    (b"rate 80000 120\n", ("rate", 80000, 120)),
    (b"rate 000500 030\n", ("rate", 500, 30)),
    # hostile or malformed: ignored
    (b"key", None),                                   # no newline: a cut line
    (b"key \n", None), (b" key\n", None), (b"KEY\n", None), (b"key\r\n", None),
    (b"key\x00\n", None), (b"\x1b[2Jkey\n", None), (b"\xffkey\n", None),
    (b"keys\n", None), (b"key key\n", None), (b"\n", None),
    (b"rate 5200\n", None), (b"rate 5200 30 1\n", None), (b"rate  5200 30\n", None),
    (b"rate -5200 30\n", None), (b"rate +5200 30\n", None), (b"rate 5200.5 30\n", None),
    (b"rate 0x1400 30\n", None), (b"rate \xd9\xa5\xd9\xa0\xd9\xa0 30\n", None),  # Arabic digits
    (b"rate 99 0\n", None), (b"rate 80001 0\n", None), (b"rate 9999999 0\n", None),
    (b"rate 1" + b"0" * 40 + b" 30\n", None), (b"rate 5200 14\n", None),
    (b"rate 5200 121\n", None), (b"rate 5200 1000\n", None),
    (b"rate 5000 30\x00\n", None), (b"key\n" + b" " * 40, None),
    (b"M 0.5 0.5\n", None), ("key\n", None),  # text, not bytes
]


@pytest.mark.parametrize("raw,want", COMMANDS, ids=[repr(r)[:40] for r, _ in COMMANDS])
def test_command_lines(raw, want):
    assert el.parse_command(raw) == want


def test_an_overlong_line_is_dropped_with_its_rest():
    import io
    got = []
    data = b"x" * 40 + b"key\n" + b"key\n" + b"y" * 32 + b"\n" + b"rate 500 0\n"
    el.read_lines(io.BytesIO(data), got.append, el.MAX_COMMAND_LINE)
    assert got == [b"key\n", b"rate 500 0\n"]


def test_bad_lines_are_ignored_and_said_once():
    said = []
    c = el.Commands(el.GNOME, log=said.append)
    for raw in (b"rm -rf /\n", b"rate 1 1\n", b"\x00\n"):
        assert c.line(raw) is False
    assert c.line(b"rate 3000 0\n") is True
    assert c.rate == (3000, 0)  # kept for the runner to come
    assert said == ["[GnomeVirtualStream] Ignored a line on standard input that is not a "
                    "command (said once)"]


def _started(w, name):
    return [r for r in w.tools() if name in " ".join(r["argv"])]


@pytest.mark.parametrize("helper,rung", [(el.GNOME, "x264enc"), (el.PORTAL, "libx264")])
def test_key_and_rate_start_the_rung_again_on_the_same_node(walks, helper, rung):
    gst = rung == "x264enc"
    w = walks(helper, {"x264enc"} if gst else set(), {rung: {"hang": True}}, commands=True)

    def sources():
        return [r for r in w.tools() if r["argv"][-1] == "sync=false"]
    # A stand-in source ended before it wrote its line (a slow start on a loaded machine) would
    # be missing from the counts below: each start is awaited whole.
    assert wait_for(lambda: len(_started(w, rung)) == 1, timeout=10)
    assert gst or wait_for(lambda: len(sources()) == 1, timeout=10), w.records()
    first = _started(w, rung)[0]
    w.send("key\n")
    assert wait_for(lambda: len(_started(w, rung)) == 2, timeout=10), w.records()
    again = _started(w, rung)[1]
    assert again["argv"] == first["argv"]
    assert {"terminated": first["pid"]} in w.records()
    assert gst or wait_for(lambda: len(sources()) == 2, timeout=10), w.records()
    time.sleep(el.RESTART_GAP_S)
    w.send("rate 1500 20\n")
    assert wait_for(lambda: len(_started(w, rung)) == 3, timeout=10), w.records()
    third = " ".join(_started(w, rung)[2]["argv"])
    if gst:
        assert "bitrate=1500 " in third and "key-int-max=30 " in third
    else:
        assert "-b:v 1500k -maxrate 1500k" in third and "-r 20 " in third
        # the raw source was started again too, on the same node
        assert wait_for(lambda: len(sources()) == 3, timeout=10), w.records()
        assert all("path=42" in r["argv"] for r in sources())
    w.proc.send_signal(signal.SIGTERM)
    rc, _, err = w.finish()
    assert rc == 0
    tagged = el.tag(helper)
    assert [l for l in err if "again" in l] == [
        f"{tagged} Starting {rung} again (key): 4000kbps 30fps",
        f"{tagged} Starting {rung} again (rate): 1500kbps 20fps",
    ]
    assert not any("exited" in l or "Trying" in l for l in err[1:-1]), err


def test_a_burst_of_requests_restarts_once_per_gap(walks):
    w = walks(el.GNOME, {"x264enc"}, {"x264enc": {"hang": True}}, commands=True)
    assert wait_for(lambda: len(_started(w, "x264enc")) == 1, timeout=10)
    w.send("key\n" * 50 + "junk\n" + "\x01\n" + "key\n" * 50)
    assert wait_for(lambda: len(_started(w, "x264enc")) == 2, timeout=10)
    time.sleep(el.RESTART_GAP_S + 0.5)
    assert len(_started(w, "x264enc")) == 2
    # Rates asked during a restart or too soon after one end in the newest rate: taken by the
    # start under way, or by one more start once the gap has passed.
    w.send("key\n" + "".join(f"rate {k} 0\n" for k in range(1000, 1100)))
    assert wait_for(lambda: "bitrate=1099" in _started(w, "x264enc")[-1]["argv"], timeout=10)
    count = len(_started(w, "x264enc"))
    time.sleep(el.RESTART_GAP_S + 0.5)
    assert len(_started(w, "x264enc")) == count and count in (3, 4)
    w.proc.send_signal(signal.SIGTERM)
    rc, _, err = w.finish()
    assert rc == 0
    assert len([l for l in err if "not a command" in l]) == 1


def test_a_rung_that_fails_after_a_restart_moves_on(walks):
    # The restarted rung is the same rung: when it then fails, the walk goes on as before.
    w = walks(el.GNOME, {"x264enc"}, {"x264enc": {"hang": True}, "libx264": {"rc": 0}},
              commands=True)
    assert wait_for(lambda: len(_started(w, "x264enc")) == 1, timeout=10)
    w.send("key\n")
    assert wait_for(lambda: len(_started(w, "x264enc")) == 2, timeout=10)
    pid = _started(w, "x264enc")[1]["pid"]
    os.kill(pid, signal.SIGKILL)
    rc, _, err = w.finish()
    assert rc == 0
    assert err[-2:] == ["[GnomeVirtualStream] Trying PipeWire->FFmpeg: libx264 fmt=yuv420p",
                        "callback success"]


# ---------------------------------------------------------------------------------------------
# A real rung


def _connect_pipewire(stack):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(os.path.join(stack.run_dir, "pipewire-0"))
    return s


def _needs_x264enc(pipewire, live):
    if pipewire.run(["gst-inspect-1.0", "x264enc"]).returncode != 0:
        pytest.skip("x264enc missing")
    if live and not have_gstreamer_for_python():
        pytest.skip("GStreamer's Python bindings missing")


@pytest.mark.skipif(not have("ffprobe"), reason="ffprobe missing")
@pytest.mark.parametrize("live", [False, True], ids=["gst-launch", "in-process"])
def test_x264enc_rung_on_a_pipewire_node_gives_decodable_h264(pipewire, tmp_path, live):
    _needs_x264enc(pipewire, live)
    node = pipewire.start_video_source(640, 480)
    # The portal form: PipeWire reached through an inherited descriptor (or, in process, the
    # helper's own), the stream scaled to the encoded size.
    cfg = {"helper": el.PORTAL, "fd_socket": os.path.join(pipewire.run_dir, "pipewire-0"),
           "live": live,
           "settings": dict(node=node, width=320, height=240, fps=30, kbps=2000,
                            stream_size=[640, 480], gst_launch="/usr/bin/gst-launch-1.0",
                            gst_inspect="/usr/bin/gst-inspect-1.0", ffmpeg="")}
    out_path = tmp_path / "out.h264"
    with open(out_path, "wb") as out:
        p = subprocess.Popen(helper_command(DRIVER, [json.dumps(cfg)]), env=pipewire.env,
                             stdout=out, stderr=subprocess.PIPE, start_new_session=True)
        try:
            assert wait_for(lambda: out_path.stat().st_size > 20000, timeout=15), \
                p.stderr.read1(65536) if p.poll() is not None else "no output"
            p.send_signal(signal.SIGTERM)
            assert p.wait(10) == 0
        finally:
            procs.end(p, grace=0)
    err = p.stderr.read().decode()
    assert "[WaylandPortal] Trying GStreamer encoder: x264enc (320x240@30fps)" in err
    probe = subprocess.run(["ffprobe", "-v", "error", "-f", "h264", "-select_streams", "v:0",
                            "-count_frames", "-show_entries",
                            "stream=codec_name,width,height,nb_read_frames", "-of", "json",
                            str(out_path)], capture_output=True, text=True, timeout=30)
    stream = json.loads(probe.stdout)["streams"][0]
    assert (stream["codec_name"], stream["width"], stream["height"]) == ("h264", 320, 240)
    assert int(stream["nb_read_frames"]) >= 5


def _pictures(data):
    """Per access unit of an Annex B stream (each begins with its delimiter): whether it holds
    a key picture."""
    out = []
    for nal in data.split(b"\x00\x00\x01")[1:]:
        kind = nal[0] & 0x1F if nal else 0
        if kind == 9:
            out.append(False)
        elif kind == 5 and out:
            out[-1] = True
    return out


def test_a_live_rung_takes_key_requests_and_bit_rates_without_starting_again(pipewire, tmp_path):
    _needs_x264enc(pipewire, True)
    node = pipewire.start_video_source(320, 240)
    cfg = {"helper": el.GNOME, "commands": True, "live": True,
           "settings": dict(node=node, width=320, height=240, fps=30, kbps=1000,
                            gst_launch="/usr/bin/gst-launch-1.0",
                            gst_inspect="/usr/bin/gst-inspect-1.0", ffmpeg="")}
    out_path = tmp_path / "out.h264"

    def pictures():
        return _pictures(out_path.read_bytes())
    with open(out_path, "wb") as out:
        p = subprocess.Popen(helper_command(DRIVER, [json.dumps(cfg)]), env=pipewire.env,
                             stdin=subprocess.PIPE, stdout=out, stderr=subprocess.PIPE,
                             start_new_session=True)
        try:
            assert wait_for(lambda: len(pictures()) >= 10, timeout=15), "no pictures"

            def ask(line, then):
                n = len(pictures())
                p.stdin.write(line)
                p.stdin.flush()
                assert wait_for(lambda: len(pictures()) >= n + then, timeout=10)
                return pictures()[n:n + then]
            # Each key request is answered within a few pictures (room for a loaded machine; a
            # scheduled key picture, one a second, falls into all three windows by chance once
            # in two hundred runs).
            for _ in range(3):
                assert any(ask(b"key\n", 5)), pictures()
                time.sleep(0.3)
            # A new bit rate is taken as the encoder runs; a new frame rate starts it again.
            ask(b"rate 400 0\n", 10)
            ask(b"rate 400 20\n", 10)
            assert not any("gst-launch" in cmd for _, cmd in procs.descendants(p.pid).values())
            p.send_signal(signal.SIGTERM)
            assert p.wait(10) == 0
        finally:
            procs.end(p, grace=0)
    err = p.stderr.read().decode().splitlines()
    assert [l for l in err if "again" in l] == [
        "[GnomeVirtualStream] Starting x264enc again (rate): 400kbps 20fps"], err
