"""GNOME virtual monitors end to end: the real agent on a real headless Mutter 43 (no gdctl),
its virtual displays route, its monitor list, and a viewer streaming a virtual monitor."""
import asyncio
import http.client
import json
import os
import re
import shutil
import subprocess
import threading
import time

import pytest

from conftest import Agent
from desktop import free_udp_port
from viewer import Session

HERE = os.path.dirname(os.path.abspath(__file__))
from services import SYSTEM_PYTHON, have, started_stack, wait_for  # noqa: E402

TOKEN = "gnome-token-1"
AUTH = {"Authorization": f"Bearer {TOKEN}", "Content-Type": "application/json"}

pytestmark = pytest.mark.skipif(
    not have("dbus-daemon", "pipewire", "wireplumber", "mutter", "gdbus", "gst-launch-1.0",
             "ffprobe") or shutil.which("gdctl") is not None,
    reason="needs headless Mutter without gdctl, PipeWire, GStreamer and ffprobe")


def mutter_agent(agent_env, portal=False):
    """Headless Mutter (and the desktop portal, when asked) on a private bus, and the agent on
    it; both stopped at the end, however the test ends."""
    stack = started_stack("bus", "pipewire", "mutter", *(["portal"] if portal else []))
    env = dict(agent_env)
    for k in ("DISPLAY", "XDG_SESSION_TYPE", "HYPRLAND_INSTANCE_SIGNATURE", "SWAYSOCK"):
        env.pop(k, None)
    env.update({k: v for k, v in stack.env.items() if k != "HOME"})
    a = Agent(["--host", "127.0.0.1", "--port", "0", "--udp-port", str(free_udp_port()),
               "--token", TOKEN], env)
    try:
        a.wait_listening()
        a.stack = stack
        yield a
    finally:
        a.kill()
        stack.close()


@pytest.fixture
def gnome_agent(agent_env):
    yield from mutter_agent(agent_env)


def vdd(agent, body=None):
    # Making a monitor takes Mutter a second or two; more while GStreamer builds its registry.
    conn = http.client.HTTPConnection("127.0.0.1", agent.port, timeout=60)
    try:
        conn.request("POST" if body is not None else "GET", "/api/remote/vdd",
                     body=json.dumps(body).encode() if body is not None else None, headers=AUTH)
        resp = conn.getresponse()
        return resp.status, json.loads(resp.read())
    finally:
        conn.close()


def mutter_monitors(stack):
    """connector -> (x, width, height) of every lit monitor, as DisplayConfig reports them."""
    from gi.repository import Gio, GLib
    conn = Gio.DBusConnection.new_for_address_sync(
        stack.bus, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
        Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    try:
        _, monitors, logical, _ = conn.call_sync(
            "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
            "org.gnome.Mutter.DisplayConfig", "GetCurrentState", None,
            GLib.VariantType("(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})"),
            Gio.DBusCallFlags.NONE, 5000, None).unpack()
    finally:
        conn.close_sync(None)
    sizes = {ident[0]: (mode[1], mode[2]) for ident, modes, _ in monitors for mode in modes
             if mode[6].get("is-current")}
    return {ident[0]: (lm[0], *sizes[ident[0]]) for lm in logical for ident in lm[5]
            if ident[0] in sizes}


def names(body):
    return [m["name"] for m in body["monitors"]]


def test_virtual_displays_route_adds_sets_configures_and_removes(gnome_agent):
    a, stack = gnome_agent, gnome_agent.stack
    status, body = vdd(a)
    assert status == 200 and body["vdd"]["driver_name"] == "GNOME Wayland Virtual Display"
    assert names(body) == ["Meta-0"]  # from DisplayConfig: Mutter 43 has no gdctl

    status, body = vdd(a, {"action": "add", "width": 1024, "height": 768})
    assert status == 200, body
    assert body["vdd"]["configured_count"] == 1
    assert mutter_monitors(stack) == {"Meta-0": (0, 1280, 720), "Meta-1": (1280, 1024, 768)}
    assert names(body) == ["Meta-0", "Meta-1"]
    assert body["monitors"][1]["width"] == 1024 and body["monitors"][1]["left"] == 1280

    status, body = vdd(a, {"count": 2})
    assert status == 200 and body["vdd"]["configured_count"] == 2, body
    assert set(mutter_monitors(stack)) == {"Meta-0", "Meta-1", "Meta-2"}
    before = mutter_monitors(stack)

    # The same size again changes nothing; a new size replaces the newest monitor only.
    status, body = vdd(a, {"action": "configure", "width": 1024, "height": 768})
    assert status == 200 and mutter_monitors(stack) == before
    status, body = vdd(a, {"action": "configure", "width": 1280, "height": 720})
    assert status == 200
    assert wait_for(lambda: sorted(v[1:] for v in mutter_monitors(stack).values()) == [
        (1024, 768), (1280, 720), (1280, 720)], timeout=5), mutter_monitors(stack)
    now = mutter_monitors(stack)
    assert now["Meta-1"] == before["Meta-1"]
    newest = [c for c in now if c not in ("Meta-0", "Meta-1")]
    assert len(newest) == 1 and now[newest[0]][1:] == (1280, 720)
    _, listed = vdd(a)
    assert names(listed) == ["Meta-0", "Meta-1", newest[0]]

    status, body = vdd(a, {"action": "remove"})
    assert status == 200 and body["vdd"]["configured_count"] == 1
    assert wait_for(lambda: set(mutter_monitors(stack)) == {"Meta-0", "Meta-1"}, timeout=5)
    status, body = vdd(a, {"count": 0})
    assert status == 200 and body["vdd"]["configured_count"] == 0
    assert wait_for(lambda: set(mutter_monitors(stack)) == {"Meta-0"}, timeout=5)
    assert names(body) == ["Meta-0"]


class BusMonitor:
    """dbus-monitor on the private bus, keeping the RemoteDesktop input calls in order."""

    def __init__(self, stack, interface="org.gnome.Mutter.RemoteDesktop.Session"):
        self.p = subprocess.Popen(
            ["dbus-monitor", "--session", f"type='method_call',interface='{interface}'"],
            env=stack.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.out = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.p.stdout:
            self.out.append(line)

    def calls(self):
        text = "".join(list(self.out))
        found = []
        for m in re.finditer(r"member=(Notify\w+)\n((?:   .*\n)*)", text):
            found.append((m.group(1), re.findall(r"(?:double|int32|boolean|uint32) (\S+)",
                                                 m.group(2))))
        return found

    def close(self):
        self.p.kill()
        self.p.wait()
        self.reader.join(5)


def test_viewer_streams_a_virtual_monitor_and_drives_its_pointer(gnome_agent, tmp_path):
    a, stack = gnome_agent, gnome_agent.stack
    status, body = vdd(a, {"action": "add", "width": 800, "height": 600})
    assert status == 200 and names(body) == ["Meta-0", "Meta-1"], body
    bus = BusMonitor(stack)

    async def go():
        s = await Session.open(a.port, f"token={TOKEN}&codec=h264&fps=30&audio=0&monitor=1"
                                       f"&max_w=640&max_h=480")
        hello = await s.next_message("hello")
        assert hello["active_monitor"] == 1
        info = await s.next_message("stream_info")
        video = await s.packets_until(30, timeout=30)
        # The channel is installed once the helper runs; its frames prove that.
        await s.send({"type": "mouse_move", "x": 0.1, "y": 0.1})
        await s.send({"type": "mouse_move", "x": 0.2, "y": 0.2})
        await s.send({"type": "mouse_move", "x": 0.5, "y": 0.25})
        await s.send({"type": "mouse_down", "button": 0, "x": 0.5, "y": 0.25})
        await s.send({"type": "mouse_up", "button": 0, "x": 0.5, "y": 0.25})
        assert wait_for(lambda: [c for c, _ in bus.calls()].count("NotifyPointerButton") >= 2,
                        timeout=10), bus.calls()
        await s.ws.close()
        return info, video

    info, video = asyncio.run(asyncio.wait_for(go(), 90))
    bus.close()
    assert (info.get("width"), info.get("height")) == (800, 600), info
    out = tmp_path / "v.h264"
    out.write_bytes(b"".join(p["body"] for p in video))
    probe = subprocess.run(["ffprobe", "-v", "error", "-f", "h264", "-show_entries",
                            "stream=width,height", "-of", "csv=p=0", str(out)],
                           capture_output=True, text=True, timeout=30)
    assert probe.stdout.strip() == "800,600", probe.stderr
    calls = bus.calls()
    motions = [args[-2:] for c, args in calls if c == "NotifyPointerMotionAbsolute"]
    buttons = [args for c, args in calls if c == "NotifyPointerButton"]
    # Five positions were sent (a press and a release each bring one): they coalesce in the
    # daemon, and the last one is where the pointer ends.
    assert 1 <= len(motions) <= 5 and motions[-1] == ["400", "150"], calls
    assert buttons == [["272", "true"], ["272", "false"]]
    # Each button follows the motion to where it is pressed.
    press = calls.index(("NotifyPointerButton", ["272", "true"]))
    assert calls[press - 1] == ("NotifyPointerMotionAbsolute", ["400", "150"]), calls
    assert a.wait_line(r"^\[GnomeVirtualStream\] Active connector=Meta-1 node=\d+ "
                       r"Encoded=800x600 fps=30 bitrate=\d+kbps$", 10)


def daemon_pids(agent_pid):
    out = subprocess.run(["pgrep", "-P", str(agent_pid)], capture_output=True, text=True).stdout
    pids = []
    for pid in out.split():
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"GNOME virtual display daemon" in f.read():
                    pids.append(int(pid))
        except OSError:
            pass
    return pids


def test_shutdown_stops_the_daemon_and_mutter_drops_its_monitors(gnome_agent):
    a, stack = gnome_agent, gnome_agent.stack
    status, body = vdd(a, {"count": 2})
    assert status == 200 and body["vdd"]["configured_count"] == 2
    daemons = daemon_pids(a.proc.pid)
    assert len(daemons) == 1
    start = time.monotonic()
    rc, _ = a.stop()
    assert rc == 0 and time.monotonic() - start < 5
    assert not os.path.exists(f"/proc/{daemons[0]}")
    assert wait_for(lambda: set(mutter_monitors(stack)) == {"Meta-0"}, timeout=5)


@pytest.fixture
def gnome_portal_agent(agent_env):
    """Headless Mutter with the real desktop portal, and the agent."""
    if not have("/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal-gnome"):
        pytest.skip("the desktop portal is missing")
    yield from mutter_agent(agent_env, portal=True)


def test_monitor_0_beside_a_virtual_monitor_streams_meta_0_not_the_virtual_one(
        gnome_portal_agent):
    a, stack = gnome_portal_agent, gnome_portal_agent.stack
    status, body = vdd(a, {"action": "add", "width": 800, "height": 600})
    assert status == 200 and body["vdd"]["configured_count"] == 1, body
    # With the portal's services on the bus Mutter may list the new monitor a moment later.
    assert wait_for(lambda: names(vdd(a)[1]) == ["Meta-0", "Meta-1"], timeout=10)
    consent = None
    bus = BusMonitor(stack)
    portal = BusMonitor(stack, "org.freedesktop.portal.RemoteDesktop")

    async def go():
        nonlocal consent
        s = await Session.open(a.port, f"token={TOKEN}&codec=h264&fps=30&audio=0&monitor=0")
        hello = await s.next_message("hello")
        assert hello["active_monitor"] == 0
        # Meta-0 is no virtual monitor of the agent's: it goes through the portal, which asks.
        consent = subprocess.Popen([SYSTEM_PYTHON, os.path.join(HERE, "wayland", "consent.py"),
                                    "share"], env=stack.env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        stack.procs.append(consent)
        info = await s.next_message("stream_info", timeout=40)
        await s.packets_until(5, timeout=20)
        for x in (0.5, 0.25):
            await s.send({"type": "mouse_move", "x": x, "y": 0.5})
            await asyncio.sleep(0.3)
        await s.ws.close()
        return info

    try:
        info = asyncio.run(asyncio.wait_for(go(), 90))
    finally:
        if consent is not None and consent.poll() is None:
            consent.kill()
        bus.close()
        portal.close()
    a.stop()
    assert (info.get("width"), info.get("height")) == (1280, 720), info
    assert not any(line.startswith("[GnomeVirtualStream] Active") for line in a.lines), a.lines
    assert any(line.startswith("[WaylandPortal] Active") for line in a.lines), a.lines
    # The viewer's pointer never went to the virtual monitor (800x600 there: 400,300 / 200,300).
    moved = [args[-2:] for c, args in bus.calls() if c == "NotifyPointerMotionAbsolute"]
    assert ["400", "300"] not in moved and ["200", "300"] not in moved, moved
    # It went to the portal session of Meta-0's stream, at Meta-0's size (1280x720).
    sent = [args[-2:] for c, args in portal.calls() if c == "NotifyPointerMotionAbsolute"]
    assert ["640", "360"] in sent and ["320", "360"] in sent, sent
