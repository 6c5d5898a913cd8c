"""The GNOME virtual display daemon: its pure parts, the daemon against mocked Mutter services
(what real Mutter cannot be made to do), and against a real headless Mutter 43."""
import json
import os
import select
import signal
import subprocess
import time

import pytest

import gnome_vdd_daemon as d
from helper_fixtures import MOCKS, helper_command
from services import SYSTEM_PYTHON, wait_for

DAEMON = "vdd/helpers/gnome_vdd_daemon.py"


# --- pure parts -------------------------------------------------------------------------------

@pytest.mark.parametrize("w,h,want", [
    (None, None, (1920, 1080)), (0, 0, (1920, 1080)), (100, 100, (640, 480)),
    (9999, 9999, (3840, 3840)), (1367, 769, (1366, 768)), (1280, 720, (1280, 720)),
])
def test_sizes_are_defaulted_clamped_and_even(w, h, want):
    assert d.clamp_size(w, h) == want


@pytest.mark.parametrize("count,want", [(None, 0), (-1, 0), (2, 2), (6, 4)])
def test_set_target_is_clamped(count, want):
    assert d.set_target(count) == want


def test_keeper_caps_the_rate_in_a_way_mutter_43_negotiates():
    keeper, simple = d.keeper_commands("/usr/bin/gst-launch-1.0", 41, 1024, 768)
    assert keeper == ["/usr/bin/gst-launch-1.0", "-q", "pipewiresrc", "path=41", "do-timestamp=true",
                      "!", "video/x-raw,width=1024,height=768,max-framerate=(fraction)[1/1,15/1]",
                      "!", "queue", "max-size-buffers=1", "leaky=downstream", "!", "fakesink",
                      "sync=false", "async=false"]
    # A fixed framerate range never negotiates with Mutter 43's variable-rate streams.
    assert not any(w.startswith("video/x-raw") and ",framerate=" in w for w in keeper)
    assert simple[-5:] == ["video/x-raw,width=1024,height=768", "!", "fakesink", "sync=false",
                           "async=false"]


GDCTL_SHOW = """\
Monitors:
├──Monitor eDP-1 (Built-in display)
│  ├──Vendor: BOE
│  └──Current mode
│     └──2560x1600@60.000
├──Monitor HDMI-1 (LG)
│  └──Current mode
│     └──1920x1080@60.000
└──Monitor Meta-0 (Virtual remote monitor)
   └──Current mode
      └──1280x720@60.000

Logical monitors:
├──Logical monitor #1
│  ├──Position: (1920, 0)
│  ├──Scale: 1.25
│  ├──Transform: normal
│  ├──Primary: yes
│  ├──Monitors: (1)
│  │  └──eDP-1 (Built-in display)
├──Logical monitor #2
│  ├──Position: (0, -200)
│  ├──Scale: 1.0
│  ├──Transform: 90
│  ├──Primary: no
│  ├──Monitors: (1)
│  │  └──HDMI-1 (LG)
└──Logical monitor #3
   ├──Position: (3968, 0)
   ├──Scale: 1
   ├──Transform:
   ├──Primary: NO
   └──Monitors: (1)
      └──Meta-0 (Virtual remote monitor)
"""


def test_gdctl_show_gives_physical_monitors_and_meta_connectors():
    layout = d.parse_gdctl_show(GDCTL_SHOW)
    assert layout.meta == ["Meta-0"]
    assert [(p["connector"], p["x"], p["y"], p["scale"], p["transform"], p["primary"])
            for p in layout.sorted_physical()] == [
        ("eDP-1", 1920, 0, "1.25", "normal", True), ("HDMI-1", 0, -200, "1.0", "90", False)]


@pytest.mark.parametrize("text", ["", "garbage\n", "Logical monitors:\n└──x y\n"])
def test_gdctl_show_without_a_layout_gives_nothing(text):
    layout = d.parse_gdctl_show(text)
    assert (layout.physical, layout.meta) == ([], [])


def test_gdctl_set_keeps_physical_monitors_and_puts_virtual_ones_right():
    physical = d.parse_gdctl_show(GDCTL_SHOW).sorted_physical()
    assert d.gdctl_set_args("gdctl", physical, ["Meta-0"], "Meta-1") == [
        "gdctl", "set", "-L", "-M", "eDP-1", "-s", "1.25", "-p",
        "-L", "-M", "HDMI-1", "-s", "1.0", "-t", "90", "--right-of", "eDP-1",
        "-L", "-M", "Meta-0", "--right-of", "HDMI-1",
        "-L", "-M", "Meta-1", "--right-of", "Meta-0"]


def _state(layout_mode=1):
    mode = lambda name, w, h: (name, w, h, 60.0, 1.0, [1.0, 2.0], {"is-current": True})
    monitors = [
        (("DP-1", "V", "Screen", "1"), [mode("2560x1440@60", 2560, 1440)], {}),
        (("HDMI-2", "V", "Screen", "2"), [("1920x1080@50", 1920, 1080, 50.0, 1.0, [1.0], {}),
                                          mode("1920x1080@60", 1920, 1080)], {}),
        (("Meta-0", "MetaVendor", d.VIRTUAL_PRODUCT, "3"), [mode("1024x768@15", 1024, 768)], {}),
        (("Meta-1", "MetaVendor", d.VIRTUAL_PRODUCT, "4"), [], {}),  # not negotiated yet
    ]
    ident = lambda c: (c, "V", "x", "y")
    logical = [(0, 0, 1.0, 1, False, [ident("HDMI-2")], {}),
               (1080, 0, 2.0, 0, True, [ident("DP-1")], {}),
               (2360, 0, 1.0, 0, False, [ident("Meta-0")], {})]
    return d.DisplayState((7, monitors, logical, {"layout-mode": layout_mode}))


@pytest.mark.parametrize("layout_mode,x", [(1, [0, 1280, 2360]), (2, [0, 2560, 3640])])
def test_display_config_plan_matches_the_gdctl_placement(layout_mode, x):
    state = _state(layout_mode)
    layout = state.layout()
    assert layout.meta == ["Meta-0", "Meta-1"]
    physical = layout.sorted_physical()
    assert [p["connector"] for p in physical] == ["DP-1", "HDMI-2"]
    plan = state.apply_plan(physical, ["Meta-0", "Meta-1"])
    # DP-1 keeps scale 2 and primary; HDMI-2 its rotation (a portrait width); Meta-1 has no mode.
    assert plan == [
        (x[0], 0, 2.0, 0, True, [("DP-1", "2560x1440@60", {})]),
        (x[1], 0, 1.0, 1, False, [("HDMI-2", "1920x1080@60", {})]),
        (x[2], 0, 1.0, 0, False, [("Meta-0", "1024x768@15", {})]),
    ]


def test_input_queue_coalesces_motion_and_keeps_order():
    q = d.InputQueue()
    q.push(["M 0.1 0.1", "R 1 2", "M 0.2 0.3", "R 3 4", "B 272 1", "M 2 -1", "K 65 1", "bogus",
            "M x y", "W -2", "B 272 0"])
    assert q.take(0) == [("M", 0.2, 0.3), ("R", 4.0, 6.0), ("B", 272, True), ("M", 1.0, 0.0),
                         ("K", 65, True), ("W", -2), ("B", 272, False)]
    assert q.take(0) == []


def test_input_queue_drops_the_oldest_past_its_limit():
    q = d.InputQueue()
    q.push(["K %d 1" % i for i in range(300)])
    batch = q.take(0)
    assert len(batch) == 256 and batch[0] == ("K", 44, True) and batch[-1] == ("K", 299, True)
    q.stop()
    assert q.take(0) is None


@pytest.mark.parametrize("line", ["M 0.5", "M 0.5 0.5 0.5", "B 272", "W", "K x 1", "Q 1 2",
                                  "M  0.5 0.5", "", None, 5])
def test_malformed_input_lines_are_ignored(line):
    assert d.parse_input(line) is None


# --- the daemon against mocked Mutter ---------------------------------------------------------

class Daemon:
    def __init__(self, env):
        self.p = subprocess.Popen(helper_command(DAEMON), env=env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.buf = b""

    def line(self, timeout=20):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.p.stdout], [], [], left)[0]:
                return None
            chunk = os.read(self.p.stdout.fileno(), 65536)
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def send(self, *objs):
        data = "".join((o if isinstance(o, str) else json.dumps(o)) + "\n" for o in objs)
        self.p.stdin.write(data.encode())
        self.p.stdin.flush()

    def ask(self, obj, timeout=20):
        self.send(obj)
        return self.line(timeout)

    def close(self):
        if self.p.poll() is None:
            try:
                self.send({"cmd": "quit"})
            except OSError:
                pass
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


class Mocks:
    """Mutter's services as python3-dbusmock templates, each logging the calls it gets."""

    def __init__(self, stack, tmp_path):
        self.stack, self.tmp = stack, tmp_path
        self.bin = tmp_path / "bin"
        self.bin.mkdir()
        # Only the tools a test puts here: no gst-launch-1.0 (no PipeWire), no gdctl.
        self.env = dict(stack.env, PATH=str(self.bin))

    def start(self, template, **params):
        log = self.tmp / (template + ".log")
        self.stack.start([SYSTEM_PYTHON, "-m", "dbusmock", "--template",
                          os.path.join(MOCKS, template + ".py"), "-l", str(log),
                          "-p", json.dumps(params)])
        name = {"mutter_screencast": "org.gnome.Mutter.ScreenCast",
                "mutter_remotedesktop": "org.gnome.Mutter.RemoteDesktop"}[template]
        assert wait_for(lambda: self.stack.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
             name]).stdout.strip() == "(true,)")
        return log

    @staticmethod
    def calls(log, method=None):
        """(method, arguments text) of every logged call, in order."""
        out = []
        text = log.read_text() if log.exists() else ""
        for line in text.splitlines():
            parts = line.split(" ", 2)
            if len(parts) >= 2 and (method is None or parts[1] == method):
                out.append((parts[1], parts[2] if len(parts) > 2 else ""))
        return out


@pytest.fixture
def mocks(bus, tmp_path):
    m = Mocks(bus, tmp_path)
    daemons = []
    m.daemon = lambda: daemons.append(Daemon(m.env)) or daemons[-1]
    yield m
    for dm in daemons:
        dm.close()


def test_a_line_that_is_not_json_gets_no_reply(mocks):
    mocks.start("mutter_screencast")
    dm = mocks.daemon()
    assert dm.line() == {"ok": True, "count": 0, "monitors": []}
    dm.send("not json", "", "[1, 2]", {"cmd": "status"})
    assert dm.line() == {"ok": True, "count": 0, "monitors": []}
    dm.send({"cmd": "status"})
    assert dm.line() == {"ok": True, "count": 0, "monitors": []}
    assert dm.line(timeout=0.3) is None


def test_set_makes_at_most_four_and_minus_one_removes_all(mocks):
    sc = mocks.start("mutter_screencast", **{"node-id": 42})
    mocks.start("mutter_remotedesktop")
    dm = mocks.daemon()
    dm.line()
    r = dm.ask({"cmd": "set", "count": 6, "w": 1280, "h": 720})
    assert r["ok"] and r["count"] == 4, r
    # Without a layout source the connectors are guessed in creation order.
    assert r["monitors"][0] == {"connector": "Meta-0", "node_id": 42, "width": 1280, "height": 720}
    assert [m["connector"] for m in r["monitors"]] == ["Meta-0", "Meta-1", "Meta-2", "Meta-3"]
    same = dm.ask({"cmd": "configure", "w": 1280, "h": 720})
    assert same == r
    assert len(mocks.calls(sc, "RecordVirtual")) == 4
    resized = dm.ask({"cmd": "configure", "w": 1024, "h": 768})
    assert resized["monitors"][:3] == r["monitors"][:3]
    assert resized["monitors"][3]["width"] == 1024 and resized["count"] == 4
    assert dm.ask({"cmd": "set", "count": -1}) == {"ok": True, "count": 0, "monitors": []}
    # Each monitor is one RemoteDesktop session: stopped with it, the ScreenCast one with it.
    assert mocks.calls(sc, "CreateSession")[0][1] == '{"remote-desktop-session-id": "rd-1"}'


def test_record_virtual_without_a_node_fails_and_leaves_nothing_behind(mocks):
    sc = mocks.start("mutter_screencast", **{"node-id": 0})
    dm = mocks.daemon()
    dm.line()
    start = time.monotonic()
    r = dm.ask({"cmd": "set", "count": 1})
    assert 3.5 < time.monotonic() - start < 10
    assert r == {"ok": False, "count": 0, "monitors": [],
                 "error": "Mutter RecordVirtual returned no PipeWire node_id"}
    assert [m for m, _ in mocks.calls(sc) if m in ("Start", "Stop")] == ["Start", "Stop"]


def test_without_remote_desktop_monitors_are_made_and_input_is_dropped(mocks):
    sc = mocks.start("mutter_screencast")
    dm = mocks.daemon()
    dm.line()
    r = dm.ask({"cmd": "set", "count": 1})
    assert r["ok"] and r["count"] == 1
    assert mocks.calls(sc, "CreateSession")[0][1].startswith("{}")
    dm.send({"cmd": "in", "line": "M 0.5 0.5"}, {"cmd": "in", "line": "B 272 1"})
    assert dm.ask({"cmd": "status"})["count"] == 1  # still answering


def test_three_absolute_motions_and_a_button_reach_mutter_as_one_motion_then_the_button(mocks):
    mocks.start("mutter_screencast", **{"mapping-id": "map-7"})
    rd = mocks.start("mutter_remotedesktop")
    dm = mocks.daemon()
    dm.line()
    assert dm.ask({"cmd": "set", "count": 1, "w": 1000, "h": 800})["count"] == 1
    dm.send({"cmd": "in", "line": "M 0.1 0.1"}, {"cmd": "in", "line": "M 0.2 0.2"},
            {"cmd": "in", "line": "M 0.25 0.5"}, {"cmd": "in", "line": "B 272 1"},
            {"cmd": "in", "line": "B 272 0\nK 65 1"}, {"cmd": "in", "line": "W 3"})
    notify = lambda: [c for c in mocks.calls(rd) if c[0].startswith("Notify")]
    assert wait_for(lambda: len(notify()) >= 3, timeout=5)
    time.sleep(0.2)
    assert notify() == [
        ("NotifyPointerMotionAbsolute", '"map-7" dbus.Double(250.0) dbus.Double(400.0)'),
        ("NotifyPointerButton", "272 True"), ("NotifyPointerAxisDiscrete", "0 3")]


def test_input_goes_to_the_monitor_it_names_not_the_newest(mocks):
    mocks.start("mutter_screencast", **{"mapping-id": "map-7"})
    rd = mocks.start("mutter_remotedesktop")
    dm = mocks.daemon()
    dm.line()
    assert dm.ask({"cmd": "set", "count": 1, "w": 1000, "h": 800})["count"] == 1
    r = dm.ask({"cmd": "set", "count": 2, "w": 800, "h": 600})
    assert [m["connector"] for m in r["monitors"]] == ["Meta-0", "Meta-1"]
    # The older monitor is the one viewed; a motion for it is not merged with the next one's.
    dm.send({"cmd": "in", "line": "M 0.5 0.5", "connector": "Meta-0"},
            {"cmd": "in", "line": "M 0.5 0.5", "connector": "Meta-1"},
            {"cmd": "in", "line": "M 0.1 0.1", "connector": "Meta-9"},
            {"cmd": "in", "line": "M 1 1"})
    notify = lambda: [c for c in mocks.calls(rd) if c[0].startswith("Notify")]
    assert wait_for(lambda: len(notify()) >= 3, timeout=5)
    time.sleep(0.2)
    assert notify() == [
        ("NotifyPointerMotionAbsolute", '"map-7" dbus.Double(500.0) dbus.Double(400.0)'),
        ("NotifyPointerMotionAbsolute", '"map-7" dbus.Double(400.0) dbus.Double(300.0)'),
        ("NotifyPointerMotionAbsolute", '"map-7" dbus.Double(800.0) dbus.Double(600.0)')]


def test_input_queue_keeps_each_monitors_motion_apart():
    q = d.InputQueue()
    q.push(["M 0.1 0.1", "M 0.2 0.2"], "Meta-1")
    q.push([("M 0.3 0.3", "Meta-2"), ("B 272 1", "Meta-2"), ("M 0.4 0.4", None)])
    assert q.take_routed(0) == [("Meta-1", ("M", 0.2, 0.2)), ("Meta-2", ("M", 0.3, 0.3)),
                                ("Meta-2", ("B", 272, True)), (None, ("M", 0.4, 0.4))]


def test_sigterm_stops_every_monitor(mocks):
    sc = mocks.start("mutter_screencast")
    rd = mocks.start("mutter_remotedesktop")
    dm = mocks.daemon()
    dm.line()
    assert dm.ask({"cmd": "set", "count": 2})["count"] == 2
    dm.p.send_signal(signal.SIGTERM)
    assert dm.p.wait(10) == 0
    assert len(mocks.calls(rd, "Stop")) == 2 and mocks.calls(sc, "Stop") == []


FAKE_GDCTL = """#!/bin/sh
PATH=/usr/bin:/bin
dir=$(dirname "$0")
if [ "$1" = show ]; then
  if [ -e "$dir/shown" ]; then cat "$dir/show2.txt"; else cat "$dir/show.txt"; fi
  : > "$dir/shown"
  exit 0
fi
printf '%s\\n' "$@" > "$dir/set.args"
"""


def test_with_gdctl_the_new_connector_is_found_and_laid_out_right_of_the_rest(mocks):
    mocks.start("mutter_screencast")
    mocks.start("mutter_remotedesktop")
    # Before: the monitors section lists Meta-0; later shows list Meta-1 too.
    (mocks.bin / "show.txt").write_text(GDCTL_SHOW)
    (mocks.bin / "show2.txt").write_text(GDCTL_SHOW.replace(
        "Logical monitors:", "└──Monitor Meta-1 (Virtual remote monitor)\n\nLogical monitors:"))
    gdctl = mocks.bin / "gdctl"
    gdctl.write_text(FAKE_GDCTL)
    gdctl.chmod(0o755)
    dm = mocks.daemon()
    dm.line()
    r = dm.ask({"cmd": "set", "count": 1})
    assert r["monitors"][0]["connector"] == "Meta-1"
    assert (mocks.bin / "set.args").read_text().split("\n")[:-1] == [
        "set", "-L", "-M", "eDP-1", "-s", "1.25", "-p",
        "-L", "-M", "HDMI-1", "-s", "1.0", "-t", "90", "--right-of", "eDP-1",
        "-L", "-M", "Meta-1", "--right-of", "HDMI-1"]


# --- the daemon against real headless Mutter --------------------------------------------------

def display_state(stack):
    from gi.repository import Gio, GLib
    conn = Gio.DBusConnection.new_for_address_sync(
        stack.bus, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
        Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    try:
        v = conn.call_sync(d.DC_BUS, d.DC_PATH, d.DC_BUS, "GetCurrentState", None,
                           GLib.VariantType("(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})"),
                           Gio.DBusCallFlags.NONE, 5000, None)
        return d.DisplayState(v.unpack()), conn
    except Exception:
        conn.close_sync(None)
        raise


def monitors_of(stack):
    """connector -> (x, y, width, height, primary) of every placed monitor."""
    state, conn = display_state(stack)
    conn.close_sync(None)
    return {c: (p[0], p[1], state.modes[c][1], state.modes[c][2], p[4])
            for c, p in state.placed.items() if c in state.modes}


def test_real_mutter_set_configure_and_remove(mutter):
    dm = Daemon(mutter.env)
    try:
        assert dm.line()["ok"]
        r = dm.ask({"cmd": "set", "count": 2, "w": 1024, "h": 768})
        assert r["ok"], r
        assert [m["connector"] for m in r["monitors"]] == ["Meta-1", "Meta-2"]
        assert all(m["node_id"] > 0 for m in r["monitors"])
        assert wait_for(lambda: monitors_of(mutter) == {
            "Meta-0": (0, 0, 1280, 720, True), "Meta-1": (1280, 0, 1024, 768, False),
            "Meta-2": (2304, 0, 1024, 768, False)}, timeout=5), monitors_of(mutter)
        # The keeper's rate cap reaches Mutter: the virtual monitors run at 15 Hz.
        state, conn = display_state(mutter)
        conn.close_sync(None)
        assert state.modes["Meta-1"][0] == "1024x768@15.000", state.modes
        assert dm.ask({"cmd": "configure", "w": 1024, "h": 768}) == r
        r2 = dm.ask({"cmd": "configure", "w": 800, "h": 600})
        assert r2["ok"] and r2["monitors"][0] == r["monitors"][0]
        assert (r2["monitors"][1]["width"], r2["monitors"][1]["height"]) == (800, 600)
        assert wait_for(lambda: monitors_of(mutter).get(r2["monitors"][1]["connector"],
                                                        ())[2:4] == (800, 600), timeout=5)
        assert dm.ask({"cmd": "set", "count": 0}) == {"ok": True, "count": 0, "monitors": []}
        assert wait_for(lambda: list(monitors_of(mutter)) == ["Meta-0"], timeout=5)
    finally:
        dm.close()


def test_real_mutter_layout_puts_the_real_monitor_first_again(mutter):
    """Someone moved the virtual monitor left of the real one: the next one made lays all out
    again through DisplayConfig (no gdctl on Mutter 43)."""
    dm = Daemon(mutter.env)
    try:
        dm.line()
        assert dm.ask({"cmd": "set", "count": 1, "w": 1024, "h": 768})["ok"]
        state, conn = display_state(mutter)
        try:
            from gi.repository import Gio, GLib
            moved = [(0, 0, 1.0, 0, True, [("Meta-1", state.modes["Meta-1"][0], {})]),
                     (1024, 0, 1.0, 0, False, [("Meta-0", state.modes["Meta-0"][0], {})])]
            conn.call_sync(d.DC_BUS, d.DC_PATH, d.DC_BUS, "ApplyMonitorsConfig",
                           GLib.Variant("(uua(iiduba(ssa{sv}))a{sv})", (state.serial, 1, moved, {})),
                           None, Gio.DBusCallFlags.NONE, 5000, None)
        finally:
            conn.close_sync(None)
        assert wait_for(lambda: monitors_of(mutter)["Meta-0"][0] == 1024, timeout=5)
        r = dm.ask({"cmd": "set", "count": 2, "w": 800, "h": 600})
        assert r["ok"], r
        assert wait_for(lambda: monitors_of(mutter) == {
            "Meta-0": (0, 0, 1280, 720, True), "Meta-1": (1280, 0, 1024, 768, False),
            "Meta-2": (2304, 0, 800, 600, False)}, timeout=5), monitors_of(mutter)
    finally:
        dm.close()


def test_sigterm_while_a_monitor_is_being_made_ends_that_one_too(mocks):
    sc = mocks.start("mutter_screencast", **{"node-id": 0})  # the wait for a node lasts 4 s
    dm = mocks.daemon()
    dm.line()
    dm.send({"cmd": "set", "count": 1})
    assert wait_for(lambda: mocks.calls(sc, "Start"), timeout=10)
    start = time.monotonic()
    dm.p.send_signal(signal.SIGTERM)
    assert dm.p.wait(10) == 0
    assert time.monotonic() - start < 2
    assert [m for m, _ in mocks.calls(sc) if m in ("Start", "Stop")] == ["Start", "Stop"]
