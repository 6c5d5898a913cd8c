"""Remote sessions end to end: the real agent on a private Xvfb desktop with the real ffmpeg."""
import asyncio
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

import pytest
import websockets

from conftest import Agent
from desktop import free_udp_port, pulse, wait_for, xvfb  # noqa: F401 (fixtures)
from procs import LIVE_ENCODER_MARK, encoders_on, is_encoder
from services import have_gstreamer_for_python
from test_agent import request
from test_hostile_http import FAILING_READS, send_failing_body
from test_peer import DOMAIN, public_hex, ticket
from viewer import Session, UdpViewer

TOKEN = "session-token-1"
pytestmark = pytest.mark.skipif(not shutil.which("ffmpeg"), reason="ffmpeg missing")


@pytest.fixture
def desktop_agent(start_x11_agent, peer_key):
    return start_x11_agent(TOKEN, QUELVOR_SERVICE_DOMAIN=DOMAIN,
                           QUELVOR_TRUSTED_KEYS=f"t1={public_hex(peer_key)}")


def run(coro, timeout=90):
    return asyncio.run(asyncio.wait_for(coro, timeout))


def decode_size(units):
    with tempfile.NamedTemporaryFile(suffix=".h264") as f:
        f.write(b"".join(units))
        f.flush()
        out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                              "stream=width,height", "-of", "csv=p=0", f.name],
                             capture_output=True, text=True, timeout=30)
        return out.stdout.strip()


def test_local_session(desktop_agent):
    port = desktop_agent.port

    async def go():
        s = await Session.open(port, f"token={TOKEN}&codec=h264&fps=30&audio=0")
        hello = await s.next_message()
        assert hello["type"] == "hello"
        assert set(hello) == {"type", "engine", "monitors", "active_monitor", "width", "height", "hz",
                              "fps", "bitrate", "codec", "chroma444", "audio_sr", "privacy", "lan_ip",
                              "udp_port", "udp_session", "vdd"}
        assert (hello["width"], hello["height"], hello["active_monitor"]) == (640, 480, 0)
        assert (hello["fps"], hello["codec"], hello["audio_sr"], hello["bitrate"]) == (30, "h264", 24000, 15)
        assert hello["udp_port"] == desktop_agent.udp_port
        assert 1 <= hello["udp_session"] <= 0x7FFFFFFF
        assert hello["vdd"]["download_url"] == "" and "settings_path" not in hello["vdd"]

        info = await s.next_message("stream_info")
        assert info["capture"] == hello["engine"]
        assert (info["codec"], info["width"], info["height"], info["fps"]) == ("h264", 640, 480, 30)
        video = await s.packets_until(40)
        seqs = [p["word"] for p in video]
        assert seqs[0] == 1 and seqs == sorted(set(seqs))
        assert video[0]["flags"] == 1  # key, H.264
        assert all(p["flags"] & 2 == 0 for p in video)
        now16 = int(time.time() * 1000) & 0xFFFF
        assert min((now16 - video[-1]["t16"]) % 65536, (video[-1]["t16"] - now16) % 65536) < 5000
        assert decode_size([p["body"] for p in video]) == "640,480"

        await s.send({"type": "ping", "t": 1734460000123})
        assert (await s.next_message("pong"))["t"] == 1734460000123
        await s.send({"type": "ping"})
        assert (await s.next_message("pong"))["t"] is None
        await s.send({"type": "list_monitors"})
        mons = await s.next_message("monitors")
        assert mons["active_monitor"] == 0 and mons["monitors"][0]["width"] == 640
        await s.send({"type": "privacy", "enabled": True})
        assert await s.next_message("privacy_state") == {"type": "privacy_state", "enabled": True}
        await s.send({"type": "privacy", "enabled": "yes"})  # not a bool: off
        assert (await s.next_message("privacy_state"))["enabled"] is False
        await s.send("not json")
        await s.send({"type": "no_such_type"})
        await s.send({"type": "config", "fps": 20, "bitrate": 3})  # one restart for both
        info2 = await s.next_message("stream_info")
        assert (info2["fps"], info2["bitrate"]) == (20, 3)
        await s.send({"type": "bye"})
        await s.ws.close()

    run(go())
    status, _, _ = request(port, "GET", "/api/remote/ws")
    assert status == 401


def test_unauthorized_viewer_gets_plain_401(desktop_agent):
    async def go():
        with pytest.raises(websockets.InvalidStatusCode) as e:
            await websockets.connect(f"ws://127.0.0.1:{desktop_agent.port}/api/remote/ws?token=wrong-token")
        assert e.value.status_code == 401
    run(go())
    status, headers, body = request(desktop_agent.port, "GET", "/api/mobile/remote/ws")
    assert (status, body) == (401, b"unauthorized\n")
    assert headers["Content-Type"] == "text/plain; charset=utf-8"


def test_udp_carries_media_while_keepalives_come(desktop_agent):
    async def go():
        s = await Session.open(desktop_agent.port, f"token={TOKEN}&codec=h264&fps=30&audio=0")
        hello = await s.next_message("hello")
        await s.next_message("stream_info")
        await s.send({"type": "config", "udp": True})
        assert (await s.next_message("transport"))["mode"] == "ws"  # no keep-alive yet
        u = UdpViewer(hello["udp_port"], hello["udp_session"])
        u.keepalive()
        assert (await s.next_message("transport"))["mode"] == "udp"
        deadline = time.monotonic() + 20
        while len([f for f in u.frames if f["kind"] == "H"]) < 20 and time.monotonic() < deadline:
            u.keepalive()
            await asyncio.sleep(0.2)
            u.poll()
        assert u.acks > 0
        frames = [f for f in u.frames if f["kind"] == "H"]
        assert len(frames) >= 20
        # Keep-alives stop: after 6.5 s the transport goes down and media return to the WebSocket.
        before = len(s.packets)
        assert (await s.next_message("transport", timeout=15))["mode"] == "ws"
        await s.packets_until(before + 5)
        u.close()
        await s.ws.close()
    run(go())


def active_peers(port):
    status, _, body = request(port, "GET", "/api/remote/peers/active", {"X-Vexa-Token": TOKEN})
    assert status == 200
    return json.loads(body)["peers"]


def test_peer_sessions(desktop_agent, peer_key):
    port = desktop_agent.port

    async def go():
        good = ticket(peer_key, jti="peer-1", perms=["input"])
        s = await Session.open(port, "codec=h264&audio=0", {"X-Vexa-Peer-Ticket": good})
        hello = await s.next_message("hello")
        assert (hello["peer_mode"], hello["peer_jti"], hello["peer_perms"]) == ("same_account", "peer-1", ["view", "input"])
        assert hello["peer_can_input"] is True and hello["peer_uac"] is False and hello["peer_can_extend"] is False
        peers = active_peers(port)
        assert [p["jti"] for p in peers] == ["peer-1"]
        assert peers[0]["remote_addr"].startswith("127.0.0.1:")
        await s.ws.close()
        assert wait_for(lambda: active_peers(port) == [])

        # Revocation ends the session at once.
        s = await Session.open(port, "codec=h264&audio=0", {"X-Vexa-Peer-Ticket": good})
        await s.next_message("hello")
        status, _, body = request(port, "POST", "/api/remote/peers/revoke", {"X-Vexa-Token": TOKEN},
                                  body=b'{"jti":"peer-1"}')
        assert json.loads(body)["disconnected"] == 1
        with pytest.raises(websockets.ConnectionClosed):
            while True:
                await asyncio.wait_for(s.ws.recv(), 5)
        with pytest.raises(websockets.InvalidStatusCode):
            await Session.open(port, "", {"X-Vexa-Peer-Ticket": good})

        # A guest may not switch privacy; the session ends at its expiry second.
        now = int(time.time())
        guest = ticket(peer_key, jti="guest-1", mode="guest_approved", iat=now - 5, exp=now + 3)
        s = await Session.open(port, "codec=h264&audio=0", {"X-Vexa-Peer-Ticket": guest})
        await s.next_message("hello")
        await s.send({"type": "privacy", "enabled": True})
        assert (await s.next_message("privacy_state")) == {"type": "privacy_state", "enabled": False, "denied": True}
        with pytest.raises(websockets.ConnectionClosed):
            while True:
                await asyncio.wait_for(s.ws.recv(), 8)
        assert time.time() >= now + 3 - 0.5
        assert wait_for(lambda: active_peers(port) == [])

    run(go())


@pytest.mark.hostile
def test_revoke_body_that_fails_to_read_ends_no_session(desktop_agent, peer_key):
    port = desktop_agent.port

    async def go():
        guest = ticket(peer_key, jti="guest-stays", mode="guest_approved", perms=[])
        s = await Session.open(port, "codec=h264&audio=0", {"X-Vexa-Peer-Ticket": guest})
        await s.next_message("hello")
        for how in FAILING_READS:
            # Read whole, this revokes only "someone-else"; its failed read used to revoke "*".
            status, body = send_failing_body(port, b"/api/remote/peers/revoke", b'{"jti":"someone-else"}',
                                             how, token=TOKEN)
            assert (status, body) == (400, b'{"error":"bad_request","ok":false}\n'), how
            assert [p["jti"] for p in active_peers(port)] == ["guest-stays"], how
        # The guest's session still runs and its ticket still admits.
        await s.send({"type": "ping", "t": 1})
        await s.next_message("pong")
        assert request(port, "GET", "/api/remote/monitors", {"X-Vexa-Peer-Ticket": guest})[0] == 200
        await s.ws.close()

    run(go())


def test_sigterm_during_a_session_exits_0_and_leaves_nothing(desktop_agent, xvfb):
    async def go():
        s = await Session.open(desktop_agent.port, f"token={TOKEN}&codec=h264&fps=30")
        await s.next_message("stream_info")
        assert encoders_on(xvfb.display)
        rc, _ = desktop_agent.stop()
        assert rc == 0
        assert "[QuelvorRemoteCore] Shutting down cleanly..." in desktop_agent.lines
    run(go())
    assert wait_for(lambda: not encoders_on(xvfb.display), timeout=5)


def test_killed_encoder_is_started_again(desktop_agent, xvfb):
    async def go():
        s = await Session.open(desktop_agent.port, f"token={TOKEN}&codec=h264&fps=30&audio=0")
        await s.next_message("stream_info")
        await s.packets_until(5)
        [pid] = encoders_on(xvfb.display, spares=False)
        os.kill(int(pid), signal.SIGKILL)
        # A new capture after the short pause: a new stream_info, then pictures again.
        info = await s.next_message("stream_info", timeout=10)
        assert info["capture"] == "linux-native-ffmpeg"
        before = len(s.packets)
        await s.packets_until(before + 5)
        new = encoders_on(xvfb.display, spares=False)
        assert new and pid not in new
        await s.send({"type": "bye"})
        await s.ws.close()
    run(go())


def test_live_encoder_answers_each_idr_within_a_few_pictures(start_x11_agent, xvfb):
    """With --live-encoder the X11 stream comes from the live helper, and each "idr", 0.4 s
    apart, brings a key picture within a few pictures (the grab starts ffmpeg again, at most
    once a second)."""
    if not have_gstreamer_for_python():
        pytest.skip("no GStreamer for Python")
    agent = start_x11_agent(TOKEN, args=["--live-encoder"])

    async def go():
        s = await Session.open(agent.port, f"token={TOKEN}&codec=h264&fps=30&audio=0")
        info = await s.next_message("stream_info")
        assert info["capture"] == "linux-native-ffmpeg"  # the label viewers know, whatever encodes
        await s.packets_until(10)
        [pid] = encoders_on(xvfb.display, spares=False)
        assert is_encoder(pid) and LIVE_ENCODER_MARK in open(f"/proc/{pid}/cmdline").read()
        # 30 fps, a key picture every 30: the next scheduled one is up to a second away.
        for _ in range(3):
            video = await s.packets_until(len(await s.packets_until(0)) + 12)  # read as they come
            before = len(video)
            await s.send({"type": "idr"})
            video = await s.packets_until(before + 8)
            assert any(p["flags"] & 1 for p in video[before:before + 8]), \
                [p["flags"] for p in video[before - 5:]]
        await s.send({"type": "bye"})
        await s.ws.close()
    run(go())


def pointer(display):
    out = subprocess.run(["xdotool", "getmouselocation", "--shell"], capture_output=True, text=True,
                         env=dict(os.environ, DISPLAY=display)).stdout
    vals = dict(line.split("=", 1) for line in out.split())
    return int(vals["X"]), int(vals["Y"])


@pytest.mark.skipif(not shutil.which("xdotool"), reason="xdotool missing")
def test_viewer_drives_the_pointer_and_peers_need_input_rights(desktop_agent, xvfb, peer_key):
    port = desktop_agent.port

    async def go():
        s = await Session.open(port, f"token={TOKEN}&codec=h264&audio=0")
        await s.next_message("hello")
        await s.send({"type": "mouse_move", "x": 0.25, "y": 0.25})
        assert wait_for(lambda: pointer(xvfb.display) == (160, 120), timeout=5), pointer(xvfb.display)
        await s.send({"type": "mouse_move", "x": 1, "y": 1})
        assert wait_for(lambda: pointer(xvfb.display) == (639, 479), timeout=5)
        await s.ws.close()

        viewer_only = ticket(peer_key, jti="view-only", perms=[])
        s = await Session.open(port, "codec=h264&audio=0", {"X-Vexa-Peer-Ticket": viewer_only})
        await s.next_message("hello")
        await s.send({"type": "mouse_move", "x": 0.5, "y": 0.5})
        await s.send({"type": "ping"})
        await s.next_message("pong")  # the move before it was handled (and dropped) by now
        time.sleep(0.3)
        assert pointer(xvfb.display) == (639, 479)
        await s.ws.close()

        with_input = ticket(peer_key, jti="with-input", perms=["input"])
        s = await Session.open(port, "codec=h264&audio=0", {"X-Vexa-Peer-Ticket": with_input})
        await s.next_message("hello")
        await s.send({"type": "mouse_move", "x": 0.5, "y": 0.5})
        assert wait_for(lambda: pointer(xvfb.display) == (320, 240), timeout=5)
        await s.ws.close()

    run(go())


def test_audio_packets_from_a_null_sink(xvfb, pulse, agent_env):
    env = dict(agent_env, DISPLAY=xvfb.display, XDG_RUNTIME_DIR=pulse.dir)
    env.pop("PULSE_SERVER", None)
    a = Agent(["--host", "127.0.0.1", "--port", "0", "--udp-port", str(free_udp_port()), "--token", TOKEN], env)
    a.wait_listening()
    pulse.play_tone(8)

    async def go():
        s = await Session.open(a.port, f"token={TOKEN}&codec=h264&audio_sr=48000")
        await s.next_message("hello")
        audio = await s.packets_until(30, kind="A", timeout=30)
        assert all((p["flags"], p["word"]) == (2, 48000) and len(p["body"]) == 3840 for p in audio)
        loud = any(abs(int.from_bytes(p["body"][i:i + 2], "little", signed=True)) > 1000
                   for p in audio for i in range(0, 3840, 2))
        assert loud
        # audio off: the recorder stops, and packets with it (what was queued may still come)
        await s.send({"type": "config", "audio": False})
        await s.send({"type": "ping", "t": 1})
        await s.next_message("pong")
        count = len([p for p in s.packets if p["kind"] == "A"])
        video = len([p for p in s.packets if p["kind"] == "H"])
        await s.packets_until(video + 30, kind="H")  # a second or so of traffic
        assert len([p for p in s.packets if p["kind"] == "A"]) - count <= 16  # what was queued
        await s.ws.close()

    try:
        run(go())
    finally:
        a.proc.kill()
        a.proc.communicate()


def privacy_now(port):
    status, _, body = request(port, "GET", "/api/remote/privacy", {"X-Vexa-Token": TOKEN})
    return json.loads(body)["enabled"]


def test_privacy_grace_after_the_last_viewer(desktop_agent):
    port = desktop_agent.port

    async def go():
        a = await Session.open(port, f"token={TOKEN}&codec=h264&audio=0")
        b = await Session.open(port, f"token={TOKEN}&codec=h264&audio=0")
        await a.next_message("hello")
        await b.next_message("hello")
        await a.send({"type": "privacy", "enabled": True})
        await a.next_message("privacy_state")
        await a.ws.close()  # not the last one: nothing changes
        await asyncio.sleep(0.5)
        assert privacy_now(port) is True
        b.ws.transport.abort()  # the last one leaves without "bye"
        await asyncio.sleep(2)
        assert privacy_now(port) is True  # within the 5 s grace
        c = await Session.open(port, f"token={TOKEN}&codec=h264&audio=0")  # back in time
        await c.next_message("hello")
        await asyncio.sleep(4)
        assert privacy_now(port) is True
        await c.send({"type": "bye"})  # the last one says goodbye: off at once
        await c.ws.close()
        assert wait_for(lambda: privacy_now(port) is False, timeout=2)

        request(port, "POST", "/api/remote/privacy", {"X-Vexa-Token": TOKEN}, b'{"enabled":true}')
        d = await Session.open(port, f"token={TOKEN}&codec=h264&audio=0")
        await d.next_message("hello")
        d.ws.transport.abort()
        await asyncio.sleep(3)
        assert privacy_now(port) is True
        assert wait_for(lambda: privacy_now(port) is False, timeout=5)  # 5 s after leaving

    run(go())


def test_viewer_tool_writes_a_playable_stream(desktop_agent, tmp_path):
    viewer = os.path.join(os.path.dirname(desktop_agent.program), "quelvor-view")
    token_file = tmp_path / "token"
    token_file.write_text(TOKEN)
    out = tmp_path / "v.h264"
    r = subprocess.run([viewer, "--port", str(desktop_agent.port), "--token-file", str(token_file),
                        "--udp", "--drop", "0.05", "--stats", "--duration", "3", "--out", str(out)],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert "stream_info: capture=" in r.stderr and "udp: frames=" in r.stderr
    assert TOKEN not in r.stderr + r.stdout
    frames = int(r.stderr.split("udp: frames=")[1].split()[0])
    assert frames > 20
    assert decode_size([out.read_bytes()]) == "640,480"


def udp_ports_of(pid):
    """Local ports of the UDP sockets process `pid` holds."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = []
    with open("/proc/net/udp") as f:
        for line in f.readlines()[1:]:
            cols = line.split()
            if cols[9] in inodes:
                ports.append(int(cols[1].split(":")[1], 16))
    return ports


@pytest.mark.hostile
def test_viewer_ignores_forged_udp_datagrams(desktop_agent, tmp_path):
    """One datagram with frame id 0xFFFFFFFF froze the viewer's UDP video for good, and spoofed
    fragments of 65535-fragment frames took it from 4 to 507 MiB."""
    viewer = os.path.join(os.path.dirname(desktop_agent.program), "quelvor-view")
    token_file = tmp_path / "token"
    token_file.write_text(TOKEN)
    p = subprocess.Popen([viewer, "--port", str(desktop_agent.port), "--token-file", str(token_file),
                          "--udp", "--stats", "--duration", "8"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(p.stderr), daemon=True)
    reader.start()
    try:
        def udp_frames():
            seen = [int(l.split("udp_frames=")[1].split()[0]) for l in list(lines) if "udp_frames=" in l]
            return seen[-1] if seen else 0
        assert wait_for(lambda: udp_frames() > 10, timeout=10), lines
        port = udp_ports_of(p.pid)[0]
        forged = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        header = struct.pack(">2sBBIHHI", b"QV", 1, 2, 0xFFFFFFFF, 0, 1, 100)
        forged.sendto(header + b"\0" * 100, ("127.0.0.1", port))
        for n in range(20000):
            frag = struct.pack(">2sBBIHHI", b"QV", 1, 0, 50 + n % 64, n % 65535, 65535, 65535 * 1320)
            forged.sendto(frag + b"\1" * 1320, ("127.0.0.1", port))
        forged.close()
        at_forgery = udp_frames()
        with open(f"/proc/{p.pid}/status") as f:
            rss_kib = int(next(l for l in f if l.startswith("VmHWM:")).split()[1])
        assert p.wait(20) == 0
        reader.join(5)
        assert udp_frames() > at_forgery + 20, lines
        assert rss_kib < 200 * 1024
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


@pytest.mark.skipif(not shutil.which("xinput") or not shutil.which("xdotool"), reason="xinput/xdotool missing")
def test_peer_without_uac_cannot_send_ctrl_alt_del(desktop_agent, xvfb, peer_key):
    log = tempfile.TemporaryFile()
    watch = subprocess.Popen(["stdbuf", "-oL", "xinput", "test-xi2", "--root"], stdout=log,
                             stderr=subprocess.DEVNULL, env=dict(os.environ, DISPLAY=xvfb.display))
    time.sleep(0.5)

    async def go():
        t = ticket(peer_key, jti="no-uac", perms=["input"])
        s = await Session.open(desktop_agent.port, "codec=h264&audio=0", {"X-Vexa-Peer-Ticket": t})
        await s.next_message("hello")
        # Every order and spelling that injection turns into Control, Alt and Delete.
        for keys in ["Ctrl + Alt + Delete", "alt+ctrl+del", "del+ctrl+alt", "ctrl+alt+KP_Delete",
                     "Control_L+Alt_R+Delete", "control+option+delete", "ctrl+alt+\u00a0del"]:
            await s.send({"type": "key_combo", "keys": keys})
        await s.send({"type": "ping"})
        await s.next_message("pong")
        await asyncio.sleep(0.5)
        log.seek(0)
        assert log.read().count(b"RawKeyPress") == 0
        await s.send({"type": "key_combo", "keys": "ctrl+shift+esc"})
        await asyncio.sleep(0.5)
        log.seek(0)
        assert log.read().count(b"RawKeyPress") >= 3
        await s.ws.close()

    try:
        run(go())
    finally:
        watch.terminate()
        watch.wait(5)


def test_trace_lines_of_agent_and_viewer_join(xvfb, agent_env, tmp_path):
    agent_trace, viewer_trace = tmp_path / "agent.trace", tmp_path / "viewer.trace"
    env = dict(agent_env, DISPLAY=xvfb.display, QUELVOR_VIDEO_TRACE=str(agent_trace))
    env.pop("WAYLAND_DISPLAY", None)
    a = Agent(["--host", "127.0.0.1", "--port", "0", "--udp-port", str(free_udp_port()), "--token", TOKEN], env)
    try:
        a.wait_listening()
        viewer = os.path.join(os.path.dirname(a.program), "quelvor-view")
        r = subprocess.run([viewer, "--port", str(a.port), "--duration", "3", "--trace", str(viewer_trace)],
                           env=dict(os.environ, QUELVOR_VIEW_TOKEN=TOKEN), capture_output=True, text=True,
                           timeout=30)
        assert r.returncode == 0, r.stderr
    finally:
        a.proc.kill()
        a.proc.communicate()
    sent = {}
    for line in agent_trace.read_text().splitlines():
        key, size, entered, closed = line.split()
        assert int(entered) <= int(closed)
        sent.setdefault((key, size), []).append(int(closed))
    got = [line.split() for line in viewer_trace.read_text().splitlines()]
    assert len(got) > 20
    for key, size, arrived in got:
        # Same key from both ends, and the unit arrived after it could leave (one clock).
        assert any(c <= int(arrived) for c in sent[(key, size)]), (key, size)


@pytest.mark.hostile
def test_what_a_dropped_viewer_held_is_released(desktop_agent, xvfb, peer_key):
    from kvm_peer import held
    guest = ticket(peer_key, jti="guest-drop", mode="guest_approved", perms=["view", "input"])

    async def go():
        s = await Session.open(desktop_agent.port, "codec=h264&audio=0", {"X-Vexa-Peer-Ticket": guest})
        await s.next_message("hello")
        await s.send({"type": "mouse_down", "x": 0.5, "y": 0.5})
        await s.send({"type": "mouse_rel_down", "button": "right"})
        await s.send({"type": "ping"})
        await s.next_message("pong")
        assert wait_for(lambda: held(xvfb.display)[1] == {1, 3}, 5), held(xvfb.display)
        s.ws.transport.abort()  # the connection drops, no goodbye
    run(go())
    assert wait_for(lambda: held(xvfb.display)[1] == set(), 5), held(xvfb.display)


@pytest.mark.hostile
def test_a_resume_ends_only_its_own_viewers_old_session(desktop_agent, peer_key):
    port = desktop_agent.port
    query = "codec=h264&fps=15&audio=0&resume=1"

    async def alive(s):
        await s.send({"type": "ping", "t": 7})
        return (await s.next_message("pong", timeout=10))["t"] == 7

    async def go():
        old = await Session.open(port, query, {"X-Vexa-Token": TOKEN})
        token = (await old.next_message("hello"))["resume_token"]
        assert len(token) == 22

        # Another credential (a peer's ticket) names it: nothing ends.
        peer = await Session.open(port, query, {"X-Vexa-Peer-Ticket": ticket(peer_key, jti="peer-r")})
        await peer.next_message("hello")
        await peer.send({"type": "resume", "token": token})
        assert await alive(peer)
        # The same credential, but not a token: nothing ends, and only a session's first resume
        # is heard.
        odd = await Session.open(port, query, {"X-Vexa-Token": TOKEN})
        await odd.next_message("hello")
        for bad in (12345, None, ["x"], token + "\n", token[:-1] + "\x00", "A" * 200_000):
            await odd.send({"type": "resume", "token": bad})
        await odd.send({"type": "resume", "token": token})
        assert await alive(odd) and await alive(old)

        new = await Session.open(port, query, {"X-Vexa-Token": TOKEN})
        await new.next_message("hello")
        await new.send({"type": "resume", "token": token})
        with pytest.raises(websockets.ConnectionClosed):
            while True:
                await asyncio.wait_for(old.ws.recv(), 5)
        assert await alive(new)
        # Used up: it names nothing now.
        again = await Session.open(port, query, {"X-Vexa-Token": TOKEN})
        await again.next_message("hello")
        await again.send({"type": "resume", "token": token})
        assert await alive(new) and await alive(again)
        for s in (peer, odd, new, again):
            await s.ws.close()
        return token

    token = run(go())
    _, err = desktop_agent.stop()
    log = "\n".join(desktop_agent.lines) + err
    assert log.count("The viewer resumed on a new connection; its old session ended") == 1, log
    assert token not in log
