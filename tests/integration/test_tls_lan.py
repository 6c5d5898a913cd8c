"""TLS between two hosts: the agent in one network namespace, its client in another, joined by
a veth pair. What a sniffer on that wire sees of a real video session, over TLS and plain; what
`-tls=require` answers a plain client on the LAN; and the command-line viewer's relay, which
must offer no socket that another local process could reach."""
import os
import re
import shutil
import subprocess
import time

import pytest

from conftest import AGENT, Agent
from desktop import free_udp_port, wait_for, xvfb  # noqa: F401 (fixture)
from test_stalled_viewers import desktop_env, two_hosts  # noqa: F401 (fixture)
from test_tls import FINGERPRINT_RE, VIEWER, b64, start_tls_agent

TOKEN = "lan-tls-token-0123456789"
AGENT_ADDR = "10.77.0.1"
pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="namespaces and packet sockets need root")


def lan_agent(agent_ns, env, *args):
    a = Agent(["netns", "exec", agent_ns, os.path.abspath(AGENT), "--host", AGENT_ADDR, "--port", "0",
               "--udp-port", str(free_udp_port()), *args], env, program="ip")
    a.wait_line(FINGERPRINT_RE)
    return a.wait_listening()


# Captures every TCP payload to or from a port on one device of the namespace it runs in, each
# direction reassembled by sequence number (retransmissions kept once), written to a file when
# its standard input ends. Both directions: on a veth the viewer's own packets are outgoing.
SNIFFER = r"""
import socket, sys
dev, port, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(0x0003))
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 20)
s.bind((dev, 0))
s.setblocking(False)
import select
print("ready", flush=True)
flows = {}
def take():
    while True:
        try:
            frame = s.recv(1 << 17)
        except BlockingIOError:
            return
        ip = frame[14:]
        if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != 6:
            continue
        ihl = (ip[0] & 15) * 4
        tcp = ip[ihl:]
        sport, dport = int.from_bytes(tcp[0:2], "big"), int.from_bytes(tcp[2:4], "big")
        if port not in (sport, dport):
            continue
        data = ip[ihl + (tcp[12] >> 4) * 4:int.from_bytes(ip[2:4], "big")]
        if data:
            flow = flows.setdefault((sport, dport), {"base": int.from_bytes(tcp[4:8], "big"), "segs": {}})
            flow["segs"][(int.from_bytes(tcp[4:8], "big") - flow["base"]) % (1 << 32)] = bytes(data)
while True:
    r, _, _ = select.select([s, sys.stdin], [], [], 1)
    if s in r:
        take()
    if sys.stdin in r:
        take()
        break
with open(out, "wb") as f:
    for key in sorted(flows):
        segs = flows[key]["segs"]
        f.write(b"".join(segs[k] for k in sorted(segs)))
"""

# A viewer session from the other host: the credential in a header and as a subprotocol (so
# that a plain session puts both forms on the wire), H.264 read for some seconds. Prints the
# media frames it got and the sequence parameter sets in them: what the wire must have carried.
CLIENT = r"""
import asyncio, ssl, sys, websockets
scheme, port, token, proto, seconds = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5])
async def main():
    ctx = None
    if scheme == "wss":
        ctx = ssl.create_default_context()
        ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
    url = f"{scheme}://10.77.0.1:{port}/api/remote/ws?codec=h264&fps=30&bitrate=4&audio=0"
    frames = sps = 0
    async with websockets.connect(url, ssl=ctx, subprotocols=["quelvor.v1", proto], max_size=None,
                                  extra_headers={"X-Vexa-Token": token}, compression=None) as ws:
        loop = asyncio.get_running_loop()
        end = loop.time() + seconds
        while loop.time() < end:
            try:
                m = await asyncio.wait_for(ws.recv(), end - loop.time())
            except asyncio.TimeoutError:
                break
            if isinstance(m, bytes):
                frames += 1
                sps += m.count(b"\x00\x00\x00\x01\x67")
    print(frames, sps, flush=True)
asyncio.run(main())
"""

# Start codes followed by the NAL headers every stream of the agent's carries: a sequence and a
# picture parameter set, an IDR slice and a slice of another picture.
NAL_STARTS = [b"\x00\x00\x00\x01" + bytes([h]) for h in (0x67, 0x68, 0x65, 0x41)]


def sniffed_session(viewer_ns, viewer_dev, port, scheme, out):
    sniffer = subprocess.Popen(["ip", "netns", "exec", viewer_ns, "/usr/bin/python3", "-c", SNIFFER,
                                viewer_dev, str(port), str(out)],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert sniffer.stdout.readline().strip() == "ready"
        client = subprocess.run(["ip", "netns", "exec", viewer_ns, "/usr/bin/python3", "-c", CLIENT, scheme,
                                 str(port), TOKEN, f"quelvor.token.{b64(TOKEN)}", "3"],
                                capture_output=True, text=True, timeout=60)
        assert client.returncode == 0, client.stderr
        frames, sps = map(int, client.stdout.split())
        time.sleep(0.3)  # the last segments reach the sniffer
        sniffer.stdin.close()
        sniffer.wait(20)
    finally:
        if sniffer.poll() is None:
            sniffer.kill()
            sniffer.wait()
    return frames, sps, out.read_bytes()


@pytest.mark.skipif(not shutil.which("ffmpeg"), reason="ffmpeg missing")
def test_a_sniffer_on_the_lan_sees_no_token_and_no_h264_over_tls(xvfb, agent_env, two_hosts, tmp_path):
    agent_ns, viewer_ns, viewer_dev = two_hosts
    a = lan_agent(agent_ns, dict(desktop_env(agent_env, xvfb.display), QUELVOR_REMOTE_TOKEN=TOKEN))
    try:
        seen = {}
        for scheme in ("ws", "wss"):
            frames, sps, wire = sniffed_session(viewer_ns, viewer_dev, a.port, scheme, tmp_path / f"{scheme}.bin")
            # The session carried video with its parameter sets, and the capture holds all of it.
            assert frames >= 20 and sps >= 1, (scheme, frames, sps)
            assert len(wire) > 20_000, (scheme, len(wire))
            seen[scheme] = wire
    finally:
        a.stop()
    plain, tls = seen["ws"], seen["wss"]
    # The sniffer can see: over plain the token in both forms and the stream's structure are there.
    assert TOKEN.encode() in plain and b64(TOKEN).encode() in plain
    assert all(n in plain for n in NAL_STARTS)
    plain_starts = plain.count(b"\x00\x00\x00\x01")
    assert plain_starts >= 20
    # Over TLS none of it. A start code plus a NAL header is 5 fixed bytes: by chance about once
    # in 2^40 positions, so never in a few megabytes of ciphertext. The bare 4-byte start code
    # comes by chance about once in 2^32 positions; more than 2 would be a leak, not chance.
    # (The 3-byte start code alone is no test: 00 00 01 turns up every 16 MiB of random bytes.)
    for needle in (TOKEN.encode(), b64(TOKEN).encode(), *NAL_STARTS):
        assert needle not in tls, needle
    assert tls.count(b"\x00\x00\x00\x01") <= 2, (tls.count(b"\x00\x00\x00\x01"), plain_starts)


def lan_request(viewer_ns, port, scheme, head):
    """Sends `head` from the viewer's host over plain TCP or TLS; the answer's first line and body."""
    script = r"""
import socket, ssl, sys
s = socket.create_connection(("10.77.0.1", int(sys.argv[1])), timeout=10)
if sys.argv[2] == "https":
    ctx = ssl.create_default_context()
    ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
    s = ctx.wrap_socket(s)
s.sendall(sys.stdin.buffer.read())
data = b""
while True:
    try:
        chunk = s.recv(65536)
    except (ConnectionResetError, ssl.SSLError):
        break
    if not chunk:
        break
    data += chunk
sys.stdout.buffer.write(data)
"""
    r = subprocess.run(["ip", "netns", "exec", viewer_ns, "/usr/bin/python3", "-c", script, str(port), scheme],
                       input=head.encode(), capture_output=True, timeout=30)
    head_text, _, body = r.stdout.partition(b"\r\n\r\n")
    return head_text.split(b"\r\n")[0].decode(), body


@pytest.mark.hostile
def test_require_refuses_plain_from_the_lan_before_any_credential_is_used(agent_env, two_hosts):
    agent_ns, viewer_ns, _ = two_hosts
    a = lan_agent(agent_ns, dict(agent_env, QUELVOR_REMOTE_TOKEN=TOKEN), "-tls=require")
    try:
        host = f"Host: {AGENT_ADDR}:{a.port}\r\n"
        upgrade = (f"GET /api/remote/ws?codec=h264 HTTP/1.1\r\n{host}Upgrade: websocket\r\nConnection: Upgrade\r\n"
                   f"X-Vexa-Token: {TOKEN}\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n")
        cases = [
            ("ping", f"GET /api/remote/ping HTTP/1.1\r\n{host}Connection: close\r\n\r\n"),
            ("status with the token", f"GET /api/remote/status HTTP/1.1\r\n{host}X-Vexa-Token: {TOKEN}\r\n"
                                      "Connection: close\r\n\r\n"),
            ("a session upgrade with the token", upgrade),
            ("a request with a body", f"POST /api/remote/privacy HTTP/1.1\r\n{host}X-Vexa-Token: {TOKEN}\r\n"
                                      "Content-Length: 15\r\nConnection: close\r\n\r\n{\"enabled\":true}"),
        ]
        for name, head in cases:
            status, body = lan_request(viewer_ns, a.port, "http", head)
            assert status == "HTTP/1.1 403 Forbidden", (name, status)
            assert body == b"this agent takes HTTPS only from other hosts\n", (name, body)
        # The same requests over TLS are served.
        status, body = lan_request(viewer_ns, a.port, "https", cases[1][1])
        assert status == "HTTP/1.1 200 OK", status
        # The refused body reached no handler: privacy is still off.
        status, body = lan_request(viewer_ns, a.port, "https", f"GET /api/remote/ping HTTP/1.1\r\n{host}Connection: close\r\n\r\n")
        assert status == "HTTP/1.1 200 OK" and b'"privacy":false' in body, (status, body)
    finally:
        a.stop()


def tcp_sockets_of(pid):
    """(local, remote, state) of every TCP socket process `pid` holds, from /proc."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            m = re.match(r"socket:\[(\d+)\]", os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            continue
        if m:
            inodes.add(m.group(1))
    out = []
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            next(f)
            for line in f:
                parts = line.split()
                if parts[9] in inodes:
                    out.append((parts[1], parts[2], parts[3]))
    return out


def test_cli_viewer_relay_offers_no_local_socket(agent_env):
    """The viewer's TLS relay hands its WebSocket a connected socket pair: while the session runs
    the viewer holds one TCP socket, the one to the agent, and no loopback port that another
    local user could connect to first."""
    a = start_tls_agent(dict(agent_env, QUELVOR_REMOTE_TOKEN=TOKEN))
    pin = a.fingerprint.replace(":", "").lower()
    viewer = subprocess.Popen([VIEWER, "--host", "127.0.0.1", "--port", str(a.port), "--duration", "3",
                               "--pin", pin], env=dict(agent_env, QUELVOR_VIEW_TOKEN=TOKEN),
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        seen = []
        deadline = time.monotonic() + 2.5
        while time.monotonic() < deadline and viewer.poll() is None:
            try:
                seen.append(tcp_sockets_of(viewer.pid))
            except (FileNotFoundError, ProcessLookupError):
                break
            time.sleep(0.02)
        _, err = viewer.communicate(timeout=30)
    finally:
        if viewer.poll() is None:
            viewer.kill()
            viewer.wait()
        a.stop()
    assert b"hello: " in err, err
    agent_port = f"{a.port:04X}"
    established = [s for s in seen if s]
    assert established, "the viewer's sockets were never seen"
    for sockets in established:
        # One socket, to the agent's port; state 01 is established, 0A would be a listener.
        assert len(sockets) == 1 and sockets[0][1].endswith(":" + agent_port), sockets
