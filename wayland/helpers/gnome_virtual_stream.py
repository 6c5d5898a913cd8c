"""GNOME virtual stream helper: records one Mutter monitor (by connector, typically a virtual
monitor of the GNOME virtual display daemon) through Mutter's own ScreenCast service, with no
consent prompt, and writes it as H.264 (Annex B) on standard output through the encoder ladder.

Arguments: <connector> <width> <height> <fps> <kbit/s> <1|0 for 4:4:4>. Standard input: the
agent's commands ("key", "rate <kbps> <fps>"), which start the running encoder again on the same
node; its end only ends the reading (the agent stops the helper by signals).
Exit status: 0 clean end or signal, 2 PyGObject missing, 3 no PipeWire node, 4 gst-launch-1.0
missing, 5 no encoder ran; a failing Mutter call ends it with an uncaught error (1).
"""
import shutil
import sys

import encoder_ladder
import gio_bus

TAG = "[GnomeVirtualStream]"
SC_BUS = "org.gnome.Mutter.ScreenCast"
SC_PATH = "/org/gnome/Mutter/ScreenCast"
SC_SESSION = SC_BUS + ".Session"
NODE_WAIT_MS = 4000


def _int(text, default):
    try:
        return int(text)
    except (TypeError, ValueError):
        return default


def parse_args(argv):
    """(connector, width, height, fps, kbps, chroma444) from the command line, clamped again:
    the agent clamps too, but this program may be run by hand."""
    arg = lambda i: argv[i] if len(argv) > i else None
    connector = (arg(0) or "").strip()
    width = max(_int(arg(1), 1920), 320) & ~1
    height = max(_int(arg(2), 1080), 240) & ~1
    fps = min(max(_int(arg(3), 60), 15), 120)
    kbps = min(max(_int(arg(4), 15000), 2000), 80000)
    return connector, width, height, fps, kbps, arg(5) == "1"


def log(line):
    encoder_ladder.write_line(line)


def main(argv):
    connector, width, height, fps, kbps, chroma444 = parse_args(argv)
    try:
        Gio, GLib = gio_bus.load()
    except Exception as exc:
        log(f"{TAG} PyGObject unavailable: {exc}")
        return 2
    gst_launch = shutil.which("gst-launch-1.0")
    gst_inspect = shutil.which("gst-inspect-1.0")
    ffmpeg = shutil.which("ffmpeg")
    if not gst_launch:
        log(f"{TAG} gst-launch-1.0 not installed.")
        return 4

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def call(path, iface, method, args, reply, timeout):
        return gio_bus.call(bus, SC_BUS, path, iface, method, args, reply, timeout)

    (session,) = call(SC_PATH, SC_BUS, "CreateSession", GLib.Variant("(a{sv})", ({},)), "(o)",
                      5000).unpack()

    def stop_session():
        try:
            call(session, SC_SESSION, "Stop", None, None, 2000)
        except Exception:
            pass

    (stream,) = call(session, SC_SESSION, "RecordMonitor",
                     GLib.Variant("(sa{sv})", (connector, {"cursor-mode": GLib.Variant("u", 1)})),
                     "(o)", 5000).unpack()
    node = gio_bus.wait_node(bus, stream, lambda: call(session, SC_SESSION, "Start", None, None,
                                                       5000),
                             NODE_WAIT_MS, Gio.DBusSignalFlags.NO_MATCH_RULE)
    if node <= 0:
        log(f"{TAG} RecordMonitor({connector}) produced no node_id")
        stop_session()
        return 3
    log(f"{TAG} Active connector={connector} node={node} Encoded={width}x{height} fps={fps} "
        f"bitrate={kbps}kbps")
    settings = encoder_ladder.Settings(node, width, height, fps, kbps, chroma444,
                                       gst_launch=gst_launch, gst_inspect=gst_inspect,
                                       ffmpeg=ffmpeg)
    runner = encoder_ladder.LadderRunner(encoder_ladder.GNOME, settings, on_success=stop_session,
                                         on_exhausted=stop_session, on_signal=stop_session,
                                         gst=encoder_ladder.load_gst())
    commands = encoder_ladder.Commands(encoder_ladder.GNOME)
    commands.attach(runner)
    stdin = getattr(sys.stdin, "buffer", None)
    if stdin is not None:
        encoder_ladder.start_command_reader(stdin, commands)
    runner.run(encoder_ladder.ladder(encoder_ladder.GNOME, settings,
                                     encoder_ladder.Probes(gst_inspect)))
    return encoder_ladder.EXIT_NO_ENCODER  # not reached: the runner ends the helper


if __name__ == "__main__":
    encoder_ladder.default_signal_actions()
    sys.exit(main(sys.argv[1:]))
