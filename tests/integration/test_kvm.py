"""The KVM link end to end: the real agent on a private Xvfb desktop with the real xdotool, a test
peer over the WebSocket and UDP."""
import asyncio
import json
import os
import shutil
import struct
import time

import pytest
import websockets

from conftest import Agent
import procs
from desktop import free_udp_port, wait_for, xvfb  # noqa: F401 (fixtures)
from kvm_peer import Peer, RawEvents, held, peak_rss_kib, pointer, process_counts
from test_agent import request
from test_peer import DOMAIN, public_hex, ticket

TOKEN = "kvm-token-1"
AUTH = {"X-Vexa-Token": TOKEN}
STATUS = f"quelvor_kvm_inbound_{os.getuid()}.lock"  # in the agent's /tmp
# Xvfb's keycodes (evdev + 8).
KEY_A, KEY_CTRL_L = 38, 37
KEY_ALT_L, KEY_DELETE, KEY_SHIFT_L = 64, 119, 50
SECURE_ATTENTION = {KEY_CTRL_L, KEY_ALT_L, KEY_DELETE}

pytestmark = pytest.mark.skipif(not (shutil.which("xdotool") and shutil.which("xinput")),
                                reason="xdotool or xinput missing")


@pytest.fixture
def kvm_agent(start_x11_agent, peer_key):
    return start_x11_agent(TOKEN, QUELVOR_SERVICE_DOMAIN=DOMAIN,
                           QUELVOR_TRUSTED_KEYS=f"t1={public_hex(peer_key)}")


def guest(peer_key, **claims):
    """A guest's ticket: view and input, no Ctrl+Alt+Del right."""
    return {"X-Vexa-Peer-Ticket": ticket(peer_key, mode="guest_approved", perms=["view", "input"], **claims)}


def key(name, down, vk=0):
    return {"type": "kvm_key", "vk": vk, "key": name, "down": down}


def run(coro, timeout=60):
    return asyncio.run(asyncio.wait_for(coro, timeout))


def read_status(agent):
    with open(os.path.join(agent.tmp, STATUS)) as f:
        return f.read()


def test_admission(kvm_agent, peer_key):
    for path in ("/api/remote/kvm", "/api/vexa/remote/kvm"):
        assert request(kvm_agent.port, "GET", path)[0] == 401
        status, _, body = request(kvm_agent.port, "GET", path,
                                  {"X-Vexa-Peer-Ticket": ticket(peer_key, perms=["files"])})
        assert (status, body.strip()) == (403, b"input_permission_required")

    async def go():
        # A peer with input is admitted on the other path too.
        ws = await websockets.connect(f"ws://127.0.0.1:{kvm_agent.port}/api/vexa/remote/kvm",
                                      extra_headers={"X-Vexa-Peer-Ticket": ticket(peer_key)})
        assert '"kvm_hello"' in await asyncio.wait_for(ws.recv(), 10)
        await ws.close()
    run(go())


def test_crossing_motion_and_push_out(kvm_agent, xvfb):
    async def go():
        peer = await Peer.open(kvm_agent.port, headers=AUTH)
        h = peer.hello
        assert h["os"] == "linux" and h["version"] == "1.0.29"
        assert h["bounds"] == {"min_x": 0, "min_y": 0, "max_x": 640, "max_y": 480}
        assert h["udp_port"] > 0 and len(h["udp_token"]) == 16
        ack = await peer.enter("Right ", 0, 5, clipboard="")
        assert (ack["x"], ack["y"], ack["gen"]) == (625, 240, 5)
        assert wait_for(lambda: pointer(xvfb.display) == (625, 240), 5)
        assert read_status(kvm_agent) == "ACTIVE\n"
        await peer.send({"type": "kvm_move", "dx": -100, "dy": 30})
        assert wait_for(lambda: pointer(xvfb.display) == (525, 270), 5)
        await peer.send_binary(struct.pack(">bhh", 1, -25, -10))
        assert wait_for(lambda: pointer(xvfb.display) == (500, 260), 5)
        await asyncio.sleep(0.25)  # past the guard after the crossing
        await peer.send({"type": "kvm_move", "dx": 200, "dy": 0})  # to the right edge: push 200
        leave = await peer.next("kvm_leave")
        assert leave["pos"] == pytest.approx(260 / 480)
        assert isinstance(leave["clipboard"], str)
        assert read_status(kvm_agent) == "COOLDOWN\n"
        await peer.close()
    run(go())


def test_keys_and_buttons_reach_the_server_and_are_released_at_the_end(kvm_agent, xvfb, tmp_path):
    raw = RawEvents(xvfb.display, tmp_path / "xi2.log")
    try:
        async def go():
            peer = await Peer.open(kvm_agent.port, headers=AUTH)
            await peer.enter("left", 0.5, 1)
            await peer.send({"type": "kvm_key", "vk": 65, "key": "a", "down": True})
            await peer.send({"type": "kvm_key", "vk": 65, "key": "a", "down": False})
            await peer.send({"type": "kvm_btn", "button": "left", "down": True})
            await peer.send({"type": "kvm_btn", "button": "left", "down": False})
            # Held when the link ends: left Control by name, the right button.
            await peer.send({"type": "kvm_key", "vk": 162, "key": "ctrl", "down": True})
            await peer.send_binary(bytes([2, 1, 1]))
            await peer.ping()
            assert wait_for(lambda: ("RawKeyPress", KEY_CTRL_L) in raw.events(), 5), raw.events()
            await peer.close()
        run(go())
        want = [("RawKeyPress", KEY_A), ("RawKeyRelease", KEY_A), ("RawButtonPress", 1),
                ("RawButtonRelease", 1), ("RawKeyRelease", KEY_CTRL_L), ("RawButtonRelease", 3)]
        assert wait_for(lambda: all(e in raw.events() for e in want), 5), raw.events()
        assert read_status(kvm_agent) == "COOLDOWN\n"
    finally:
        raw.close()


def test_udp_motion_drops_stale_sequences_and_generations(kvm_agent, xvfb):
    async def go():
        peer = await Peer.open(kvm_agent.port, headers=AUTH)
        peer.udp_open()
        assert peer.probe(b"0") == b"QVKA" + peer.token
        assert peer.probe(b"P") == b"QVKP" + peer.token
        await peer.enter("top", 0.5, 7)  # (320, 14)
        assert wait_for(lambda: pointer(xvfb.display) == (320, 14), 5)
        peer.motion(7, 9, 10, 20)
        assert wait_for(lambda: pointer(xvfb.display) == (330, 34), 5)
        peer.motion(7, 7, 100, 100)   # older sequence
        peer.motion(6, 10, 100, 100)  # older crossing
        peer.motion(7, 11, 13, 24)    # carries the motion since the crossing: +3, +4
        assert wait_for(lambda: pointer(xvfb.display) == (333, 38), 5)
        # Foreign tokens and short datagrams are ignored; the link still answers.
        peer.udp.sendto(b"QVKM" + bytes(8) + struct.pack(">IIii", 7, 50, 500, 500), peer.udp_addr)
        peer.udp.sendto(b"QVKM" + peer.token + b"\0\0\0\7", peer.udp_addr)
        assert peer.probe(b"P") == b"QVKP" + peer.token
        await peer.ping()
        assert pointer(xvfb.display) == (333, 38)
        await peer.close()
    run(go())


def test_force_leave_writes_cooldown_and_releases(kvm_agent, xvfb, tmp_path):
    raw = RawEvents(xvfb.display, tmp_path / "xi2.log")
    try:
        async def go():
            peer = await Peer.open(kvm_agent.port, headers=AUTH)
            await peer.enter("bottom", 0.5, 2)
            assert read_status(kvm_agent) == "ACTIVE\n"
            await peer.send({"type": "kvm_key", "vk": 65, "key": "a", "down": True})
            await peer.send({"type": "kvm_leave_force"})
            await peer.ping()
            assert read_status(kvm_agent) == "COOLDOWN\n"
            assert wait_for(lambda: ("RawKeyRelease", KEY_A) in raw.events(), 5), raw.events()
            await peer.close()
        run(go())
    finally:
        raw.close()


def test_clipboard_both_ways_with_xclip(kvm_agent, xvfb):
    if not shutil.which("xclip"):
        pytest.skip("xclip missing")
    env = dict(os.environ, DISPLAY=xvfb.display)

    def clip():
        import subprocess
        r = subprocess.run(["xclip", "-selection", "clipboard", "-o"], env=env, capture_output=True, timeout=5)
        return r.stdout if r.returncode == 0 else None

    async def go():
        peer = await Peer.open(kvm_agent.port, headers=AUTH)
        await peer.enter("left", 0.5, 1, clipboard="from the peer")
        assert wait_for(lambda: clip() == b"from the peer", 5)
        big = "x" * 131073
        await peer.send({"type": "kvm_clip", "clipboard": big})
        assert wait_for(lambda: clip() == b"x" * 131072, 5)
        await peer.send({"type": "kvm_clip", "clipboard": "y" * 262145})  # too long: ignored
        await asyncio.sleep(0.3)
        assert clip() == b"x" * 131072
        # Back to the peer at the leave (in it, or a moment later).
        await asyncio.sleep(0.25)
        await peer.send({"type": "kvm_move", "dx": -100, "dy": 0})
        leave = await peer.next("kvm_leave")
        text = leave["clipboard"] or (await peer.next("kvm_clip", 3))["clipboard"]
        assert text == "x" * 131072
        await peer.close()
    run(go())


class Sway:
    """Headless sway as uid 65534 (it refuses to run as root) in a runtime folder of its own."""

    def __init__(self):
        import subprocess
        import tempfile
        # Directly in /tmp: pytest's own folders are closed to other users.
        self.dir = tempfile.mkdtemp(prefix="qrc-sway-")
        os.chown(self.dir, 65534, 65534)
        conf = os.path.join(self.dir, "sway.conf")
        with open(conf, "w") as f:
            f.write("output HEADLESS-1 resolution 800x600\n")
        env = {"PATH": "/usr/bin:/bin", "HOME": self.dir, "XDG_RUNTIME_DIR": self.dir,
               "WLR_BACKENDS": "headless", "WLR_LIBINPUT_NO_DEVICES": "1", "WLR_RENDERER": "pixman"}
        self.proc = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sway",
                                      "-c", conf], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        if not wait_for(lambda: any(n.startswith("wayland-") and not n.endswith(".lock")
                                    for n in os.listdir(self.dir)), 10):
            self.close()
            raise RuntimeError("sway did not start")
        self.display = next(n for n in os.listdir(self.dir) if n.startswith("wayland-") and not n.endswith(".lock"))
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.dir, WAYLAND_DISPLAY=self.display)
        self.env.pop("DISPLAY", None)

    def wl_copies(self):
        """The wl-copy processes of this compositor."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if open(f"/proc/{pid}/comm").read().strip() != "wl-copy":
                    continue
                if f"XDG_RUNTIME_DIR={self.dir}".encode() in open(f"/proc/{pid}/environ", "rb").read().split(b"\0"):
                    found.append(int(pid))
            except OSError:
                continue
        return found

    def paste(self):
        import subprocess
        r = subprocess.run(["wl-paste", "--no-newline"], env=self.env, capture_output=True, timeout=5)
        return r.stdout if r.returncode == 0 else None

    def close(self):
        import signal
        for pid in self.wl_copies():
            os.kill(pid, signal.SIGKILL)
        procs.end(self.proc, grace=10)
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def sway():
    if not (shutil.which("sway") and shutil.which("wl-copy") and shutil.which("setpriv")):
        pytest.skip("sway or wl-clipboard missing")
    try:
        s = Sway()
    except RuntimeError as e:
        pytest.skip(str(e))
    yield s
    s.close()


def test_clipboard_on_sway_with_wl_clipboard(sway, agent_env):
    env = dict(agent_env, XDG_RUNTIME_DIR=sway.dir, WAYLAND_DISPLAY=sway.display)
    for k in ("DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "DBUS_SESSION_BUS_ADDRESS"):
        env.pop(k, None)
    a = Agent(["--host", "127.0.0.1", "--port", "0", "--udp-port", str(free_udp_port()), "--token", TOKEN], env)
    a.wait_listening()
    try:
        async def go():
            peer = await Peer.open(a.port, headers=AUTH)
            await peer.enter("left", 0.5, 1, clipboard="from the peer")
            assert wait_for(lambda: sway.paste() == b"from the peer", 5)
            await peer.send({"type": "kvm_clip", "clipboard": "z" * 131073})
            assert wait_for(lambda: sway.paste() == b"z" * 131072, 5)
            # Two quick writes: one wl-copy is left, holding the second text.
            await peer.send({"type": "kvm_clip", "clipboard": "first"})
            await peer.send({"type": "kvm_clip", "clipboard": "second"})
            assert wait_for(lambda: sway.paste() == b"second" and len(sway.wl_copies()) == 1, 5), \
                (sway.paste(), sway.wl_copies())
            # The other way: this machine's clipboard goes to the peer at the leave.
            import subprocess
            subprocess.run(["wl-copy", "from sway"], env=sway.env, timeout=5, check=True)
            await asyncio.sleep(0.25)
            await peer.send({"type": "kvm_move", "dx": -500, "dy": 0})
            leave = await peer.next("kvm_leave")
            text = leave["clipboard"] or (await peer.next("kvm_clip", 3))["clipboard"]
            assert text == "from sway"
            await peer.close()
        run(go())
        # No Mutter here: the helper reports why and the engine takes over.
        assert a.wait_line(r"^\[KVM/Linux\] Mutter RemoteDesktop receiver failed to start \(out=\"\"\): ", 5)
    finally:
        a.proc.kill()
        a.proc.communicate()


# ---- hostile peers ----

@pytest.mark.hostile
def test_secure_attention_cannot_pass_a_full_key_table(kvm_agent, xvfb, peer_key):
    async def go():
        peer = await Peer.open(kvm_agent.port, headers=guest(peer_key))
        await peer.enter("left", 0.5, 1)
        for i in range(256):
            await peer.send(key(f"junk{i}", True))
        for name, vk in (("Control_L", 162), ("Alt_L", 164), ("Delete", 46)):
            await peer.send(key(name, True, vk))
        await peer.ping()
        await asyncio.sleep(0.3)
        assert not SECURE_ATTENTION <= held(xvfb.display)[0]
        await peer.close()
    run(go())
    assert wait_for(lambda: not (held(xvfb.display)[0] & SECURE_ATTENTION), 5), held(xvfb.display)


@pytest.mark.hostile
def test_a_release_under_another_name_does_not_forget_a_held_key(kvm_agent, xvfb, peer_key):
    async def go():
        peer = await Peer.open(kvm_agent.port, headers=guest(peer_key))
        await peer.enter("left", 0.5, 1)
        for vk, name in ((200, "Control_L"), (201, "Alt_L")):
            await peer.send(key(name, True, vk))
            await peer.send(key("b", False, vk))
        await peer.send(key("Delete", True, 46))
        await peer.ping()
        await asyncio.sleep(0.3)
        keys = held(xvfb.display)[0]
        assert {KEY_CTRL_L, KEY_ALT_L} <= keys and KEY_DELETE not in keys, keys
        await peer.close()
    run(go())
    assert wait_for(lambda: not (held(xvfb.display)[0] & SECURE_ATTENTION), 5), held(xvfb.display)


@pytest.mark.hostile
def test_secure_attention_is_judged_over_every_link(kvm_agent, xvfb, peer_key):
    async def go():
        a = await Peer.open(kvm_agent.port, headers=guest(peer_key, jti="link-a"))
        b = await Peer.open(kvm_agent.port, headers=guest(peer_key, jti="link-b"))
        await a.enter("left", 0.5, 1)
        await a.send(key("Control_L", True, 162))
        await a.send(key("Alt_L", True, 164))
        await a.ping()
        await b.send(key("Delete", True, 46))
        await b.ping()
        await asyncio.sleep(0.3)
        keys = held(xvfb.display)[0]
        assert {KEY_CTRL_L, KEY_ALT_L} <= keys and KEY_DELETE not in keys, keys
        await b.send(key("Delete", False, 46))
        await a.close()
        await b.close()
    run(go())
    assert wait_for(lambda: not (held(xvfb.display)[0] & SECURE_ATTENTION), 5), held(xvfb.display)


@pytest.mark.hostile
def test_a_silent_peer_lets_go_and_then_loses_the_link(kvm_agent, xvfb):
    async def go():
        peer = await Peer.open(kvm_agent.port, headers=AUTH)
        await peer.enter("left", 0.5, 1)
        await peer.send(key("Shift_L", True, 160))
        await peer.send({"type": "kvm_btn", "button": "middle", "down": True})
        await peer.ping()

        def holding():  # the key and the button reach the X server one after the other
            keys, buttons = held(xvfb.display)
            return KEY_SHIFT_L in keys and buttons == {2}
        assert wait_for(holding, 5), held(xvfb.display)
        t0 = time.monotonic()
        # Silent from here, as a stopped peer is: what it holds goes within a few seconds...
        assert wait_for(lambda: held(xvfb.display) == (set(), set()), 8), held(xvfb.display)
        released = time.monotonic() - t0
        assert 2.5 <= released <= 5, released
        # ...and the link itself a while later.
        with pytest.raises(websockets.ConnectionClosed):
            await asyncio.wait_for(peer.ws.recv(), 20)
        ended = time.monotonic() - t0
        assert 14 <= ended <= 18, ended
    run(go())


@pytest.mark.hostile
def test_pings_keep_a_link_but_not_its_held_keys(kvm_agent, xvfb):
    async def go():
        peer = await Peer.open(kvm_agent.port, headers=AUTH)
        peer.udp_open()
        await peer.enter("left", 0.5, 1)
        await peer.send(key("Shift_L", True, 160))
        await peer.ping()
        assert wait_for(lambda: KEY_SHIFT_L in held(xvfb.display)[0], 5)
        # UDP pings alone for longer than the release bound: the key stays, as does the link.
        for _ in range(8):
            assert peer.probe(b"P") == b"QVKP" + peer.token
            await asyncio.sleep(0.5)
        assert KEY_SHIFT_L in held(xvfb.display)[0]
        await peer.ping()
        await peer.close()
    run(go())
    assert wait_for(lambda: KEY_SHIFT_L not in held(xvfb.display)[0], 5)


@pytest.mark.hostile
def test_revocation_and_expiry_end_a_link(kvm_agent, xvfb, peer_key):
    async def go():
        peer = await Peer.open(kvm_agent.port, headers=guest(peer_key, jti="g-revoke-me"))
        status, _, body = request(kvm_agent.port, "GET", "/api/remote/peers/active", AUTH)
        assert [p["jti"] for p in json.loads(body)["peers"]] == ["g-revoke-me"]
        await peer.enter("left", 0.5, 1)
        await peer.send({"type": "kvm_btn", "button": "left", "down": True})
        await peer.ping()
        status, _, body = request(kvm_agent.port, "POST", "/api/remote/peers/revoke",
                                  dict(AUTH, **{"Content-Type": "application/json"}),
                                  body=b'{"jti":"g-revoke-me"}')
        assert json.loads(body)["disconnected"] == 1
        with pytest.raises(websockets.ConnectionClosed):
            await asyncio.wait_for(peer.ws.recv(), 5)
        assert wait_for(lambda: held(xvfb.display)[1] == set(), 5)

        t0 = time.monotonic()
        short = await Peer.open(kvm_agent.port, headers=guest(peer_key, jti="g-short", exp=int(time.time()) + 3))
        await short.enter("left", 0.5, 1)
        with pytest.raises(websockets.ConnectionClosed):
            while True:
                await short.send({"type": "kvm_move", "dx": 1, "dy": 0})
                await asyncio.sleep(0.2)
        assert time.monotonic() - t0 <= 5
        status, _, body = request(kvm_agent.port, "GET", "/api/remote/peers/active", AUTH)
        assert json.loads(body)["peers"] == []
    run(go())


@pytest.mark.hostile
def test_two_hundred_links_leave_no_descriptor_or_thread(kvm_agent, xvfb):
    pid = kvm_agent.proc.pid

    async def one(i):
        peer = await Peer.open(kvm_agent.port, headers=AUTH)
        if i % 3 == 1:
            await peer.enter("left", 0.5, 1)
            await peer.send(key("a", True, 65))
        if i % 3 == 2:
            peer.ws.transport.abort()  # no close handshake
            return
        await peer.close()

    async def go():
        await one(1)  # the first link starts what lives for the process (xdotool, UDP)
        await asyncio.sleep(0.5)
        before = process_counts(pid)
        for i in range(200):
            await one(i)
        assert wait_for(lambda: process_counts(pid) == before, 10), (before, process_counts(pid))
        print(f"descriptors and threads before {before}, after 200 links {process_counts(pid)}")
    run(go(), 120)


@pytest.mark.hostile
def test_a_huge_text_message_is_dropped_unparsed(kvm_agent, xvfb):
    pid = kvm_agent.proc.pid

    async def go():
        peer = await Peer.open(kvm_agent.port, headers=AUTH)
        await peer.ping()
        before = peak_rss_kib(pid)
        items = (8 * 1024 * 1024 - 64) // 3
        await peer.ws.send('{"type":"kvm_ping","t":[' + ",".join(["{}"] * items) + "]}")
        await peer.ping()  # answered, and the huge one was not
        assert not peer.messages
        grown = peak_rss_kib(pid) - before
        assert grown < 128 * 1024, f"peak grew by {grown} KiB"  # parsed, it takes ~600 MiB
        await peer.close()
    run(go())


@pytest.mark.hostile
def test_a_session_cannot_complete_what_a_link_holds(kvm_agent, xvfb, peer_key, tmp_path):
    from viewer import Session
    raw = RawEvents(xvfb.display, tmp_path / "xi2.log")
    try:
        async def go():
            link = await Peer.open(kvm_agent.port, headers=guest(peer_key, jti="link-holds"))
            await link.enter("left", 0.5, 1)
            await link.send(key("Control_L", True, 162))
            await link.send(key("Alt_L", True, 164))
            await link.ping()
            s = await Session.open(kvm_agent.port, "codec=h264&audio=0", guest(peer_key, jti="session-completes"))
            await s.next_message("hello")
            await s.send({"type": "key_combo", "keys": "Delete"})
            await s.send({"type": "ping"})
            await s.next_message("pong")
            await asyncio.sleep(0.3)
            assert ("RawKeyPress", KEY_DELETE) not in raw.events(), raw.events()
            await s.ws.close()
            await link.close()
        run(go())
    finally:
        raw.close()
