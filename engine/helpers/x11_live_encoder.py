"""A live H.264 encoder of one X11 monitor: GStreamer's ximagesrc and x264enc, FLV on standard
output (each picture leaves whole as soon as it is encoded), commands on standard input.

    x11_live_encoder.py DISPLAY LEFT TOP WIDTH HEIGHT OUT_WIDTH OUT_HEIGHT FPS KBPS VBV_MS GOP

Unlike an encoder behind a command line, this one takes what a stream asks while it runs:
"key" makes the next picture a key picture (IDR, with its parameter sets), "rate <kbps> <fps>"
sets the bit rate at once (the frame rate is the agent's to change: it starts another helper).
Any other line is ignored. The helper ends when its input closes, on SIGTERM, or when the
pipeline fails (the reason on standard error). Exit status 3: this machine lacks a piece
(PyGObject's GStreamer, ximagesrc or x264enc), so that the agent uses another way.
"""
import os
import signal
import sys
import threading

MISSING = 3


def fail_missing(what):
    sys.stderr.write("live encoder unavailable: %s\n" % what)
    sys.exit(MISSING)


try:
    import gi
    gi.require_version("Gst", "1.0")
    gi.require_version("GstVideo", "1.0")
    from gi.repository import GLib, Gst, GstVideo
except (ImportError, ValueError) as e:
    fail_missing("GStreamer for Python (%s)" % e)

NUMBERS = ("left", "top", "width", "height", "out_width", "out_height", "fps", "kbps", "vbv_ms",
           "gop")


def parse_args(argv):
    """The settings from the command line; ValueError for anything out of place."""
    if len(argv) != 1 + len(NUMBERS):
        raise ValueError("expected DISPLAY and %d numbers" % len(NUMBERS))
    display = argv[0]
    if not display or any(c.isspace() or not c.isprintable() for c in display):
        raise ValueError("bad display name")
    s = {"display": display}
    for name, text in zip(NUMBERS, argv[1:]):
        if not (text.isascii() and text.isdigit()) or len(text) > 7:
            raise ValueError("bad %s" % name)
        s[name] = int(text)
    if s["width"] < 2 or s["height"] < 2 or s["out_width"] < 2 or s["out_height"] < 2:
        raise ValueError("bad size")
    if not 1 <= s["fps"] <= 240 or not 1 <= s["kbps"] <= 2048000 or s["gop"] < 1:
        raise ValueError("bad rate")
    return s


def parse_command(line):
    """("key",), ("rate", kbps, fps) or None for a line that is neither."""
    words = line.split()
    if words == ["key"]:
        return ("key",)
    if len(words) == 3 and words[0] == "rate" and all(w.isdigit() and len(w) <= 7 for w in words[1:]):
        kbps, fps = int(words[1]), int(words[2])
        if kbps >= 1:
            return ("rate", kbps, fps)
    return None


def make(factory, **props):
    element = Gst.ElementFactory.make(factory, None)
    if element is None:
        fail_missing("GStreamer element %s" % factory)
    for key, value in props.items():
        element.set_property(key.replace("_", "-"), value)
    return element


def build_pipeline(s):
    """ximagesrc -> rate and size -> I420 -> x264enc -> flvmux -> standard output."""
    src = make("ximagesrc", display_name=s["display"], startx=s["left"], starty=s["top"],
               endx=s["left"] + s["width"] - 1, endy=s["top"] + s["height"] - 1,
               use_damage=False, show_pointer=True)
    rate = make("capsfilter", caps=Gst.Caps.from_string("video/x-raw,framerate=%d/1" % s["fps"]))
    scale = make("videoscale", method=1)  # bilinear, as cheap as the picture allows
    convert = make("videoconvert", n_threads=max(1, min(4, os.cpu_count() or 1)))
    size = make("capsfilter", caps=Gst.Caps.from_string(
        "video/x-raw,format=I420,width=%d,height=%d" % (s["out_width"], s["out_height"])))
    enc = make("x264enc", tune="zerolatency", speed_preset="ultrafast", bitrate=s["kbps"],
               vbv_buf_capacity=s["vbv_ms"], key_int_max=s["gop"], bframes=0, aud=True,
               byte_stream=False)
    avc = make("capsfilter", caps=Gst.Caps.from_string("video/x-h264,stream-format=avc,alignment=au"))
    mux = make("flvmux", streamable=True)
    sink = make("fdsink", fd=1, sync=False)
    pipeline = Gst.Pipeline.new("live")
    chain = [src, rate, scale, convert, size, enc, avc, mux, sink]
    for element in chain:
        pipeline.add(element)
    for a, b in zip(chain, chain[1:]):
        if not a.link(b):
            raise RuntimeError("cannot link %s to %s" % (a.get_factory().get_name(),
                                                         b.get_factory().get_name()))
    return pipeline, enc


class Encoder:
    def __init__(self, pipeline, enc, loop):
        self.pipeline = pipeline
        self.enc = enc
        self.loop = loop
        self.status = 0

    def command(self, cmd):
        """Runs on the main loop: a parsed command line."""
        if cmd[0] == "key":
            event = GstVideo.video_event_new_upstream_force_key_unit(Gst.CLOCK_TIME_NONE, True, 0)
            self.enc.get_static_pad("src").send_event(event)
        elif cmd[0] == "rate":
            self.enc.set_property("bitrate", min(cmd[1], 2048000))
        return False

    def on_message(self, _bus, message):
        if message.type == Gst.MessageType.ERROR:
            err, debug = message.parse_error()
            sys.stderr.write("live encoder: %s (%s)\n" % (err.message, debug or ""))
            self.status = 1
            self.loop.quit()
        elif message.type == Gst.MessageType.EOS:
            self.loop.quit()

    def read_commands(self):
        """A thread of its own: standard input, line by line, until it closes. A line is read
        256 bytes at most at a time (the rest of a longer one reads as lines that are no
        command)."""
        while True:
            raw = sys.stdin.buffer.readline(256)
            if not raw:
                break
            cmd = parse_command(raw.decode("ascii", "replace"))
            if cmd:
                GLib.idle_add(self.command, cmd)
        GLib.idle_add(self.loop.quit)


def main():
    try:
        settings = parse_args(sys.argv[1:])
    except ValueError as e:
        sys.stderr.write("live encoder: %s\n" % e)
        return 2
    Gst.init(None)
    pipeline, enc = build_pipeline(settings)
    loop = GLib.MainLoop()
    encoder = Encoder(pipeline, enc, loop)
    bus = pipeline.get_bus()
    bus.add_signal_watch()
    bus.connect("message", encoder.on_message)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: loop.quit() or False)
    threading.Thread(target=encoder.read_commands, daemon=True).start()
    if pipeline.set_state(Gst.State.PLAYING) == Gst.StateChangeReturn.FAILURE:
        sys.stderr.write("live encoder: the pipeline does not start\n")
        return 1
    try:
        loop.run()
    finally:
        pipeline.set_state(Gst.State.NULL)
    return encoder.status


if __name__ == "__main__":
    sys.exit(main())
