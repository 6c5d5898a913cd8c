"""Answers the desktop portal's consent dialog on headless Mutter the way a user would: watches
the screen through Mutter's own ScreenCast, and clicks through Mutter's RemoteDesktop API.

Usage: consent.py share|cancel. Prints "answered" once it clicked; exits 1 when no dialog
showed within the deadline. Positions are those of xdg-desktop-portal-gnome 43's dialog on a
1280x720 monitor."""
import subprocess
import sys
import time

from gi.repository import Gio, GLib

W, H = 1280, 720
SHARE, CANCEL, TOGGLE = (853, 233), (430, 233), (830, 432)
# Pixels that turn blue: the Share button (beside its label), the switch's track when on.
SHARE_MARK, TOGGLE_MARK = (820, 240), (813, 432)
DEADLINE_S = 25

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
SC, RD = "org.gnome.Mutter.ScreenCast", "org.gnome.Mutter.RemoteDesktop"


def call(dest, path, iface, method, args=None, reply=None):
    return bus.call_sync(dest, path, iface, method, args,
                         GLib.VariantType(reply) if reply else None, 0, 5000, None)


(rd,) = call(RD, "/org/gnome/Mutter/RemoteDesktop", RD, "CreateSession", None, "(o)").unpack()
sid = call(RD, rd, "org.freedesktop.DBus.Properties", "Get",
           GLib.Variant("(ss)", (RD + ".Session", "SessionId")), "(v)").unpack()[0]
(sc,) = call(SC, "/org/gnome/Mutter/ScreenCast", SC, "CreateSession",
             GLib.Variant("(a{sv})", ({"remote-desktop-session-id": GLib.Variant("s", sid)},)),
             "(o)").unpack()
(stream,) = call(SC, sc, SC + ".Session", "RecordMonitor",
                 GLib.Variant("(sa{sv})", ("Meta-0", {})), "(o)").unpack()
nodes = []
loop = GLib.MainLoop()
bus.signal_subscribe(SC, SC + ".Stream", "PipeWireStreamAdded", stream, None,
                     Gio.DBusSignalFlags.NONE,
                     lambda c, s, p, i, n, v: (nodes.append(v.unpack()[0]), loop.quit()))
call(RD, rd, RD + ".Session", "Start")
GLib.timeout_add(5000, loop.quit)
loop.run()
if not nodes:
    sys.exit("no screen cast node")

# Raw RGB frames of the whole monitor; the keep-alive resends the last one while nothing moves.
reader = subprocess.Popen(
    ["gst-launch-1.0", "-q", "pipewiresrc", f"path={nodes[0]}", "keepalive-time=200", "!",
     "videoconvert", "!", f"video/x-raw,format=RGB,width={W},height={H}", "!", "fdsink", "fd=1"],
    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)


def frame():
    data = b""
    while len(data) < W * H * 3:
        chunk = reader.stdout.read(W * H * 3 - len(data))
        if not chunk:
            sys.exit("screen cast ended")
        data += chunk
    return data


def blue(img, xy):
    r, g, b = img[(xy[1] * W + xy[0]) * 3:(xy[1] * W + xy[0]) * 3 + 3]
    return b > 180 and r < 120 and b - r > 100


def click(xy):
    S = RD + ".Session"
    call(RD, rd, S, "NotifyPointerMotionAbsolute",
         GLib.Variant("(sdd)", (stream, float(xy[0]), float(xy[1]))))
    time.sleep(0.1)  # Mutter wants the pointer settled before the press
    call(RD, rd, S, "NotifyPointerButton", GLib.Variant("(ib)", (0x110, True)))
    call(RD, rd, S, "NotifyPointerButton", GLib.Variant("(ib)", (0x110, False)))


deadline = time.monotonic() + DEADLINE_S
want = sys.argv[1] if len(sys.argv) > 1 else "share"
# A first motion: the first event of a new RemoteDesktop session may be lost.
call(RD, rd, RD + ".Session", "NotifyPointerMotionAbsolute",
     GLib.Variant("(sdd)", (stream, 1.0, 1.0)))
while time.monotonic() < deadline and not blue(frame(), SHARE_MARK):
    pass
if time.monotonic() >= deadline:
    sys.exit(1)
if want == "cancel":
    click(CANCEL)
else:
    # Input too: switch on remote interaction, then share once the switch shows it.
    while time.monotonic() < deadline:
        click(TOGGLE)
        t = time.monotonic() + 1.5
        on = False
        while time.monotonic() < t and not on:
            on = blue(frame(), TOGGLE_MARK)
        if on:
            break
    click(SHARE)
print("answered", flush=True)
reader.kill()
call(RD, rd, RD + ".Session", "Stop")
