"""Viewers that stop reading, or whose host vanishes without a FIN, are let go: their session
ends, its capture children with it, within the write deadline (8 s) and a second."""
import os
import shutil
import socket
import subprocess
import time
import uuid

import pytest

from conftest import AGENT, Agent
from desktop import free_udp_port, wait_for, xvfb  # noqa: F401 (fixture)
from procs import is_encoder
from test_agent import request

TOKEN = "stall-token-1"
WRITE_DEADLINE = 8.0
pytestmark = pytest.mark.skipif(not shutil.which("ffmpeg"), reason="ffmpeg missing")

UPGRADE = (f"GET /api/remote/ws?token={TOKEN}&codec=h264&fps=60&bitrate=20&audio=0 HTTP/1.1\r\n"
           "Host: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


def capture_children(pid):
    """The agent's encoders: ffmpeg, or the live encoder helper."""
    kids = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    return [k for k in kids if is_encoder(k)]


def desktop_env(agent_env, display):
    env = dict(agent_env, DISPLAY=display)
    for k in ("WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "HYPRLAND_INSTANCE_SIGNATURE", "SWAYSOCK"):
        env.pop(k, None)
    return env


def test_viewer_that_stops_reading(xvfb, agent_env):
    a = Agent(["--host", "127.0.0.1", "--port", "0", "--udp-port", str(free_udp_port()), "--token", TOKEN],
              desktop_env(agent_env, xvfb.display))
    a.wait_listening()
    try:
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # a window that fills at once
        s.connect(("127.0.0.1", a.port))
        s.sendall(UPGRADE.encode())
        assert s.recv(12) == b"HTTP/1.1 101"
        assert wait_for(lambda: capture_children(a.proc.pid), 15)
        stalled = time.monotonic()
        # Reads nothing more, keeps the connection open.
        assert wait_for(lambda: not capture_children(a.proc.pid), WRITE_DEADLINE + 1 + 3)
        assert time.monotonic() - stalled < WRITE_DEADLINE + 1 + 3
        assert request(a.port, "GET", "/api/remote/ping")[0] == 200
        s.close()
    finally:
        a.stop()


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, timeout=10, check=check)


@pytest.fixture
def two_hosts():
    """Two network namespaces joined by a veth pair: the agent's (10.77.0.1) and the viewer's."""
    if not shutil.which("ip") or os.geteuid() != 0:
        pytest.skip("needs root and iproute2")
    tag = uuid.uuid4().hex[:6]
    agent_ns, viewer_ns = f"qrc-a-{tag}", f"qrc-v-{tag}"
    try:
        ip("netns", "add", agent_ns)
        ip("netns", "add", viewer_ns)
        ip("link", "add", f"qa{tag}", "netns", agent_ns, "type", "veth", "peer", "name", f"qv{tag}",
           "netns", viewer_ns)
        ip("-n", agent_ns, "addr", "add", "10.77.0.1/24", "dev", f"qa{tag}")
        ip("-n", viewer_ns, "addr", "add", "10.77.0.2/24", "dev", f"qv{tag}")
        for ns, dev in ((agent_ns, f"qa{tag}"), (viewer_ns, f"qv{tag}")):
            ip("-n", ns, "link", "set", dev, "up")
            ip("-n", ns, "link", "set", "lo", "up")
    except subprocess.CalledProcessError as e:
        ip("netns", "del", agent_ns, check=False)
        ip("netns", "del", viewer_ns, check=False)
        pytest.skip(f"cannot make network namespaces here: {e.stderr.strip()}")
    yield agent_ns, viewer_ns, f"qv{tag}"
    ip("netns", "del", agent_ns, check=False)
    ip("netns", "del", viewer_ns, check=False)


VIEWER = """
import socket, sys
s = socket.create_connection(("10.77.0.1", int(sys.argv[1])), timeout=30)
s.sendall(sys.stdin.buffer.read())
print("connected", flush=True)
while s.recv(65536):
    pass
"""


def test_viewer_whose_host_vanishes(xvfb, agent_env, two_hosts):
    agent_ns, viewer_ns, viewer_dev = two_hosts
    a = Agent(["netns", "exec", agent_ns, os.path.abspath(AGENT),
               "--host", "10.77.0.1", "--port", "0", "--udp-port", str(free_udp_port()), "--token", TOKEN],
              desktop_env(agent_env, xvfb.display), program="ip")
    a.wait_listening()
    viewer = subprocess.Popen(["ip", "netns", "exec", viewer_ns, "/usr/bin/python3", "-c", VIEWER, str(a.port)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        viewer.stdin.write(UPGRADE)
        viewer.stdin.close()
        assert viewer.stdout.readline().strip() == "connected"
        assert wait_for(lambda: capture_children(a.proc.pid), 15)
        time.sleep(1)  # media flowing
        # The viewer's host goes away: no FIN, no RST, nothing more is acknowledged.
        ip("-n", viewer_ns, "link", "set", viewer_dev, "down")
        gone = time.monotonic()
        viewer.kill()
        assert wait_for(lambda: not capture_children(a.proc.pid), WRITE_DEADLINE + 1 + 3)
        assert time.monotonic() - gone < WRITE_DEADLINE + 1 + 3
    finally:
        viewer.kill()
        viewer.wait()
        a.stop()
