"""Sealed UDP: a session over TLS that asks with seal=1 gets a key in "hello" and every datagram
sealed both ways; forged, replayed and unsealed datagrams at the agent's UDP port are counted and
change nothing; a plain session beside it gets today's datagrams; seal=1 without TLS is refused.
The KVM link's motion datagrams likewise."""
import asyncio
import base64
import json
import os
import re
import shutil
import socket
import ssl
import struct
import subprocess
import time

import pytest
import websockets

from desktop import wait_for, xvfb  # noqa: F401 (fixture)
from test_session import decode_size
from test_tls import FINGERPRINT_RE
from kvm_peer import Peer, pointer
from viewer import UdpViewer

TOKEN = "seal-token-0123456789"
VIEWER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "quelvor-view")
QUERY = f"token={TOKEN}&codec=h264&fps=30&audio=0&udp=1"
pytestmark = pytest.mark.skipif(not shutil.which("ffmpeg"), reason="ffmpeg missing")

try:
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
except ImportError:  # pragma: no cover (Debian 12 has python3-cryptography)
    AESGCM = None


@pytest.fixture
def tls_desktop_agent(start_x11_agent):
    """An agent on the test's Xvfb, serving TLS beside plain (the default); `pin` its certificate."""
    a = start_x11_agent(TOKEN)
    found = [m for m in (re.search(FINGERPRINT_RE, line) for line in a.lines) if m]
    assert found, a.lines
    a.pin = found[0].group(1).replace(":", "").lower()
    return a


def client_context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def run(coro, timeout=90):
    return asyncio.run(asyncio.wait_for(coro, timeout))


class Sealer:
    """The peer's end of sealed datagrams: `prefix` in the clear, then the sequence, the sealed
    datagram and its tag, under the key as "hello" carries it."""

    def __init__(self, key_text, prefix):
        raw = base64.urlsafe_b64decode(key_text + "=" * (-len(key_text) % 4))
        assert len(raw) == 36
        self.aead, self.salt = AESGCM(raw[:32]), raw[32:]
        self.prefix = prefix
        self.seq = 0
        self.sent = []  # every sealed datagram sent, for replaying

    def seal(self, inner):
        seq = struct.pack(">Q", self.seq)
        self.seq += 1
        nonce = bytes([self.salt[0] ^ 0x80]) + self.salt[1:] + seq  # the agent-bound direction
        d = self.prefix + seq + self.aead.encrypt(nonce, inner, self.prefix + seq)
        self.sent.append(d)
        return d

    def open(self, d):
        n = len(self.prefix)
        assert d[:n] == self.prefix
        return self.aead.decrypt(self.salt + d[n:n + 8], d[n + 8:], d[:n + 8])  # raises if forged


class SealedUdpViewer(UdpViewer, Sealer):
    """The viewer's end of a sealed session: the same reassembly over datagrams opened first."""

    def __init__(self, port, session_id, key_text):
        UdpViewer.__init__(self, port, session_id)
        Sealer.__init__(self, key_text, b"QVZ\x01" + struct.pack(">I", session_id))
        self.datagrams = []  # every sealed datagram received

    def keepalive(self):
        self.sock.sendto(self.seal(b"QVUP" + struct.pack(">I", self.session_id)), self.addr)

    def poll(self):
        while True:
            try:
                d = self.sock.recv(2048)
            except BlockingIOError:
                return
            self.datagrams.append(d)
            inner = self.open(d)
            if inner[:4] == b"QVOK":
                self.acks += 1
                continue
            kind, flags, fid, index, count, length = struct.unpack(">BBIHHI", inner[2:16])
            f = self.partial.setdefault(fid, {"flags": flags, "count": count, "length": length,
                                              "data": {}, "parity": {}})
            (f["data"] if kind == 1 else f["parity"])[index] = inner[16:]
            self._complete(fid, f)


def first_message_then_close(port, path):
    """The first text message of a session the agent refuses at once, read off a raw socket to
    the end (the websockets client now and then loses a message followed at once by the close)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, frames = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 101"), head
    assert frames[0] == 0x81, frames[:2]  # one whole text frame, unmasked
    n, at = frames[1], 2
    if n == 126:
        n, at = struct.unpack(">H", frames[2:4])[0], 4
    return json.loads(frames[at:at + n])


async def drive(sockets, viewers, seconds):
    """Reads the WebSockets, polls the UDP viewers and sends keep-alives for `seconds`; asks for
    a key picture once the media have moved to UDP, so that what UDP brought decodes alone."""
    async def sink(ws):
        async for _ in ws:
            pass

    readers = [asyncio.create_task(sink(ws)) for ws in sockets]
    start = time.monotonic()
    last_ka = 0
    asked = False
    while time.monotonic() < start + seconds:
        if time.monotonic() - last_ka > 0.5:
            for v in viewers:
                v.keepalive()
            last_ka = time.monotonic()
        for v in viewers:
            v.poll()
        if not asked and time.monotonic() > start + 1.5:
            for ws in sockets:
                await ws.send(json.dumps({"type": "idr"}))
            asked = True
        await asyncio.sleep(0.01)
    for r in readers:
        r.cancel()


@pytest.mark.skipif(AESGCM is None, reason="python3-cryptography missing")
@pytest.mark.hostile
def test_sealed_session_beside_a_plain_one_and_what_does_not_open(tls_desktop_agent):
    a = tls_desktop_agent
    port = a.port

    # seal=1 without TLS: refused with a message, and no key travels.
    assert first_message_then_close(port, f"/api/remote/ws?{QUERY}&seal=1") == {
        "type": "error", "message": "Sealed UDP (seal=1) needs a TLS session: "
                                    "connect with wss://, or leave seal out"}

    async def go():

        plain_ws = await websockets.connect(f"ws://127.0.0.1:{port}/api/remote/ws?{QUERY}", max_size=None)
        plain_hello = json.loads(await plain_ws.recv())
        assert "udp_seal" not in plain_hello
        plain = UdpViewer(plain_hello["udp_port"], plain_hello["udp_session"])

        # Over TLS without seal=1: no key either.
        async with websockets.connect(f"wss://127.0.0.1:{port}/api/remote/ws?{QUERY}", ssl=client_context()) as w:
            assert "udp_seal" not in json.loads(await w.recv())

        ws = await websockets.connect(f"wss://127.0.0.1:{port}/api/remote/ws?{QUERY}&seal=1",
                                      ssl=client_context(), max_size=None)
        hello = json.loads(await ws.recv())
        key = hello["udp_seal"]
        assert re.fullmatch(r"[A-Za-z0-9_-]{48}", key)
        sealed = SealedUdpViewer(hello["udp_port"], hello["udp_session"], key)
        await drive([ws, plain_ws], [sealed, plain], 4)
        assert sealed.acks > 0 and len(sealed.frames) > 20, (sealed.acks, len(sealed.frames))
        assert plain.acks > 0 and len(plain.frames) > 20
        # Every datagram of the sealed session is sealed, and none of the picture shows.
        prefix = b"QVZ\x01" + struct.pack(">I", hello["udp_session"])
        assert all(d[:8] == prefix for d in sealed.datagrams)
        assert not any(b"\x00\x00\x00\x01" in d[16:] for d in sealed.datagrams)
        video = [f for f in sealed.frames if f["kind"] == "H"]
        assert decode_size([f["body"] for f in video]) == "640,480"
        # The plain one gets today's datagrams: fragments and acks as they always were.
        assert plain.frames[0]["kind"] == "H"

        # From a stranger on the path: a keep-alive replayed, one with a changed bit, one
        # unsealed. None of them takes the media away from the viewer or gets an answer.
        stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        stranger.bind(("127.0.0.1", 0))
        stranger.setblocking(False)
        agent = ("127.0.0.1", hello["udp_port"])
        forged = bytearray(sealed.seal(b"QVUP" + struct.pack(">I", hello["udp_session"])))
        forged[-1] ^= 1
        stranger.sendto(sealed.sent[0], agent)
        stranger.sendto(bytes(forged), agent)
        stranger.sendto(b"QVUP" + struct.pack(">I", hello["udp_session"]), agent)
        before = len(sealed.frames)
        await drive([ws, plain_ws], [sealed, plain], 2)
        assert len(sealed.frames) > before + 10
        with pytest.raises(BlockingIOError):
            stranger.recv(2048)
        stranger.close()
        for c in (ws, plain_ws):
            await c.close()
        sealed.close()
        plain.close()

    run(go())
    assert a.wait_line(r"^\[Session\] Sealed UDP datagrams dropped in all: "
                       r"forged=1 replayed=1 short=0 unsealed=1$", timeout=10)
    # The first drop was logged at once; the others fell within the next 5 s.
    assert any(line.startswith("[Session] Sealed UDP datagrams dropped: ") for line in a.lines)
    a.stop()
    logged = "\n".join(a.lines)
    assert "udp_seal" not in logged and TOKEN not in logged


def test_cli_viewer_takes_sealed_media_over_tls(tls_desktop_agent, tmp_path):
    a = tls_desktop_agent
    out = tmp_path / "v.h264"
    r = subprocess.run([VIEWER, "--port", str(a.port), "--pin", a.pin, "--codec", "h264", "--udp", "--stats",
                        "--duration", "4", "--out", str(out)],
                       env=dict(os.environ, QUELVOR_VIEW_TOKEN=TOKEN), capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    m = re.search(r"^udp: frames=(\d+) repaired=\d+ lost=\d+ resent=\d+ idr=\d+ "
                  r"forged=(\d+) replayed=(\d+) short=(\d+) unsealed=(\d+)$", r.stderr, re.M)
    assert m, r.stderr
    assert int(m.group(1)) > 20 and m.groups()[1:] == ("0", "0", "0", "0")
    assert re.search(r"^stats: .* udp_frames=\d+ .* forged=0 replayed=0 short=0 unsealed=0$", r.stderr, re.M)
    assert decode_size([out.read_bytes()]) == "640,480"
    assert TOKEN not in r.stderr + r.stdout


@pytest.mark.skipif(AESGCM is None or not shutil.which("xdotool"), reason="python3-cryptography or xdotool missing")
@pytest.mark.hostile
def test_kvm_motion_datagrams_sealed_over_tls(tls_desktop_agent, xvfb):  # noqa: F811
    a = tls_desktop_agent
    auth = {"X-Vexa-Token": TOKEN}

    async def go():
        with pytest.raises(websockets.exceptions.InvalidStatusCode) as refused:
            await websockets.connect(f"ws://127.0.0.1:{a.port}/api/remote/kvm?seal=1", extra_headers=auth)
        assert refused.value.status_code == 400
        today = await Peer.open(a.port, headers=auth)
        assert "udp_seal" not in today.hello
        await today.close()

        ws = await websockets.connect(f"wss://127.0.0.1:{a.port}/api/remote/kvm?seal=1", ssl=client_context(),
                                      extra_headers=auth, max_size=None)
        peer = Peer(ws)
        peer.hello = await peer.next("kvm_hello")
        peer.udp_open()
        s = Sealer(peer.hello["udp_seal"], b"QVKZ" + peer.token)
        peer.udp.sendto(s.seal(b"QVK0" + peer.token), peer.udp_addr)
        assert s.open(peer.udp.recv(64)) == b"QVKA" + peer.token
        await peer.enter("top", 0.5, 7)  # (320, 14)
        assert wait_for(lambda: pointer(xvfb.display) == (320, 14), 5)
        motion = s.seal(b"QVKM" + peer.token + struct.pack(">IIii", 7, 9, 10, 20))
        peer.udp.sendto(motion, peer.udp_addr)
        assert wait_for(lambda: pointer(xvfb.display) == (330, 34), 5)
        # Unsealed, replayed, forged: none is taken.
        peer.motion(7, 10, 100, 100)
        peer.udp.sendto(motion, peer.udp_addr)
        forged = bytearray(s.seal(b"QVKM" + peer.token + struct.pack(">IIii", 7, 11, 200, 200)))
        forged[20] ^= 1
        peer.udp.sendto(bytes(forged), peer.udp_addr)
        peer.udp.sendto(s.seal(b"QVKP" + peer.token), peer.udp_addr)
        assert s.open(peer.udp.recv(64)) == b"QVKP" + peer.token
        await peer.ping()
        assert pointer(xvfb.display) == (330, 34)
        await peer.close()

    run(go())
    assert a.wait_line(r"^\[KVM\] Sealed UDP datagrams dropped in all: forged=1 replayed=1 short=0 unsealed=1$",
                       timeout=10)
    a.stop()
    assert not any("udp_seal" in line for line in a.lines)
