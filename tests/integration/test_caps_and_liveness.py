"""What one caller can hold and how long: sessions and KVM links per credential and in all, a
silent viewer's session, and the agent's children when it is killed outright."""
import asyncio
import json
import os
import shutil
import signal
import socket
import time

import pytest
import websockets
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from conftest import Agent
from desktop import free_udp_port, wait_for, xvfb  # noqa: F401 (fixture)
from kvm_peer import Peer
from procs import alive, descendants, encoders_on
from test_agent import request
from test_peer import DOMAIN, public_hex, ticket

pytestmark = pytest.mark.hostile

TOKEN = "caps-token-1"
SESSIONS_PER_CREDENTIAL, SESSIONS_IN_ALL = 4, 24
KVM_PER_CREDENTIAL, KVM_IN_ALL = 2, 4


@pytest.fixture
def peer_key():
    return Ed25519PrivateKey.generate()


@pytest.fixture
def agent(agent_env, peer_key):
    env = dict(agent_env, QUELVOR_SERVICE_DOMAIN=DOMAIN,
               QUELVOR_TRUSTED_KEYS=f"t1={public_hex(peer_key)}")
    for k in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"):
        env.pop(k, None)
    a = Agent(["--host", "127.0.0.1", "--port", "0", "--udp-port", str(free_udp_port()),
               "--token", TOKEN], env).wait_listening()
    yield a
    if a.proc.poll() is None:
        a.proc.kill()
        a.proc.communicate()


class Upgrade:
    """A raw WebSocket upgrade: the status, the head and body of a refusal, the open socket."""

    def __init__(self, port, path, headers):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        lines = "".join(f"{k}: {v}\r\n" for k, v in headers.items())
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                           f"Sec-WebSocket-Version: 13\r\n{lines}\r\n").encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            data += chunk
        self.head, _, self.body = data.partition(b"\r\n\r\n")
        self.status = int(self.head.split(b" ")[1]) if self.head else 0
        if self.status != 101:
            length = 0
            for line in self.head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            while len(self.body) < length:
                chunk = self.sock.recv(4096)
                if not chunk:
                    break
                self.body += chunk

    def close(self):
        self.sock.close()


def open_until_refused(port, path, headers, limit):
    held = [Upgrade(port, path, headers) for _ in range(limit)]
    assert [u.status for u in held] == [101] * limit
    refused = Upgrade(port, path, headers)
    return held, refused


def assert_rate_limited(u):
    assert u.status == 429, u.head
    assert b"Retry-After: 5" in u.head
    assert u.body == b'{"error":"rate_limited","ok":false}\n'
    u.close()


def admitted_again(port, path, headers):
    def attempt():
        u = Upgrade(port, path, headers)
        if u.status == 101:
            attempt.open = u
            return True
        u.close()
        return False
    assert wait_for(attempt, timeout=10, step=0.1)
    return attempt.open


@pytest.mark.parametrize("credential", ["view guest", "local token"])
def test_one_credential_opens_a_bounded_number_of_sessions(agent, peer_key, credential):
    """A view guest opened 30 sessions at once (30 encoders, 10 recorders, 220 threads)."""
    if credential == "view guest":
        headers = {"X-Vexa-Peer-Ticket": ticket(peer_key, jti="viewer-1", mode="guest_approved",
                                                perms=[])}
    else:
        headers = {"X-Vexa-Token": TOKEN}
    held, refused = open_until_refused(agent.port, "/api/remote/ws", headers,
                                       SESSIONS_PER_CREDENTIAL)
    assert_rate_limited(refused)
    # Another credential is not held back by this one.
    other = Upgrade(agent.port, "/api/remote/ws",
                    {"X-Vexa-Peer-Ticket": ticket(peer_key, jti="someone-else")})
    assert other.status == 101
    other.close()
    # One ends: its slot comes back.
    held.pop().close()
    held.append(admitted_again(agent.port, "/api/remote/ws", headers))
    assert_rate_limited(Upgrade(agent.port, "/api/remote/ws", headers))
    for u in held:
        u.close()


def test_sessions_in_all_are_bounded(agent, peer_key):
    held = []
    try:
        for n in range(SESSIONS_IN_ALL // SESSIONS_PER_CREDENTIAL):
            headers = {"X-Vexa-Peer-Ticket": ticket(peer_key, jti=f"many-{n}", perms=[])}
            for _ in range(SESSIONS_PER_CREDENTIAL):
                held.append(Upgrade(agent.port, "/api/remote/ws", headers))
        assert [u.status for u in held] == [101] * SESSIONS_IN_ALL
        assert_rate_limited(Upgrade(agent.port, "/api/remote/ws", {"X-Vexa-Token": TOKEN}))
        held.pop().close()
        held.append(admitted_again(agent.port, "/api/remote/ws", {"X-Vexa-Token": TOKEN}))
    finally:
        for u in held:
            u.close()


def test_kvm_links_are_bounded_per_credential_and_in_all(agent, peer_key):
    held = []
    try:
        headers = {"X-Vexa-Token": TOKEN}
        mine, refused = open_until_refused(agent.port, "/api/remote/kvm", headers,
                                           KVM_PER_CREDENTIAL)
        held += mine
        assert_rate_limited(refused)
        for n in range(KVM_IN_ALL - KVM_PER_CREDENTIAL):
            u = Upgrade(agent.port, "/api/remote/kvm",
                        {"X-Vexa-Peer-Ticket": ticket(peer_key, jti=f"kvm-{n}")})
            held.append(u)
            assert u.status == 101
        assert_rate_limited(Upgrade(agent.port, "/api/remote/kvm",
                                    {"X-Vexa-Peer-Ticket": ticket(peer_key, jti="kvm-late")}))
        # Sessions are counted apart from KVM links.
        s = Upgrade(agent.port, "/api/remote/ws", headers)
        assert s.status == 101
        s.close()
    finally:
        for u in held:
            u.close()


def active_peers(port):
    status, _, body = request(port, "GET", "/api/remote/peers/active", {"X-Vexa-Token": TOKEN})
    assert status == 200
    return json.loads(body)["peers"]


def test_silent_viewer_ends_its_session(agent, peer_key):
    """Reads waited for ever: a peer that opened a session and went silent held it (and its
    encoder) for as long as TCP kept the connection."""
    u = Upgrade(agent.port, "/api/remote/ws",
                {"X-Vexa-Peer-Ticket": ticket(peer_key, jti="silent-1", perms=[])})
    assert u.status == 101
    assert wait_for(lambda: [p["jti"] for p in active_peers(agent.port)] == ["silent-1"], 5)
    start = time.monotonic()
    u.sock.settimeout(45)
    try:
        while u.sock.recv(65536):  # hello and whatever follows; we send nothing at all
            pass
    except ConnectionResetError:
        pass
    took = time.monotonic() - start
    assert 29 <= took < 35, took
    assert agent.wait_line(r"^\[Session\] Viewer silent for 30s; session ended$", timeout=5)
    assert wait_for(lambda: active_peers(agent.port) == [], timeout=5)
    u.close()


def test_a_viewer_that_pings_stays(agent):
    """The same 30 s pass for a viewer that only pings (as the viewers do, every 2 s)."""
    async def go():
        async with websockets.connect(f"ws://127.0.0.1:{agent.port}/api/remote/ws",
                                      extra_headers={"X-Vexa-Token": TOKEN}, ping_interval=None,
                                      max_size=None, compression=None) as ws:
            end = time.monotonic() + 34
            while time.monotonic() < end:
                await ws.send('{"type":"ping","t":1}')
                deadline = time.monotonic() + 2
                while time.monotonic() < deadline:
                    try:
                        await asyncio.wait_for(ws.recv(), max(0.01, deadline - time.monotonic()))
                    except asyncio.TimeoutError:
                        break
            await ws.send('{"type":"ping","t":2}')
            while True:
                m = await asyncio.wait_for(ws.recv(), 5)
                if isinstance(m, str) and '"t":2' in m:
                    return
    asyncio.run(asyncio.wait_for(go(), 60))


def bus_daemons_of(home):
    """dbus-daemon processes started with this HOME (what an autolaunch leaves behind)."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                if b"dbus-daemon" not in f.read():
                    continue
            with open(f"/proc/{name}/environ", "rb") as f:
                if f"HOME={home}".encode() in f.read().split(b"\0") and alive(int(name)):
                    found.append(int(name))
        except OSError:
            continue
    return found


@pytest.mark.skipif(not shutil.which("ffmpeg") or not shutil.which("xdotool"),
                    reason="ffmpeg or xdotool missing")
def test_children_die_with_an_agent_killed_outright(xvfb, agent_env, tmp_path):
    """Killed with SIGKILL, the agent left its encoder and tools running; with Wayland variables
    set and no session bus, each helper left a dbus-daemon it had autolaunched."""
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    env = dict(agent_env, DISPLAY=xvfb.display, WAYLAND_DISPLAY="wayland-qrc-none",
               XDG_RUNTIME_DIR=str(runtime))
    for k in ("DBUS_SESSION_BUS_ADDRESS", "XDG_SESSION_TYPE", "SWAYSOCK"):
        env.pop(k, None)
    a = Agent(["--host", "127.0.0.1", "--port", "0", "--udp-port", str(free_udp_port()),
               "--token", TOKEN], env).wait_listening()
    children = {}
    try:
        async def go():
            ws = await websockets.connect(
                f"ws://127.0.0.1:{a.port}/api/remote/ws?codec=h264&fps=15",
                extra_headers={"X-Vexa-Token": TOKEN}, max_size=None, compression=None)
            deadline = time.monotonic() + 30
            while '"stream_info"' not in str(await asyncio.wait_for(ws.recv(), 30)):
                assert time.monotonic() < deadline
            await ws.send('{"type":"mouse_move","x":0.5,"y":0.5}')  # the persistent xdotool
            peer = await Peer.open(a.port, headers={"X-Vexa-Token": TOKEN})
            await peer.enter("left", 0.5, 1, clipboard="")  # the receiver helper is tried
            await asyncio.sleep(1.5)
            return ws, peer
        loop = asyncio.new_event_loop()
        ws, peer = loop.run_until_complete(asyncio.wait_for(go(), 60))
        children = {p: cmd for p, (_, cmd) in descendants(a.proc.pid).items()}
        assert set(encoders_on(xvfb.display)) & set(map(str, children)), children
        assert any(c.startswith(("xdotool", "/usr/bin/xdotool")) for c in children.values()), children
        a.proc.send_signal(signal.SIGKILL)
        a.proc.communicate(timeout=10)
        assert wait_for(lambda: not any(alive(p) for p in children), timeout=3), \
            {p: c for p, c in children.items() if alive(p)}
        assert bus_daemons_of(agent_env["HOME"]) == []
        for w in (ws, peer.ws):
            w.transport.abort()
        loop.run_until_complete(asyncio.sleep(0.2))
        loop.close()
    finally:
        if a.proc.poll() is None:
            a.proc.kill()
            a.proc.communicate()
        # Whatever outlived it (before the fix: the encoder, xdotool, bus daemons) goes now.
        for p in list(children) + bus_daemons_of(agent_env["HOME"]):
            if alive(p):
                os.kill(p, signal.SIGKILL)
