"""TLS on the agent's port: HTTPS and WSS beside plain HTTP, the certificate made at first start
and its file rules, the modes, the credential as a WebSocket subprotocol, hostile handshakes and
what a sniffer on the wire sees."""
import asyncio
import base64
import hashlib
import http.client
import json
import os
import socket
import ssl
import threading
import time

import pytest
import websockets

from conftest import Agent
from test_agent import request
from test_peer import DOMAIN, public_hex, start_test_agent, ticket

FINGERPRINT_RE = r"^\[QuelvorRemoteCore\] TLS certificate SHA-256 fingerprint ((?:[0-9A-F]{2}:){31}[0-9A-F]{2}) \((.*)\)$"
KEY = os.path.join(".quelvor_standalone", "tls_key.pem")
CERT = os.path.join(".quelvor_standalone", "tls_cert.pem")
TOKEN = "tls-test-token-0123456789"


def client_context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # the tests pin the certificate by its fingerprint
    return ctx


def https(port, method, path, headers=None, source=None):
    conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=10, context=client_context(),
                                       source_address=(source, 0) if source else None)
    try:
        conn.request(method, path, headers=headers or {})
        resp = conn.getresponse()
        der = conn.sock.getpeercert(binary_form=True)
        return resp.status, resp.read(), hashlib.sha256(der).hexdigest()
    finally:
        conn.close()


def colons(hexdigest):
    return ":".join(hexdigest[i:i + 2] for i in range(0, 64, 2)).upper()


def start_tls_agent(env, *args):
    a = Agent(["--host", "127.0.0.1", "--port", "0", *args], env)
    m = a.wait_line(FINGERPRINT_RE)
    a.fingerprint, a.cert_where = m.group(1), m.group(2)
    return a.wait_listening()


def b64(text):
    return base64.urlsafe_b64encode(text.encode()).decode().rstrip("=")


def test_https_beside_plain_with_the_certificate_made_at_first_start(agent_env):
    home = agent_env["HOME"]
    a = start_tls_agent(dict(agent_env, QUELVOR_REMOTE_TOKEN=TOKEN))
    assert a.cert_where == os.path.join(home, CERT) + ", made now"
    status, body, pin = https(a.port, "GET", "/api/remote/ping")
    assert status == 200 and json.loads(body)["ok"] is True
    assert colons(pin) == a.fingerprint
    assert request(a.port, "GET", "/api/remote/ping")[0] == 200  # plain, same port
    assert https(a.port, "GET", "/api/remote/status", {"X-Vexa-Token": TOKEN})[0] == 200
    manifest = json.loads(open(os.path.join(home, ".quelvor_standalone", "addons", "remote_core.json")).read())
    assert manifest["tls_sha256"] == a.fingerprint and len(manifest) == 21
    key, cert = os.lstat(os.path.join(home, KEY)), os.lstat(os.path.join(home, CERT))
    assert (oct(key.st_mode & 0o777), oct(cert.st_mode & 0o777)) == ("0o600", "0o644")
    assert (key.st_uid, cert.st_uid) == (os.geteuid(), os.geteuid())
    a.stop()
    logged = "\n".join(a.lines)
    assert "PRIVATE KEY" not in logged and TOKEN not in logged
    # The next start uses the same pair.
    b = start_tls_agent(agent_env)
    assert b.fingerprint == a.fingerprint and b.cert_where == os.path.join(home, CERT)


def test_off_makes_no_certificate_and_serves_plain_only(start_agent, agent_env):
    a = start_agent("--host", "127.0.0.1", "--port", "0", "-tls=off")
    assert not os.path.exists(os.path.join(agent_env["HOME"], KEY))
    assert not any("TLS" in line for line in a.lines)
    with pytest.raises((ssl.SSLError, ConnectionError, OSError)):
        https(a.port, "GET", "/api/remote/ping")
    assert request(a.port, "GET", "/api/remote/ping")[0] == 200


def test_bad_mode_is_a_usage_error(agent_env):
    a = Agent(["--host", "127.0.0.1", "--port", "0", "-tls=maybe"], agent_env)
    out, err = a.proc.communicate(timeout=10)
    assert a.proc.returncode == 2
    assert 'invalid value "maybe" for flag -tls: want auto, require or off' in err.decode()


@pytest.mark.hostile
def test_require_refuses_plain_from_other_hosts_only(agent_env):
    a = start_tls_agent(agent_env, "-tls=require")
    assert request(a.port, "GET", "/api/remote/ping")[0] == 200  # loopback may stay plain
    conn = http.client.HTTPConnection("127.0.0.1", a.port, timeout=10, source_address=("127.0.0.2", 0))
    conn.request("GET", "/api/remote/ping")
    resp = conn.getresponse()
    assert (resp.status, resp.read()) == (403, b"this agent takes HTTPS only from other hosts\n")
    conn.close()
    assert https(a.port, "GET", "/api/remote/ping", source="127.0.0.2")[0] == 200


def test_real_certificate_from_the_command_line(agent_env, tmp_path):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    import datetime
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "agent.example")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(7).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30)).sign(key, hashes.SHA256()))
    (tmp_path / "c.pem").write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    (tmp_path / "k.pem").write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                       serialization.NoEncryption()))
    a = start_tls_agent(agent_env, "-tls-cert", str(tmp_path / "c.pem"), "-tls-key", str(tmp_path / "k.pem"))
    want = hashlib.sha256(cert.public_bytes(serialization.Encoding.DER)).hexdigest()
    assert colons(want) == a.fingerprint
    assert https(a.port, "GET", "/api/remote/ping")[2] == want
    assert not os.path.exists(os.path.join(agent_env["HOME"], KEY))


def plant_link(folder, good):
    os.symlink(good / "tls_key.pem", folder / "tls_key.pem")
    return "is a symbolic link"


def plant_foreign(folder, good):
    (folder / "tls_key.pem").write_bytes((good / "tls_key.pem").read_bytes())
    os.chmod(folder / "tls_key.pem", 0o600)
    os.chown(folder / "tls_key.pem", 12345, 12345)
    return "belongs to uid 12345, not 0"


def plant_broken(folder, good):
    (folder / "tls_key.pem").write_bytes(b"-----BEGIN PRIVATE KEY-----\nbroken\n-----END PRIVATE KEY-----\n")
    os.chmod(folder / "tls_key.pem", 0o600)
    return "holds no readable private key"


def plant_readable(folder, good):
    (folder / "tls_key.pem").write_bytes((good / "tls_key.pem").read_bytes())
    os.chmod(folder / "tls_key.pem", 0o644)
    return "may be read by others (mode 0644, want 0600)"


def plant_fifo(folder, good):
    os.mkfifo(folder / "tls_key.pem", 0o600)
    return "is not a regular file"


@pytest.mark.hostile
@pytest.mark.skipif(os.geteuid() != 0, reason="the foreign owner needs root to plant")
@pytest.mark.parametrize("plant", [plant_link, plant_foreign, plant_broken, plant_readable, plant_fifo])
def test_a_key_file_that_cannot_be_trusted_stops_the_start(plant, agent_env, tmp_path):
    # A good pair made by an agent elsewhere, for the cases that copy or link it.
    good_home = tmp_path / "good"
    good_home.mkdir()
    g = start_tls_agent(dict(agent_env, HOME=str(good_home)))
    g.stop()
    good = good_home / ".quelvor_standalone"
    folder = tmp_path / "home" / ".quelvor_standalone"
    folder.mkdir()
    why = plant(folder, good)
    before = os.lstat(folder / "tls_key.pem")
    a = Agent(["--host", "127.0.0.1", "--port", "0"], agent_env)
    out, _ = a.proc.communicate(timeout=10)
    assert a.proc.returncode == 1
    lines = out.decode().splitlines()
    assert f"[QuelvorRemoteCore] TLS error: TLS key {folder / 'tls_key.pem'} {why}" in lines, lines
    assert not any("Listening" in line for line in lines)
    after = os.lstat(folder / "tls_key.pem")
    assert (after.st_ino, after.st_mtime_ns, after.st_uid) == (before.st_ino, before.st_mtime_ns, before.st_uid)
    assert not (folder / "tls_cert.pem").exists()


# ---- hostile handshakes against the real agent ----

def closed_within(port, data, limit, trickle=False):
    """Sends `data` and waits for the agent to close; the seconds that took."""
    s = socket.create_connection(("127.0.0.1", port), timeout=limit + 5)
    start = time.monotonic()
    try:
        if trickle:
            for b in data:
                s.sendall(bytes([b]))
                time.sleep(0.2)
        else:
            s.sendall(data)
        while s.recv(65536):
            pass
    except (ConnectionResetError, BrokenPipeError):
        pass
    finally:
        s.close()
    return time.monotonic() - start


@pytest.mark.hostile
def test_handshakes_that_never_complete_are_bounded_like_headers(agent_env):
    a = start_tls_agent(agent_env)
    hello_start = bytes([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03])
    cases = {
        "first byte only": (b"\x16", False),
        "half a hello": (hello_start + b"\x00" * 20, False),
        "hello trickled": (hello_start + b"\x00" * 60, True),
        "garbage after the first byte": (b"\x16GET / HTTP/1.1\r\nHost: x\r\n\r\n", False),
        "a 16 MiB handshake message announced": (bytes([0x16, 0x03, 0x01, 0x40, 0x00, 0x01, 0xff, 0xff, 0xff]) + b"A" * 0x3ffc, False),
    }
    for name, (data, trickle) in cases.items():
        took = closed_within(a.port, data, 8, trickle)
        assert took < 7, (name, took)  # the header deadline is 5 s
    assert https(a.port, "GET", "/api/remote/ping")[0] == 200


@pytest.mark.hostile
def test_a_client_certificate_chain_is_neither_asked_for_nor_taken(agent_env, tmp_path):
    """The agent asks for no client certificate; a client that sends a huge chain anyway
    (a Certificate message of 1 MiB right after its hello) is cut off at once."""
    a = start_tls_agent(agent_env)
    # A full hello from Python's own client, then an unsolicited oversized Certificate record.
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = client_context().wrap_bio(incoming, outgoing)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    hello = outgoing.read()
    cert_msg = bytes([0x0b]) + (1 << 20).to_bytes(3, "big") + b"C" * (1 << 14)
    junk = b"".join(bytes([0x16, 0x03, 0x03]) + len(cert_msg[i:i + 16384]).to_bytes(2, "big") + cert_msg[i:i + 16384]
                    for i in range(0, len(cert_msg), 16384))
    took = closed_within(a.port, hello + junk, 8)
    assert took < 3
    assert https(a.port, "GET", "/api/remote/ping")[0] == 200


# ---- WebSocket over TLS, the subprotocol credential ----

def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


@pytest.fixture
def test_agent(agent_env, tmp_path):
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    key = Ed25519PrivateKey.generate()
    env = dict(agent_env, QUELVOR_SERVICE_DOMAIN=DOMAIN, QUELVOR_TRUSTED_KEYS=f"t1={public_hex(key)}")
    a = start_test_agent(env, "--token", TOKEN)
    a.key = key
    yield a


def test_wss_echo_of_every_length_form(test_agent):
    async def go():
        async with websockets.connect(f"wss://127.0.0.1:{test_agent.port}/test/ws-echo", ssl=client_context(),
                                      max_size=16 << 20, compression=None) as ws:
            for n in (0, 1, 125, 126, 16375, 65535, 65536, 1 << 20, 8 << 20):
                data = bytes((i * 7) & 0xFF for i in range(n))
                await ws.send(data)
                assert await ws.recv() == data, n
            await ws.send("héllo")
            assert await ws.recv() == "héllo"
            await asyncio.wait_for(await ws.ping(b"p"), 5)
    run(go())


def test_credential_as_a_subprotocol_admits_with_the_same_rules(test_agent):
    good_ticket = ticket(test_agent.key)
    cases = [
        (f"quelvor.v1, quelvor.token.{b64(TOKEN)}", 200, None),
        (f"quelvor.v1, quelvor.ticket.{b64(good_ticket)}", 200, "Bob"),
        (f"quelvor.v1, quelvor.token.{b64('wrong-token-0123456789')}", 401, None),
        (f"quelvor.v1, quelvor.ticket.{b64(ticket(test_agent.key, exp=int(time.time()) - 5))}", 401, None),
        ("quelvor.v1, quelvor.token.***", 401, None),
        ("quelvor.v1", 401, None),
    ]
    for value, status, caller in cases:
        got, _, body = request(test_agent.port, "GET", "/test/peer-auth", {"Sec-WebSocket-Protocol": value})
        assert got == status, value
        if status == 200:
            grant = json.loads(body)["grant"]
            assert (grant["caller_name"] if grant else None) == caller, value
    # The query keeps working for existing clients.
    assert request(test_agent.port, "GET", f"/test/peer-auth?token={TOKEN}")[0] == 200


def test_the_session_upgrade_echoes_the_protocol_without_the_secret(test_agent):
    async def go():
        async with websockets.connect(f"wss://127.0.0.1:{test_agent.port}/test/ws-echo", ssl=client_context(),
                                      subprotocols=["quelvor.v1", f"quelvor.token.{b64(TOKEN)}"]) as ws:
            assert ws.subprotocol == "quelvor.v1"
            assert TOKEN not in str(ws.response_headers)
            await ws.send("x")
            assert await ws.recv() == "x"
    run(go())


# ---- the wire ----

class LoopbackSniffer:
    """Every TCP payload byte on the loopback device to or from `port` (a raw packet socket)."""

    def __init__(self, port):
        self.port = port
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(0x0003))
        # Room for bursts of other loopback traffic, so that none of ours is dropped.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 << 20)
        self.sock.bind(("lo", 0))
        self.sock.settimeout(0.2)
        self.data = bytearray()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            try:
                frame, addr = self.sock.recvfrom(1 << 17)
            except socket.timeout:
                continue
            if addr[2] == socket.PACKET_OUTGOING:
                continue  # each loopback packet is seen twice
            ip = frame[14:]
            if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 6:
                continue
            ihl = (ip[0] & 15) * 4
            tcp = ip[ihl:]
            sport, dport = int.from_bytes(tcp[0:2], "big"), int.from_bytes(tcp[2:4], "big")
            if self.port not in (sport, dport):
                continue
            total = int.from_bytes(ip[2:4], "big")
            self.data += ip[ihl + (tcp[12] >> 4) * 4:total]

    def finish(self):
        self.stop.set()
        self.thread.join()
        self.sock.close()
        return bytes(self.data)


@pytest.mark.skipif(os.geteuid() != 0, reason="a packet socket needs root")
def test_a_sniffer_sees_no_token_and_no_start_code_over_tls_but_does_over_plain(test_agent):
    # An access unit as the agent sends one: start code, SPS, and then picture data.
    unit = b"\x00\x00\x00\x01\x67\x42\xc0\x1f" + bytes(range(256)) * 64

    async def session(scheme, ssl_ctx):
        async with websockets.connect(f"{scheme}://127.0.0.1:{test_agent.port}/test/ws-echo", ssl=ssl_ctx,
                                      extra_headers={"X-Vexa-Token": TOKEN}, max_size=None,
                                      subprotocols=["quelvor.v1", f"quelvor.token.{b64(TOKEN)}"]) as ws:
            for _ in range(20):
                await ws.send(unit)
                assert await ws.recv() == unit

    seen = {}
    for scheme, ctx in (("ws", None), ("wss", client_context())):
        sniffer = LoopbackSniffer(test_agent.port)
        run(session(scheme, ctx))
        time.sleep(0.3)
        seen[scheme] = sniffer.finish()
    # The sniffer works: over plain both are there.
    assert TOKEN.encode() in seen["ws"] and b"\x00\x00\x00\x01\x67" in seen["ws"]
    assert len(seen["wss"]) > 20 * len(unit)
    for needle in (TOKEN.encode(), b64(TOKEN).encode(), b"\x00\x00\x00\x01\x67"):
        assert needle not in seen["wss"]


@pytest.mark.hostile
def test_a_folder_that_is_a_link_leaves_tls_off_unless_required(agent_env, tmp_path):
    """Nowhere safe to keep a key: auto serves plain and says why, require does not start; the
    link's target is never written."""
    outside = tmp_path / "outside"
    outside.mkdir()
    os.symlink(outside, os.path.join(agent_env["HOME"], ".quelvor_standalone"))
    a = Agent(["--host", "127.0.0.1", "--port", "0"], agent_env)
    a.wait_listening()
    home = agent_env["HOME"]
    assert (f"[QuelvorRemoteCore] TLS off: {home}/.quelvor_standalone cannot be made or opened "
            "without following a link") in a.lines
    assert request(a.port, "GET", "/api/remote/ping")[0] == 200
    a.stop()
    r = Agent(["--host", "127.0.0.1", "--port", "0", "-tls=require"], agent_env)
    out, _ = r.proc.communicate(timeout=10)
    assert r.proc.returncode == 1
    assert (f"[QuelvorRemoteCore] TLS error: {home}/.quelvor_standalone cannot be made or opened "
            "without following a link") in out.decode().splitlines()
    assert os.listdir(outside) == []


VIEWER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "quelvor-view")


def test_cli_viewer_pins_the_certificate(agent_env):
    a = start_tls_agent(dict(agent_env, QUELVOR_REMOTE_TOKEN=TOKEN))
    pin = a.fingerprint.replace(":", "").lower()
    env = dict(agent_env, QUELVOR_VIEW_TOKEN=TOKEN)
    base = [VIEWER, "--host", "127.0.0.1", "--port", str(a.port), "--duration", "2"]
    import subprocess
    ok = subprocess.run(base + ["--pin", pin], env=env, capture_output=True, timeout=30)
    assert b"hello: " in ok.stderr, ok.stderr
    wrong = subprocess.run(base + ["--pin", "00" * 32], env=env, capture_output=True, timeout=30)
    assert wrong.returncode == 1
    assert wrong.stderr.decode() == f"quelvor-view: certificate fingerprint {pin} is not the pinned one\n"
    untrusted = subprocess.run(base + ["--tls"], env=env, capture_output=True, timeout=30)
    assert untrusted.returncode == 1
    assert untrusted.stderr.decode().startswith("quelvor-view: certificate not trusted: ")
    # With --udp over TLS the viewer asks for sealed datagrams and is given their key.
    sealed = subprocess.run(base + ["--pin", pin, "--udp"], env=env, capture_output=True, timeout=30)
    assert sealed.returncode == 0 and b"hello: " in sealed.stderr, sealed.stderr
    assert b"no key for sealed UDP" not in sealed.stderr
