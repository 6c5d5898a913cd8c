"""The encoder ladder of the stream helpers: a PipeWire video node in, H.264 (Annex B) out on
standard output, with whichever encoder this machine has.

Both helpers (the portal stream, helper "portal", and the GNOME virtual stream, helper "gnome")
build their command lines with the pure functions below and walk the rungs with LadderRunner.
Everything that looks at the machine (does a GStreamer element exist, does a device node exist)
goes through a Probes object, so that the ladders can be tested with made-up machines.
"""
import os
import re
import signal
import subprocess
import sys
import threading
import time

PORTAL = "portal"
GNOME = "gnome"
HELPERS = (PORTAL, GNOME)

NVIDIA_DEVICE = "/dev/nvidia0"
RENDER_NODE = "/dev/dri/renderD128"
RENDER_NODES = ("/dev/dri/renderD128", "/dev/dri/renderD129")
NVENC_LIBRARIES = ("/usr/lib64/libnvidia-encode.so.1",
                   "/usr/lib/x86_64-linux-gnu/libnvidia-encode.so.1")

# gst-inspect answers in milliseconds; one that hangs must not hold the helper before its ladder.
INSPECT_TIMEOUT_S = 10

_TAGS = {PORTAL: "[WaylandPortal]", GNOME: "[GnomeVirtualStream]"}


def tag(helper):
    return _TAGS[helper]


def gop_for(fps):
    """Group-of-pictures length: at least one key picture per second, never fewer than 30."""
    return max(30, int(fps))


def bufsize_kbps(kbps):
    return max(1500, int(kbps) // 4)


class Settings:
    """What a helper hands the ladder: the node (and, for the portal, its PipeWire remote
    descriptor and the stream's own size), the encoded size, rate, bitrate, 4:4:4 wish and the
    tools found on the search path ("" or None when missing)."""

    def __init__(self, node, width, height, fps, kbps, chroma444=False, fd=None,
                 stream_size=None, gst_launch="", gst_inspect="", ffmpeg=""):
        self.node = int(node)
        self.fd = None if fd is None else int(fd)
        self.width = int(width)
        self.height = int(height)
        self.fps = int(fps)
        self.kbps = int(kbps)
        self.chroma444 = bool(chroma444)
        self.stream_size = stream_size
        self.gst_launch = gst_launch or ""
        self.gst_inspect = gst_inspect or ""
        self.ffmpeg = ffmpeg or ""

    @property
    def gop(self):
        return gop_for(self.fps)

    @property
    def needs_scale(self):
        if self.stream_size is None:
            return False
        return (int(self.stream_size[0]), int(self.stream_size[1])) != (self.width, self.height)


# ---------------------------------------------------------------------------------------------
# Command lines (pure)


def source_pipeline(helper, settings, fmt):
    """The PipeWire source as gst-launch words, ending in raw video of format `fmt` at the
    encoded size. No rate element: the two-buffer leaky queue keeps the newest picture and the
    keep-alive resends the last one, so a moving pointer shows at once."""
    src = ["pipewiresrc"]
    if helper == PORTAL:
        src.append(f"fd={settings.fd}")
    src += [f"path={settings.node}", "do-timestamp=true", "keepalive-time=33"]
    words = src + ["!", "queue", "max-size-buffers=2", "leaky=downstream",
                   "!", "videoconvert", "n-threads=4"]
    if helper == PORTAL and settings.needs_scale:
        words += ["!", "videoscale"]
    words += ["!", f"video/x-raw,format={fmt},width={settings.width},height={settings.height}"]
    return words


# GStreamer rungs: name -> (source format, encoder words from (kbps, gop)).
GST_RUNGS = {
    "nvh264enc": ("NV12", lambda kbps, gop: [
        "nvh264enc", f"bitrate={kbps}", "preset=low-latency-hp", f"gop-size={gop}",
        "zerolatency=true"]),
    "vah264enc": ("NV12", lambda kbps, gop: [
        "vah264enc", f"bitrate={kbps}", f"key-int-max={gop}", "b-frames=0"]),
    "vaapih264enc": ("NV12", lambda kbps, gop: [
        "vaapih264enc", f"bitrate={kbps}", f"keyframe-period={gop}", "rate-control=cbr"]),
    "x264enc": ("I420", lambda kbps, gop: [
        "x264enc", "tune=zerolatency", "speed-preset=ultrafast", f"bitrate={kbps}",
        f"key-int-max={gop}", "bframes=0", "aud=true", "threads=4"]),
    "openh264enc": ("I420", lambda kbps, gop: [
        "openh264enc", f"bitrate={kbps * 1000}", "complexity=low", "usage-type=screen",
        f"gop-size={gop}", "multi-thread=4"]),
}

GST_SINK = ["h264parse", "config-interval=1", "!",
            "video/x-h264,stream-format=byte-stream,alignment=au", "!", "fdsink", "fd=1"]


def gst_rung_pipeline(helper, settings, name):
    fmt, encoder = GST_RUNGS[name]
    return (source_pipeline(helper, settings, fmt) + ["!"] + encoder(settings.kbps, settings.gop)
            + ["!"] + GST_SINK)


def gst_rung_command(helper, settings, name):
    return [settings.gst_launch, "-q"] + gst_rung_pipeline(helper, settings, name)


def live_rung_description(helper, settings, name):
    """The rung's pipeline for Gst.parse_launch, its encoder named "enc" so that key requests
    and new bit rates reach it. Every word is the helper's own (numbers and fixed names)."""
    fmt, encoder = GST_RUNGS[name]
    words = encoder(settings.kbps, settings.gop)
    return " ".join(source_pipeline(helper, settings, fmt) + ["!", words[0], "name=enc"]
                    + words[1:] + ["!"] + GST_SINK)


def raw_source_command(helper, settings, fmt):
    """The GStreamer process that feeds an ffmpeg rung raw frames on its standard output."""
    return ([settings.gst_launch, "-q"] + source_pipeline(helper, settings, fmt)
            + ["!", "fdsink", "fd=1", "sync=false"])


_NVENC_LOW_LATENCY = ["-preset", "p1", "-tune", "ull", "-zerolatency", "1", "-delay", "0",
                      "-rc", "cbr", "-spatial_aq", "0", "-temporal_aq", "0", "-no-scenecut", "1",
                      "-forced-idr", "1", "-aud", "1"]


class Rung:
    """One step of a ladder. kind "gst": `name` is the GStreamer element. kind "ffmpeg":
    `name` is the ffmpeg encoder, fed frames of `source_format` as `pix_fmt`."""

    def __init__(self, kind, name, source_format, pix_fmt=None, extra=(), vaapi_device=None,
                 label=None):
        self.kind = kind
        self.name = name
        self.source_format = source_format
        self.pix_fmt = pix_fmt
        self.extra = list(extra)
        self.vaapi_device = vaapi_device
        self.label = label or name

    def __repr__(self):
        return f"Rung({self.label})"

    def __eq__(self, other):
        return isinstance(other, Rung) and vars(self) == vars(other)


def gst_rung(name):
    return Rung("gst", name, GST_RUNGS[name][0])


FFMPEG_NVENC_444 = Rung("ffmpeg", "h264_nvenc", "Y444", "yuv444p",
                        ["-profile:v", "high444p"] + _NVENC_LOW_LATENCY, label="h264_nvenc 4:4:4")
FFMPEG_X264_444 = Rung("ffmpeg", "libx264", "Y444", "yuv444p",
                       ["-profile:v", "high444", "-preset", "ultrafast", "-tune", "zerolatency",
                        "-aud", "1"], label="libx264 4:4:4")
FFMPEG_NVENC = Rung("ffmpeg", "h264_nvenc", "NV12", "nv12", _NVENC_LOW_LATENCY)
FFMPEG_X264 = Rung("ffmpeg", "libx264", "I420", "yuv420p",
                   ["-preset", "ultrafast", "-tune", "zerolatency", "-aud", "1"])
FFMPEG_OPENH264 = Rung("ffmpeg", "libopenh264", "I420", "yuv420p", ["-allow_skip_frames", "1"])


def ffmpeg_vaapi_rung(device):
    return Rung("ffmpeg", "h264_vaapi", "NV12", "nv12", vaapi_device=device,
                label=f"h264_vaapi {device}")


def ffmpeg_args(settings, rung):
    """ffmpeg's arguments (after the program) for an ffmpeg rung."""
    k = settings.kbps
    args = ["-hide_banner", "-loglevel", "warning", "-fflags", "nobuffer", "-flags", "low_delay",
            "-probesize", "32", "-analyzeduration", "0"]
    if rung.vaapi_device:
        args += ["-vaapi_device", rung.vaapi_device]
    args += ["-f", "rawvideo", "-pix_fmt", rung.pix_fmt, "-s",
             f"{settings.width}x{settings.height}", "-r", str(settings.fps), "-i", "pipe:0"]
    if rung.vaapi_device:
        args += ["-vf", "format=nv12,hwupload"]
    args += ["-c:v", rung.name, "-b:v", f"{k}k", "-maxrate", f"{k}k",
             "-bufsize", f"{bufsize_kbps(k)}k", "-g", str(settings.gop), "-bf", "0"]
    args += rung.extra
    args += ["-flush_packets", "1", "-f", "h264", "pipe:1"]
    return args


def ffmpeg_command(settings, rung):
    return [settings.ffmpeg] + ffmpeg_args(settings, rung)


# ---------------------------------------------------------------------------------------------
# Availability


class Probes:
    """What the ladders ask of the machine. Tests replace element_exists and path_exists."""

    def __init__(self, gst_inspect="", element_exists=None, path_exists=None):
        self._gst_inspect = gst_inspect or ""
        if element_exists is not None:
            self.element_exists = element_exists
        if path_exists is not None:
            self.path_exists = path_exists

    def element_exists(self, element):
        if not self._gst_inspect:
            return False
        try:
            r = subprocess.run([self._gst_inspect, element], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               timeout=INSPECT_TIMEOUT_S)
        except (OSError, subprocess.SubprocessError):
            return False
        return r.returncode == 0

    def path_exists(self, path):
        return os.path.exists(path)


def nvenc_available(settings, probes):
    if not settings.ffmpeg:
        return False
    return any(probes.path_exists(p) for p in (NVIDIA_DEVICE,) + NVENC_LIBRARIES)


def gst_rung_exists(name, probes):
    """A hardware rung also needs its device; the element alone may be installed anywhere."""
    if name == "nvh264enc" and not probes.path_exists(NVIDIA_DEVICE):
        return False
    if name in ("vah264enc", "vaapih264enc") and not probes.path_exists(RENDER_NODE):
        return False
    return probes.element_exists(name)


def _chroma444_rungs(settings, probes):
    if not (settings.chroma444 and settings.ffmpeg):
        return []
    rungs = [FFMPEG_NVENC_444] if nvenc_available(settings, probes) else []
    return rungs + [FFMPEG_X264_444]


def _ffmpeg_tail(settings, probes):
    if not settings.ffmpeg:
        return []
    rungs = [ffmpeg_vaapi_rung(d) for d in RENDER_NODES if probes.path_exists(d)]
    return rungs + [FFMPEG_X264, FFMPEG_OPENH264]


def portal_ladder(settings, probes):
    """The portal helper's rungs, in order. Every GStreamer rung's existence is settled before
    the first one runs."""
    exists = {n: gst_rung_exists(n, probes) for n in GST_RUNGS}
    rungs = _chroma444_rungs(settings, probes)
    rungs += [gst_rung(n) for n in ("nvh264enc", "vah264enc", "vaapih264enc") if exists[n]]
    if nvenc_available(settings, probes):
        rungs.append(FFMPEG_NVENC)
    rungs += [gst_rung(n) for n in ("x264enc", "openh264enc") if exists[n]]
    return rungs + _ffmpeg_tail(settings, probes)


def gnome_ladder(settings, probes):
    """The GNOME virtual stream helper's rungs, in order, as a generator: each GStreamer rung's
    existence is asked only when the walk reaches it (a rung that streams forever spares the
    rest their probes)."""
    yield from _chroma444_rungs(settings, probes)
    if gst_rung_exists("nvh264enc", probes):
        yield gst_rung("nvh264enc")
    if nvenc_available(settings, probes):
        yield FFMPEG_NVENC
    for name in ("x264enc", "openh264enc"):
        if gst_rung_exists(name, probes):
            yield gst_rung(name)
    yield from _ffmpeg_tail(settings, probes)


def ladder(helper, settings, probes):
    if helper == PORTAL:
        return iter(portal_ladder(settings, probes))
    if helper == GNOME:
        return gnome_ladder(settings, probes)
    raise ValueError(f"unknown helper {helper!r}")


# ---------------------------------------------------------------------------------------------
# Lines


def trying_line(helper, settings, rung):
    s = settings
    if rung.kind == "gst":
        if helper == PORTAL:
            return (f"[WaylandPortal] Trying GStreamer encoder: {rung.name} "
                    f"({s.width}x{s.height}@{s.fps}fps)")
        return f"[GnomeVirtualStream] Trying GStreamer: {rung.name}"
    if helper == PORTAL:
        return (f"[WaylandPortal] Trying PipeWire->FFmpeg encoder: {rung.name} "
                f"({s.width}x{s.height}@{s.fps}fps fmt={rung.pix_fmt})")
    return f"[GnomeVirtualStream] Trying PipeWire->FFmpeg: {rung.name} fmt={rung.pix_fmt}"


def exited_line(helper, rung, rc):
    """What the helper writes when a rung fails; None: nothing (the GNOME helper is silent)."""
    if helper != PORTAL:
        return None
    if rung.kind == "gst":
        return f"[WaylandPortal] {rung.name} exited rc={rc}, trying next..."
    return f"[WaylandPortal] PipeWire->FFmpeg({rung.name}) exited rc={rc}, trying next..."


EXHAUSTED_LINE = {PORTAL: "[WaylandPortal] No usable H.264 encoder succeeded.", GNOME: None}
EXIT_OK = 0
EXIT_NO_ENCODER = 5


# ---------------------------------------------------------------------------------------------
# Commands: the agent's key requests and new rates, one line each on the helper's standard
# input: "key" or "rate <kbps> <fps>" (fps 0 keeps the frame rate). Nothing else is a command.

MAX_COMMAND_LINE = 32  # bytes, the newline included; the longest command has 18
MIN_KBPS, MAX_KBPS = 100, 80000
COMMAND_RE = re.compile(rb"(key)|rate ([0-9]{1,6}) ([0-9]{1,3})")
# An encoder is started again at most once per this many seconds.
RESTART_GAP_S = 1.0


def parse_command(raw):
    """("key",) or ("rate", kbps, fps) for one line (bytes, its newline included), else None."""
    if not isinstance(raw, bytes) or len(raw) > MAX_COMMAND_LINE or not raw.endswith(b"\n"):
        return None
    m = COMMAND_RE.fullmatch(raw[:-1])
    if m is None:
        return None
    if m.group(1):
        return ("key",)
    kbps, fps = int(m.group(2)), int(m.group(3))
    if not MIN_KBPS <= kbps <= MAX_KBPS or not (fps == 0 or 15 <= fps <= 120):
        return None
    return ("rate", kbps, fps)


class Commands:
    """Applies command lines to the ladder's runner once there is one (before that a rate is
    kept for the settings the first rung starts with, and a key request needs nothing: the
    first picture is a key picture). A line that is not a command is ignored; the first one is
    logged, without its content."""

    def __init__(self, helper, log=None):
        self.helper = helper
        self.log = log or write_line
        self.runner = None
        self.rate = None  # (kbps, fps) asked before there was a runner
        self._told_bad = False
        self._lock = threading.Lock()

    def attach(self, runner):
        with self._lock:
            self.runner = runner
            rate, self.rate = self.rate, None
        if rate is not None:
            _apply_rate(runner.settings, *rate)

    def line(self, raw):
        """One line as read (bytes with its newline); True when it was a command."""
        cmd = parse_command(raw)
        if cmd is None:
            if not self._told_bad:
                self._told_bad = True
                self.log(f"{tag(self.helper)} Ignored a line on standard input that is not a "
                         f"command (said once)")
            return False
        with self._lock:
            runner = self.runner
            if runner is None and cmd[0] == "rate":
                self.rate = cmd[1:]
        if runner is not None:
            runner.take(cmd)
        return True


def _apply_rate(settings, kbps, fps):
    """Sets the rate; True when the frame rate changed with it."""
    settings.kbps = kbps
    if fps and fps != settings.fps:
        settings.fps = fps
        return True
    return False


def load_gst():
    """GStreamer's Python bindings, initialised, as (Gst, GstVideo); None where they are
    missing (the rungs then run under gst-launch, restarted for key pictures and rates)."""
    try:
        import gi
        gi.require_version("Gst", "1.0")
        gi.require_version("GstVideo", "1.0")
        from gi.repository import Gst, GstVideo
    except (ImportError, ValueError):
        return None
    try:
        ok = Gst.init_check(None)[0]
    except Exception:  # a broken installation is one without the bindings
        return None
    return (Gst, GstVideo) if ok else None


# Bit rate units of the GStreamer encoders (openh264enc counts bits per second).
_BITRATE_UNIT = {"openh264enc": 1000}
# How often a running pipeline looks for a stop request between its bus messages.
_LIVE_POLL_S = 0.1


class LivePipeline:
    """A GStreamer rung run in this process: its encoder takes a key request (an upstream
    force-key-unit event) at once, and a new bit rate while playing where the element allows
    it, so that neither starts the encoder again. Stands among the runner's children:
    terminate() ends it as a signal ends a child."""

    def __init__(self, gst, description, name, log):
        self.Gst, self.GstVideo = gst
        self.name = name
        self.log = log
        self.pipeline = self.Gst.parse_launch(description)
        self.enc = self.pipeline.get_by_name("enc")
        self._stop = threading.Event()

    def terminate(self):
        self._stop.set()

    def key(self):
        event = self.GstVideo.video_event_new_upstream_force_key_unit(
            self.Gst.CLOCK_TIME_NONE, True, 0)
        pad = self.enc.get_static_pad("src") if self.enc is not None else None
        return pad is not None and pad.send_event(event)

    def set_kbps(self, kbps):
        """True when the encoder took the rate while playing."""
        spec = self.enc.find_property("bitrate") if self.enc is not None else None
        if spec is None or not spec.flags & self.Gst.PARAM_MUTABLE_PLAYING:
            return False
        value = kbps * _BITRATE_UNIT.get(self.name, 1)
        self.enc.set_property("bitrate", max(spec.minimum, min(spec.maximum, value)))
        return True

    def run(self):
        """Plays until the end of the stream (0), an error (1) or terminate() (-15, as a
        signalled child)."""
        Gst = self.Gst
        bus = self.pipeline.get_bus()
        try:
            if self.pipeline.set_state(Gst.State.PLAYING) == Gst.StateChangeReturn.FAILURE:
                self._say(bus.pop_filtered(Gst.MessageType.ERROR))
                return 1
            while not self._stop.is_set():
                msg = bus.timed_pop_filtered(int(_LIVE_POLL_S * Gst.SECOND),
                                             Gst.MessageType.ERROR | Gst.MessageType.EOS)
                if msg is None:
                    continue
                if msg.type == Gst.MessageType.EOS:
                    return 0
                self._say(msg)
                return 1
            return -signal.SIGTERM
        finally:
            self.pipeline.set_state(Gst.State.NULL)

    def _say(self, msg):
        if msg is not None:
            err, _debug = msg.parse_error()
            self.log(f"{self.name}: {err.message}")


def read_lines(stream, handle, limit):
    """Reads `stream` (binary) line by line until its end, handing each whole line of at most
    `limit` bytes (newline included) to `handle`; an overlong line is dropped whole, its rest
    included."""
    skipping = False
    while True:
        raw = stream.readline(limit)
        if not raw:
            return
        if not raw.endswith(b"\n"):
            skipping = True  # the rest of this line is not a line of its own
            continue
        if skipping:
            skipping = False
            continue
        handle(raw)


def start_command_reader(stream, commands):
    """A thread that feeds `commands` from `stream` and ends with it: the agent ends the helper
    by signals, so the end of its input only ends the reading."""

    def run():
        try:
            read_lines(stream, commands.line, MAX_COMMAND_LINE)
        except Exception:  # nothing the commands do may end the stream
            return

    t = threading.Thread(target=run, name="commands", daemon=True)
    t.start()
    return t


def write_line(line):
    try:
        sys.stderr.write(line + "\n")
        sys.stderr.flush()
    except (OSError, ValueError):
        pass


def default_signal_actions():
    """Until the ladder starts, SIGTERM and SIGINT end the helper at once (Python would turn
    SIGINT into an exception that a D-Bus wait may swallow)."""
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    signal.signal(signal.SIGINT, signal.SIG_DFL)


# ---------------------------------------------------------------------------------------------
# Running


class LadderRunner:
    """Walks a ladder: each rung runs until it ends; a clean end finishes the helper (status 0),
    a failure moves to the next rung on the same standard output, and exhaustion ends it with
    status 5.

    on_success / on_exhausted / on_signal: called before the helper exits in those cases (the
    GNOME helper stops its Mutter session in all three). exit: how the helper ends (os._exit
    style: nothing after it may run; tests pass a function that raises). gst: load_gst()'s
    bindings, to run GStreamer rungs in this process (key requests and bit rates then need no
    restart), or None to run them under gst-launch."""

    def __init__(self, helper, settings, on_success=None, on_exhausted=None, on_signal=None,
                 log=write_line, exit=None, popen=subprocess.Popen, gst=None):
        if helper not in HELPERS:
            raise ValueError(f"unknown helper {helper!r}")
        self.helper = helper
        self.settings = settings
        self.on_success = on_success
        self.on_exhausted = on_exhausted
        self.on_signal = on_signal
        self.log = log
        self.exit = exit or _exit_now
        self.popen = popen
        # (Gst, GstVideo) from load_gst(): GStreamer rungs then run in this process.
        self.gst = gst
        # Read by the signal handler, which runs on the main thread between two bytecodes:
        # replaced whole, never changed in place.
        self.children = ()
        # A restart asked by a command (its reason), when the last one began, and a timer for
        # one asked too soon after it. Shared with the command thread under the lock.
        self._lock = threading.Lock()
        self._restart = None
        self._last_restart = None
        self._timer = None

    def take(self, cmd):
        """A parsed command line: a running live pipeline takes a key request and a new bit
        rate itself; anything else starts the rung again."""
        with self._lock:
            fps_changed = cmd[0] == "rate" and _apply_rate(self.settings, *cmd[1:])
            live = next((c for c in self.children if isinstance(c, LivePipeline)), None)
        if live is not None:
            try:
                if cmd[0] == "key" and live.key():
                    return
                if cmd[0] == "rate" and not fps_changed and live.set_kbps(cmd[1]):
                    return
            except Exception as exc:  # a refused event or property: the restart still serves
                self.log(f"{tag(self.helper)} {live.name}: {exc}")
        self.request_restart(cmd[0])

    def request_restart(self, reason):
        """Starts the running rung again (its encoder's first picture is a key picture, and it
        takes the settings' rate): now, or once RESTART_GAP_S has passed since the last
        restart. A key request while a restart is under way or due is served by it; a rate
        always ends in a restart after the rate was set."""
        with self._lock:
            if self._restart is not None:
                return  # the rung's next start is still to come: it reads the settings then
            now = time.monotonic()
            wait = 0.0
            if self._last_restart is not None:
                wait = self._last_restart + RESTART_GAP_S - now
            if wait > 0:
                if reason == "key":
                    return  # the restart that just began gave a key picture
                if self._timer is None:
                    self._timer = threading.Timer(wait, self._restart_when_due, (reason,))
                    self._timer.daemon = True
                    self._timer.start()
                return
            self._restart = reason
            self._last_restart = now
            children = self.children
        for child in children:
            _terminate_quietly(child)

    def _restart_when_due(self, reason):
        with self._lock:
            self._timer = None
        self.request_restart(reason)

    def _adopt(self, children):
        """Makes `children` the running ones; a restart asked while they were starting ends
        them at once (the request saw none to end)."""
        with self._lock:
            self.children = children
            pending = self._restart is not None
        if pending:
            for child in children:
                _terminate_quietly(child)

    def _take_restart(self):
        with self._lock:
            reason, self._restart = self._restart, None
            return reason

    def _pass_fds(self):
        if self.helper == PORTAL and self.settings.fd is not None:
            return (int(self.settings.fd),)
        return ()

    def install_signal_handlers(self):
        signal.signal(signal.SIGTERM, self._on_signal)
        signal.signal(signal.SIGINT, self._on_signal)

    def terminate_children(self):
        for child in self.children:
            try:
                child.terminate()
            except OSError:
                pass

    def _on_signal(self, signum, frame):
        self.terminate_children()
        _call_quietly(self.on_signal)
        self.exit(EXIT_OK)

    def run_gst(self, rung):
        if self.gst is not None:
            return self.run_live(rung)
        cmd = gst_rung_command(self.helper, self.settings, rung.name)
        child = self.popen(cmd, stdin=subprocess.DEVNULL, pass_fds=self._pass_fds())
        self._adopt((child,))
        try:
            return child.wait()
        finally:
            self.children = ()

    def run_live(self, rung):
        prefix = f"{tag(self.helper)} "
        try:
            live = LivePipeline(self.gst, live_rung_description(self.helper, self.settings,
                                                                rung.name),
                                rung.name, lambda line: self.log(prefix + line))
        except Exception as exc:  # GLib.Error: an element missing or not linkable here
            self.log(f"{prefix}{rung.label}: {exc}")
            return 1
        self._adopt((live,))
        try:
            return live.run()
        finally:
            self.children = ()

    def run_ffmpeg(self, rung):
        source_cmd = raw_source_command(self.helper, self.settings, rung.source_format)
        source = self.popen(source_cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            pass_fds=self._pass_fds())
        self.children = (source,)
        try:
            encoder = self.popen(ffmpeg_command(self.settings, rung), stdin=source.stdout)
        except OSError:
            # An ffmpeg that cannot start is a failed rung like any other.
            source.stdout.close()
            _terminate_quietly(source)
            self.children = ()
            return 127
        source.stdout.close()  # the pipe is now between the two children only
        self._adopt((source, encoder))
        try:
            return encoder.wait()
        finally:
            _terminate_quietly(source)
            self.children = ()

    def run_rung(self, rung, restarted=None):
        if restarted is None:
            self.log(trying_line(self.helper, self.settings, rung))
        else:
            s = self.settings
            self.log(f"{tag(self.helper)} Starting {rung.label} again ({restarted}): "
                     f"{s.kbps}kbps {s.fps}fps")
        try:
            if rung.kind == "gst":
                return self.run_gst(rung)
            return self.run_ffmpeg(rung)
        except OSError as exc:
            self.log(f"{tag(self.helper)} {rung.label}: {exc}")
            return 127

    def run(self, rungs):
        """Runs `rungs` (a list or a generator) and ends the helper; does not return."""
        self.install_signal_handlers()
        for rung in rungs:
            self._take_restart()  # one asked before this rung began is served by its start
            rc = self.run_rung(rung)
            # A rung ended by a command starts again on the same node and output.
            while (reason := self._take_restart()) is not None:
                rc = self.run_rung(rung, restarted=reason)
            if rc == 0:
                _call_quietly(self.on_success)
                self.exit(EXIT_OK)
                return
            line = exited_line(self.helper, rung, rc)
            if line:
                self.log(line)
        if EXHAUSTED_LINE[self.helper]:
            self.log(EXHAUSTED_LINE[self.helper])
        _call_quietly(self.on_exhausted)
        self.exit(EXIT_NO_ENCODER)


def _call_quietly(fn):
    if fn is None:
        return
    try:
        fn()
    except Exception as exc:  # the exit status must not depend on a clean-up's luck
        write_line(f"clean-up failed: {exc}")


def _terminate_quietly(proc):
    try:
        proc.terminate()
    except OSError:
        pass


def _exit_now(code):
    """Ends the helper at once: a blocking D-Bus call on the input thread, or a finally block
    of the interrupted wait, must not delay or change the exit."""
    try:
        sys.stderr.flush()
    except (OSError, ValueError):
        pass
    os._exit(code)


def run_ladder(helper, settings, probes=None, commands=None, **runner_args):
    """Builds the helper's ladder and runs it (does not return); `commands` (a Commands) is
    given the runner."""
    if probes is None:
        probes = Probes(settings.gst_inspect)
    runner_args.setdefault("gst", load_gst())
    runner = LadderRunner(helper, settings, **runner_args)
    if commands is not None:
        commands.attach(runner)
    runner.run(ladder(helper, settings, probes))
    return runner
