"""GNOME virtual display daemon.

Owns the agent's GNOME virtual monitors. Mutter makes a virtual monitor for a ScreenCast session
that records one (RecordVirtual) and removes it when the session stops, so this process holds
those sessions for as long as the monitors should live. One JSON request per line arrives on
standard input, one JSON reply per line leaves on standard output:

  {"cmd": "set", "count": n, "w": W, "h": H}   -> state
  {"cmd": "configure", "w": W, "h": H}         -> state
  {"cmd": "in", "line": "M 0.5 0.5", "connector": "Meta-1"}
                                                -> no reply (input for the monitor of that
                                                   connector; without one, the newest)
  {"cmd": "quit"}                               -> no reply; the daemon ends
  anything else                                 -> state

The layout is read and applied with gdctl where it exists, else through
org.gnome.Mutter.DisplayConfig, which is what gdctl itself calls (Mutter before 48 has no gdctl).
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from collections import deque

import gio_bus

RD_BUS = "org.gnome.Mutter.RemoteDesktop"
RD_PATH = "/org/gnome/Mutter/RemoteDesktop"
RD_SESSION = RD_BUS + ".Session"
SC_BUS = "org.gnome.Mutter.ScreenCast"
SC_PATH = "/org/gnome/Mutter/ScreenCast"
SC_SESSION = SC_BUS + ".Session"
SC_STREAM = SC_BUS + ".Stream"
DC_BUS = "org.gnome.Mutter.DisplayConfig"
DC_PATH = "/org/gnome/Mutter/DisplayConfig"
PROPS = "org.freedesktop.DBus.Properties"

MAX_MONITORS = 4
NODE_WAIT_MS = 4000
CONNECTOR_WAIT = 5.0
QUEUE_LIMIT = 256
# Mutter names a monitor it made for a RecordVirtual stream so; its own headless monitors and
# real outputs are the ones to keep in front.
VIRTUAL_PRODUCT = "Virtual remote monitor"
# A request line longer than this is garbage: dropped rather than buffered without end.
MAX_LINE = 1 << 20


# ---------------------------------------------------------------------------------------------
# Pure parts: sizes, keeper command lines, layout reading and the commands that apply a layout.

def clamp_size(w, h):
    """Width and height of a new virtual monitor: 1920x1080 for missing or 0, clamped, even."""
    w = int(w or 0) or 1920
    h = int(h or 0) or 1080
    return min(max(w, 640), 3840) & ~1, min(max(h, 480), 3840) & ~1


def set_target(count):
    return min(max(int(count or 0), 0), MAX_MONITORS)


def keeper_commands(gst, node, w, h):
    """The keeper pipeline and its simpler fall-back. The keeper consumes the stream, which keeps
    the monitor alive; its caps are where the size reaches Mutter. The rate is capped with
    max-framerate: Mutter offers a variable rate (framerate=0/1) and refuses a fixed range."""
    src = [gst, "-q", "pipewiresrc", "path=%d" % node, "do-timestamp=true", "!"]
    keeper = src + ["video/x-raw,width=%d,height=%d,max-framerate=(fraction)[1/1,15/1]" % (w, h),
                    "!", "queue", "max-size-buffers=1", "leaky=downstream", "!",
                    "fakesink", "sync=false", "async=false"]
    simple = src + ["video/x-raw,width=%d,height=%d" % (w, h), "!",
                    "fakesink", "sync=false", "async=false"]
    return keeper, simple


class Layout:
    """What is on screen: the monitors to keep in front (`physical`, each a dict with connector,
    x, y, scale, transform, primary) and the Meta connectors, in the order listed."""

    def __init__(self):
        self.physical = []
        self.meta = []

    def sorted_physical(self):
        return sorted(self.physical, key=lambda p: (not p["primary"], p["x"], p["y"]))


MONITOR_RE = re.compile(r"Monitor\s+(\S+)\s+")
POSITION_RE = re.compile(r"\((-?\d+),\s*(-?\d+)\)")
SCALE_RE = re.compile(r"Scale:\s*([0-9.]+)")
TREE_RE = re.compile(r"[\u2514\u251c]\u2500\u2500\s*([A-Za-z0-9._-]+)(?:\s|$)")


def parse_gdctl_show(text):
    layout = Layout()
    seen = set()
    logical = False
    cur = None

    def add_meta(name):
        if name not in layout.meta:
            layout.meta.append(name)

    for raw in text.splitlines():
        line = raw.strip()
        if not logical:
            if line.startswith("Logical monitors:"):
                logical = True
                continue
            m = MONITOR_RE.search(line)
            if m and m.group(1).startswith("Meta-"):
                add_meta(m.group(1))
            continue
        if "Logical monitor #" in line:
            cur = {"transform": "normal", "scale": None, "primary": False, "x": 0, "y": 0}
        elif "Position:" in line:
            m = POSITION_RE.search(line)
            if m and cur is not None:
                cur["x"], cur["y"] = int(m.group(1)), int(m.group(2))
        elif "Scale:" in line:
            m = SCALE_RE.search(line)
            if m and cur is not None:
                cur["scale"] = m.group(1)
        elif "Transform:" in line:
            if cur is not None:
                cur["transform"] = line.split("Transform:", 1)[1].strip() or "normal"
        elif "Primary:" in line:
            if cur is not None:
                cur["primary"] = line.split("Primary:", 1)[1].strip().lower() == "yes"
        else:
            m = TREE_RE.search(line)
            if not m:
                continue
            name = m.group(1)
            if name.startswith("Meta-"):
                add_meta(name)
            elif name not in seen and cur is not None:
                seen.add(name)
                layout.physical.append(dict(cur, connector=name))
    return layout


def gdctl_set_args(gdctl, physical, virtual, new):
    """`gdctl set` placing the physical monitors (sorted) as they are, then the virtual ones
    to their right, oldest first, the new one last."""
    args = [gdctl, "set"]
    prev = None
    for p in physical:
        args += ["-L", "-M", p["connector"]]
        if p.get("scale"):
            args += ["-s", p["scale"]]
        if p.get("transform", "normal") != "normal":
            args += ["-t", p["transform"]]
        if p.get("primary"):
            args.append("-p")
        if prev is not None:
            args += ["--right-of", prev]
        prev = p["connector"]
    for conn in list(virtual) + [new]:
        args += ["-L", "-M", conn, "--right-of", prev]
        prev = conn
    return args


TRANSFORMS = ["normal", "90", "180", "270", "flipped", "flipped-90", "flipped-180", "flipped-270"]


class DisplayState:
    """org.gnome.Mutter.DisplayConfig.GetCurrentState, unpacked:
    (serial, monitors a((ssss)a(siiddada{sv})a{sv}), logical a(iiduba(ssss)a{sv}), props)."""

    def __init__(self, unpacked):
        self.serial, monitors, logical, props = unpacked
        self.logical_layout = int(props.get("layout-mode", 1)) == 1
        self.modes = {}  # connector -> (mode id, width, height, preferred scale)
        self.products = {}
        self.order = []
        for ident, modes, _ in monitors:
            conn = ident[0]
            self.order.append(conn)
            self.products[conn] = ident[2]
            for mode in modes:
                if mode[6].get("is-current"):
                    self.modes[conn] = (mode[0], int(mode[1]), int(mode[2]), float(mode[4]))
        self.placed = {}  # connector -> (x, y, scale, transform, primary)
        for x, y, scale, transform, primary, idents, _ in logical:
            for ident in idents:
                self.placed[ident[0]] = (int(x), int(y), float(scale), int(transform), bool(primary))

    def layout(self):
        out = Layout()
        for conn in self.order:
            if conn.startswith("Meta-"):
                out.meta.append(conn)
            if conn in self.placed and self.products.get(conn) != VIRTUAL_PRODUCT:
                x, y, scale, transform, primary = self.placed[conn]
                out.physical.append({"connector": conn, "x": x, "y": y, "scale": scale,
                                     "transform": TRANSFORMS[transform % 8], "primary": primary})
        return out

    def apply_plan(self, physical, virtual):
        """Logical monitors for ApplyMonitorsConfig: the same placement as gdctl_set_args. A
        monitor without a current mode (not negotiated yet) cannot be placed and is left out."""
        entries = []
        x = 0
        have_primary = False
        real = [p["connector"] for p in physical]
        for conn in real + list(virtual):
            if conn not in self.modes:
                continue
            mode_id, w, h, preferred = self.modes[conn]
            _, _, scale, transform, primary = self.placed.get(conn, (0, 0, preferred or 1.0, 0,
                                                                     False))
            # As with gdctl, only a real monitor keeps the primary flag.
            primary = primary and conn in real and not have_primary
            have_primary = have_primary or primary
            if transform % 2:
                w, h = h, w
            if self.logical_layout and scale > 0:
                w = int(round(w / scale))
            entries.append([x, 0, scale, transform, primary, [(conn, mode_id, {})]])
            x += w
        if entries and not have_primary:
            entries[0][4] = True
        return [tuple(e) for e in entries]


class InputQueue:
    """Input lines waiting for Mutter, each for its monitor (a connector, or None for the newest).
    Absolute positions are coalesced (the newest wins) and relative motions summed; any other
    event, or one for another monitor, first queues the pending motion, so order holds. At most
    QUEUE_LIMIT entries wait; the oldest go first."""

    def __init__(self, limit=QUEUE_LIMIT):
        self.cv = threading.Condition()
        self.items = deque(maxlen=limit)
        self.abs = None
        self.rel = None
        self.target = None
        self.stopped = False

    def _flush_motion(self):
        if self.abs is not None:
            self.items.append((self.target, self.abs))
            self.abs = None
        if self.rel is not None:
            self.items.append((self.target, self.rel))
            self.rel = None

    def _push(self, line, target):
        event = parse_input(line)
        if event is None:
            return
        if target != self.target:
            self._flush_motion()
            self.target = target
        if event[0] == "M":
            self.abs = event
        elif event[0] == "R":
            dx, dy = (self.rel[1], self.rel[2]) if self.rel else (0.0, 0.0)
            self.rel = ("R", dx + event[1], dy + event[2])
        else:
            self._flush_motion()
            self.items.append((target, event))

    def push(self, lines, target=None):
        """`lines` are input lines for `target`, or (line, target) pairs."""
        with self.cv:
            for line in lines:
                if isinstance(line, tuple):
                    self._push(*line)
                else:
                    self._push(line, target)
            self.cv.notify()

    def stop(self):
        with self.cv:
            self.stopped = True
            self.cv.notify()

    def take_routed(self, timeout=0.05):
        """Everything waiting plus the pending motion as (target, event) pairs, after waiting up
        to `timeout` for work; None once stopped."""
        with self.cv:
            if not (self.items or self.abs or self.rel or self.stopped):
                self.cv.wait(timeout)
            if self.stopped:
                return None
            self._flush_motion()
            batch = list(self.items)
            self.items.clear()
            return batch

    def take(self, timeout=0.05):
        """The events of take_routed without their targets."""
        batch = self.take_routed(timeout)
        return None if batch is None else [event for _, event in batch]


def parse_input(line):
    """One input line as an event tuple, or None when malformed."""
    if not isinstance(line, str):
        return None
    words = line.split(" ", 3)
    try:
        if words[0] == "M" and len(words) == 3:
            return ("M", min(max(float(words[1]), 0.0), 1.0), min(max(float(words[2]), 0.0), 1.0))
        if words[0] == "R" and len(words) == 3:
            return ("R", float(words[1]), float(words[2]))
        if words[0] == "B" and len(words) == 3:
            return ("B", int(words[1]), words[2] != "0")
        if words[0] == "W" and len(words) == 2:
            return ("W", int(words[1]))
        if words[0] == "K" and len(words) == 3:
            return ("K", int(words[1]), words[2] != "0")
    except ValueError:
        return None
    return None


def state_reply(records, error=None):
    out = {"ok": error is None, "count": len(records),
           "monitors": [{"connector": r.connector, "node_id": r.node_id, "width": r.w,
                         "height": r.h} for r in records]}
    if error is not None:
        out["error"] = error
    return out


def request_lines(fd):
    """Yields the lines of `fd` in the batches they arrived in, so that input written together
    is queued together."""
    buf = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except InterruptedError:
            continue
        if not chunk:
            return
        buf += chunk
        *lines, buf = buf.split(b"\n")
        if len(buf) > MAX_LINE:
            buf = b""
        yield [line.decode("utf-8", "replace") for line in lines]


# ---------------------------------------------------------------------------------------------
# Mutter.

class Record:
    def __init__(self):
        self.rd = None
        self.sc = None
        self.stream_path = None
        self.mapping_id = ""
        self.node_id = 0
        self.w = 0
        self.h = 0
        self.connector = ""
        self.keeper = None


class Daemon:
    def __init__(self, Gio, GLib, bus, gst, gdctl):
        self.Gio, self.GLib, self.bus = Gio, GLib, bus
        self.gst, self.gdctl = gst, gdctl
        self.lock = threading.RLock()
        self.records = []
        # The monitor being made, not listed yet: a signal arriving meanwhile must end it too.
        self.making = None
        self.queue = InputQueue()

    # D-Bus -------------------------------------------------------------------------------------
    def call(self, dest, path, iface, method, args=None, reply=None, timeout=5000, flags=None):
        return gio_bus.call(self.bus, dest, path, iface, method, args, reply, timeout, flags)

    def get_prop(self, dest, path, iface, name, timeout):
        v = self.call(dest, path, PROPS, "Get", self.GLib.Variant("(ss)", (iface, name)), "(v)",
                      timeout)
        return v.unpack()[0]

    # Layout ------------------------------------------------------------------------------------
    def display_state(self):
        v = self.call(DC_BUS, DC_PATH, DC_BUS, "GetCurrentState", None,
                      "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})", 3000)
        return DisplayState(v.unpack())

    def read_layout(self):
        """The layout now, or None when neither gdctl nor DisplayConfig can tell."""
        try:
            if self.gdctl:
                r = subprocess.run([self.gdctl, "show"], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=3)
                if r.returncode != 0:
                    return None
                return parse_gdctl_show(r.stdout.decode("utf-8", "replace"))
            return self.display_state().layout()
        except Exception:
            return None

    def apply_layout(self, before, existing, new):
        physical = before.sorted_physical()
        if not physical:
            return
        try:
            if self.gdctl:
                subprocess.run(gdctl_set_args(self.gdctl, physical, existing, new),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=4)
            else:
                state = self.display_state()
                plan = state.apply_plan(physical, list(existing) + [new])
                if plan:
                    self.call(DC_BUS, DC_PATH, DC_BUS, "ApplyMonitorsConfig",
                              self.GLib.Variant("(uua(iiduba(ssa{sv}))a{sv})",
                                                (state.serial, 1, plan, {})), None, 4000)
            time.sleep(0.25)
        except Exception:
            pass

    def find_connector(self, before, default):
        """The Meta connector that appeared since `before`. Mutter adds the monitor once the
        keeper has negotiated, which takes a while on a busy machine (or one whose GStreamer
        registry is being rebuilt). A connector that was there before is never the new one."""
        if before is None:
            return default
        known = set(before.meta)
        deadline = time.monotonic() + CONNECTOR_WAIT
        while True:
            now = self.read_layout()
            if now is not None:
                fresh = [c for c in now.meta if c not in known]
                if fresh:
                    return fresh[-1]
            if time.monotonic() >= deadline:
                return default
            time.sleep(0.12)

    # Monitors ----------------------------------------------------------------------------------
    def wait_node(self, stream, start):
        return gio_bus.wait_node(self.bus, stream, start, NODE_WAIT_MS)

    def stop_sessions(self, rec):
        for path, iface, bus in ((rec.rd, RD_SESSION, RD_BUS), (rec.sc, SC_SESSION, SC_BUS)):
            if path:
                try:
                    self.call(bus, path, iface, "Stop", None, None, 3000)
                except Exception:
                    pass
                return

    def create(self, w, h):
        GLib = self.GLib
        before = self.read_layout()
        rec = Record()
        rec.w, rec.h = w, h
        self.making = rec
        try:
            rd_id = None
            try:
                (rec.rd,) = self.call(RD_BUS, RD_PATH, RD_BUS, "CreateSession", None, "(o)",
                                      4000).unpack()
                rd_id = self.get_prop(RD_BUS, rec.rd, RD_SESSION, "SessionId", 4000)
            except Exception:
                if rec.rd:
                    self.stop_sessions(rec)
                rec.rd = None
            opts = {"remote-desktop-session-id": GLib.Variant("s", rd_id)} if rec.rd else {}
            (rec.sc,) = self.call(SC_BUS, SC_PATH, SC_BUS, "CreateSession",
                                  GLib.Variant("(a{sv})", (opts,)), "(o)", 5000).unpack()
            props = {"cursor-mode": GLib.Variant("u", 1), "is-platform": GLib.Variant("b", True)}
            (rec.stream_path,) = self.call(SC_BUS, rec.sc, SC_SESSION, "RecordVirtual",
                                           GLib.Variant("(a{sv})", (props,)), "(o)",
                                           5000).unpack()

            def start():
                if rec.rd:
                    self.call(RD_BUS, rec.rd, RD_SESSION, "Start", None, None, 5000)
                else:
                    self.call(SC_BUS, rec.sc, SC_SESSION, "Start", None, None, 5000)

            rec.node_id = self.wait_node(rec.stream_path, start)
            if rec.node_id <= 0:
                raise RuntimeError("Mutter RecordVirtual returned no PipeWire node_id")
            try:
                params = self.get_prop(SC_BUS, rec.stream_path, SC_STREAM, "Parameters", 3000)
                if "mapping-id" in params:
                    rec.mapping_id = str(params["mapping-id"])
            except Exception:
                pass
            if self.gst:
                rec.keeper = self.start_keeper(rec.node_id, w, h)
            with self.lock:
                existing = [r.connector for r in self.records]
            rec.connector = self.find_connector(before, "Meta-%d" % len(existing))
            if before is not None:
                self.apply_layout(before, existing, rec.connector)
        except BaseException:
            # A half-made monitor would live on in Mutter with nobody to remove it.
            self.making = None
            self.release(rec)
            raise
        with self.lock:
            self.records.append(rec)
            self.making = None

    def start_keeper(self, node, w, h):
        keeper, simple = keeper_commands(self.gst, node, w, h)
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)
        p = subprocess.Popen(keeper, **quiet)
        time.sleep(0.25)
        if p.poll() is not None:
            p = subprocess.Popen(simple, **quiet)
        return p

    def release(self, rec):
        if rec.keeper is not None:
            try:
                rec.keeper.terminate()
                rec.keeper.wait(2)
            except Exception:
                try:
                    rec.keeper.kill()
                    rec.keeper.wait(2)
                except Exception:
                    pass
        self.stop_sessions(rec)

    def remove_newest(self):
        with self.lock:
            if not self.records:
                return
            rec = self.records.pop()
        self.release(rec)

    def stop_all(self):
        while True:
            with self.lock:
                if not self.records:
                    return
            self.remove_newest()

    # Requests ----------------------------------------------------------------------------------
    def state(self, error=None):
        with self.lock:
            return state_reply(list(self.records), error)

    def handle_set(self, req):
        target = set_target(req.get("count"))
        w, h = clamp_size(req.get("w"), req.get("h"))
        while len(self.records) > target:
            self.remove_newest()
        while len(self.records) < target:
            self.create(w, h)

    def handle_configure(self, req):
        w, h = clamp_size(req.get("w"), req.get("h"))
        with self.lock:
            newest = self.records[-1] if self.records else None
        if newest is not None and (newest.w, newest.h) != (w, h):
            self.remove_newest()
            self.create(w, h)

    # Input -------------------------------------------------------------------------------------
    def input_worker(self):
        while True:
            batch = self.queue.take_routed(0.05)
            if batch is None:
                return
            for target, event in batch:
                # The monitor being viewed takes its input; a line that names none goes to the
                # newest, and one for a monitor that is gone is dropped.
                with self.lock:
                    if target is None:
                        rec = self.records[-1] if self.records else None
                    else:
                        rec = next((r for r in self.records if r.connector == target), None)
                if rec is None or not rec.rd:
                    continue
                try:
                    self.send_input(rec, event)
                except Exception:
                    pass

    def send_input(self, rec, event):
        GLib = self.GLib
        flags = self.Gio.DBusCallFlags.NO_AUTO_START
        kind = event[0]
        if kind == "M":
            ref = rec.mapping_id or rec.stream_path
            args, method, timeout = (GLib.Variant("(sdd)", (ref, event[1] * rec.w,
                                                            event[2] * rec.h)),
                                     "NotifyPointerMotionAbsolute", 250)
        elif kind == "R":
            args, method, timeout = (GLib.Variant("(dd)", (event[1], event[2])),
                                     "NotifyPointerMotionRelative", 250)
        elif kind == "B":
            args, method, timeout = (GLib.Variant("(ib)", (event[1], event[2])),
                                     "NotifyPointerButton", 350)
        elif kind == "W":
            args, method, timeout = (GLib.Variant("(ui)", (0, event[1])),
                                     "NotifyPointerAxisDiscrete", 350)
        else:
            args, method, timeout = (GLib.Variant("(ub)", (event[1], event[2])),
                                     "NotifyKeyboardKeysym", 350)
        self.call(RD_BUS, rec.rd, RD_SESSION, method, args, None, timeout, flags)


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def main():
    try:
        Gio, GLib = gio_bus.load()
    except Exception as exc:
        emit({"ok": False, "error": "PyGObject unavailable: %s" % exc})
        sys.exit(2)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    daemon = Daemon(Gio, GLib, bus, shutil.which("gst-launch-1.0"), shutil.which("gdctl"))
    threading.Thread(target=daemon.input_worker, daemon=True).start()

    def on_signal(_signo, _frame):
        daemon.queue.stop()
        making = daemon.making
        if making is not None:
            daemon.release(making)
        daemon.stop_all()
        os._exit(0)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    emit(daemon.state())

    for batch in request_lines(0):
        inputs = []
        for raw in batch:
            if not raw.strip():
                continue
            try:
                req = json.loads(raw)
            except ValueError:
                continue
            if not isinstance(req, dict):
                continue
            cmd = req.get("cmd")
            if cmd == "in":
                target = req.get("connector")
                inputs.append((req.get("line"), target if isinstance(target, str) else None))
                continue
            if inputs:
                daemon.queue.push(inputs)
                inputs = []
            if cmd == "quit":
                daemon.queue.stop()
                daemon.stop_all()
                sys.stdout.flush()
                os._exit(0)
            try:
                if cmd == "set":
                    daemon.handle_set(req)
                elif cmd == "configure":
                    daemon.handle_configure(req)
                emit(daemon.state())
            except Exception as exc:
                emit(daemon.state(str(exc)))
        if inputs:
            daemon.queue.push(inputs)
    daemon.queue.stop()
    daemon.stop_all()
    sys.exit(0)


if __name__ == "__main__":
    main()
