"""The portal stream through the real agent on a Wayland desktop without any X server: against a
dbusmock portal with a real PipeWire node, and end to end on real headless Mutter with the real
xdg-desktop-portal, the consent dialog answered through Mutter's RemoteDesktop API."""
import asyncio
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from conftest import Agent
from viewer import Session

HERE = os.path.dirname(os.path.abspath(__file__))
from services import (EVENT_LOGGER, SYSTEM_PYTHON, have, have_gstreamer_for_python,  # noqa: E402
                      started_stack, wait_for)

TOKEN = "wayland-token-1"
FALLBACK = ("[NativeEngine/Linux] Wayland portal stream unavailable (wayland portal capture "
            "failed: exit status 3), falling back to x11grab...")

pytestmark = pytest.mark.skipif(
    not have("dbus-daemon", "pipewire", "wireplumber", "gst-launch-1.0", "pw-dump", "ffprobe"),
    reason="PipeWire, GStreamer or ffprobe missing")


def run(coro, timeout=60):
    return asyncio.run(asyncio.wait_for(coro, timeout))


def probe(units):
    with tempfile.NamedTemporaryFile(suffix=".h264") as f:
        f.write(b"".join(units))
        f.flush()
        out = subprocess.run(["ffprobe", "-v", "error", "-f", "h264", "-count_frames",
                              "-show_entries", "stream=codec_name,width,height,nb_read_frames",
                              "-of", "json", f.name], capture_output=True, text=True, timeout=30)
    s = json.loads(out.stdout)["streams"][0]
    return s["codec_name"], s["width"], s["height"], int(s["nb_read_frames"])


def no_x_display():
    """A display number no X server answers on here (neither a socket file nor an abstract one),
    so that a grab of it fails whatever else runs on the machine (":0" often has a server)."""
    with open("/proc/net/unix") as f:
        taken = f.read()
    for n in range(4000, 5000):
        if f"/tmp/.X11-unix/X{n}" not in taken and not os.path.exists(f"/tmp/.X11-unix/X{n}"):
            return f":{n}"
    raise RuntimeError("no free display number")


def wayland_agent(stack, wayland_display=None, display=None):
    env = dict(stack.env)
    env.pop("DISPLAY", None)
    if display:
        env["DISPLAY"] = display
    env["WAYLAND_DISPLAY"] = wayland_display or env.get("WAYLAND_DISPLAY", "wayland-none")
    return Agent(["--host", "127.0.0.1", "--port", "0", "--udp-port", "0", "--token", TOKEN],
                 env).wait_listening()


def stop(agent):
    if agent.proc.poll() is None:
        agent.stop()


@pytest.fixture
def pipewire_stack():
    s = started_stack("bus", "pipewire")
    yield s
    s.close()


def mock_calls(log, method):
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return [r for r in map(json.loads, f) if r["method"] == method]


def test_mock_portal_stream_through_the_agent(pipewire_stack, tmp_path):
    s = pipewire_stack
    node = s.start_video_source(640, 480)
    log = str(tmp_path / "portal.jsonl")
    s.start_portal_mock(log=log, node=node, size=[640, 480], pipewire=os.path.join(s.run_dir, "pipewire-0"),
               restore_token="agent-token-1")
    agent = wayland_agent(s)
    try:
        async def go():
            v = await Session.open(agent.port, f"token={TOKEN}&codec=h264&fps=30&audio=0")
            await v.next_message("hello")
            info = await v.next_message("stream_info", timeout=30)
            units = [p["body"] for p in await v.packets_until(15, timeout=30)]
            await v.send({"type": "mouse_move", "x": 0.5, "y": 0.25})
            await v.send({"type": "key_combo", "keys": "ctrl+a"})
            deadline = time.monotonic() + 10
            while len(mock_calls(log, "NotifyKeyboardKeysym")) < 4 and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            await v.ws.close()
            return info, units
        info, units = run(go())
        assert (info["codec"], info["width"], info["height"]) == ("h264", 640, 480)
        assert probe(units)[:3] == ("h264", 640, 480)
        motion = mock_calls(log, "NotifyPointerMotionAbsolute")
        assert motion and motion[0]["args"][2:] == [node, 320.0, 120.0]
        keys = [c["args"][2:] for c in mock_calls(log, "NotifyKeyboardKeysym")]
        assert keys == [[65507, 1], [97, 1], [97, 0], [65507, 0]]
        # The restore token went to the agent's home, private and never into the log.
        token_file = os.path.join(s.env["HOME"], ".quelvor_standalone", "wayland_portal_token.txt")
        assert open(token_file).read() == "agent-token-1\n"
        assert os.stat(token_file).st_mode & 0o777 == 0o600
        agent.wait_line(r"^\[WaylandPortal\] Active node=\d+ size=640x480 rd_input=True$")
    finally:
        stop(agent)
    assert not any("agent-token-1" in line for line in agent.lines)
    # The helper and its encoder ended with the session and the agent.
    assert wait_for(lambda: subprocess.run(["pgrep", "-f", f"path={node} "],
                                           capture_output=True).returncode != 0, timeout=10)


def test_portal_stream_answers_each_idr_within_a_few_pictures(pipewire_stack, tmp_path):
    """The portal helper runs its GStreamer encoder in process: each "idr", 0.4 s apart, brings a
    key picture within a few pictures, and the encoder is never started again for one."""
    if not have_gstreamer_for_python():
        pytest.skip("no GStreamer for Python")
    s = pipewire_stack
    node = s.start_video_source(640, 480)
    s.start_portal_mock(log=str(tmp_path / "portal.jsonl"), node=node, size=[640, 480],
                        pipewire=os.path.join(s.run_dir, "pipewire-0"))
    agent = wayland_agent(s)
    try:
        async def go():
            v = await Session.open(agent.port, f"token={TOKEN}&codec=h264&fps=30&audio=0")
            await v.next_message("stream_info", timeout=30)
            await v.packets_until(10, timeout=30)
            # 30 fps, a key picture every 30: the next scheduled one is up to a second away.
            for _ in range(3):
                video = await v.packets_until(len(await v.packets_until(0)) + 12)
                before = len(video)
                await v.send({"type": "idr"})
                video = await v.packets_until(before + 8)
                assert any(p["flags"] & 1 for p in video[before:before + 8]), \
                    [p["flags"] for p in video[before - 5:]]
            await v.ws.close()
        run(go())
    finally:
        stop(agent)
    assert not any("again (key)" in line for line in agent.lines), agent.lines


def test_consent_refused_falls_back_to_x11grab(pipewire_stack, tmp_path):
    s = pipewire_stack
    s.start_portal_mock(log=str(tmp_path / "portal.jsonl"), start_code=1)
    agent = wayland_agent(s, display=no_x_display())
    try:
        async def go():
            v = await Session.open(agent.port, f"token={TOKEN}&codec=h264&fps=30&audio=0")
            await v.next_message("hello")
            wait = asyncio.get_running_loop().run_in_executor
            await wait(None, lambda: agent.wait_line(re.escape(FALLBACK), timeout=20))
            # Then the X11 grab is tried (and fails here: there is no X server).
            await wait(None, lambda: agent.wait_line(
                r"^\[NativeEngine/Linux\] FFmpeg x11grab stream ended with error: ", timeout=20))
            await v.ws.close()
        run(go())
        assert ("[WaylandPortal] ScreenCast/RemoteDesktop portal session cancelled or "
                "unavailable.") in agent.lines
    finally:
        stop(agent)


# ---------------------------------------------------------------------------------------------
# End to end: real Mutter, real portal.


def cpu_seconds(agent_pid):
    """(agent, its helpers with their children): user + system CPU seconds so far."""
    tick = os.sysconf("SC_CLK_TCK")
    procs = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    rest = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            procs[int(d)] = (int(rest[1]), int(rest[2]), (int(rest[11]) + int(rest[12])) / tick)
    helpers = {pid for pid, (ppid, _, _) in procs.items() if ppid == agent_pid}
    group = sum(c for pid, (_, pgid, c) in procs.items() if pgid in helpers)
    return procs.get(agent_pid, (0, 0, 0.0))[2], group


@pytest.fixture
def gnome_stack():
    if not have("mutter", "gdbus", "/usr/libexec/xdg-desktop-portal",
                "/usr/libexec/xdg-desktop-portal-gnome"):
        pytest.skip("Mutter or the desktop portal missing")
    s = started_stack("bus", "pipewire", "mutter", "portal")
    yield s
    s.close()


def test_real_mutter_and_portal_end_to_end(gnome_stack, tmp_path):
    s = gnome_stack
    events_path = tmp_path / "events.txt"
    events = open(events_path, "w")
    client = subprocess.Popen([SYSTEM_PYTHON, EVENT_LOGGER],
                              env=dict(s.env, GDK_BACKEND="wayland"), stdout=events,
                              stderr=subprocess.DEVNULL, start_new_session=True)
    s.procs.append(client)
    assert wait_for(lambda: "mapped" in events_path.read_text(), timeout=15)
    agent = wayland_agent(s)
    consent = None
    load = []
    try:
        async def go():
            nonlocal consent
            t0 = time.monotonic()
            v = await Session.open(agent.port, f"token={TOKEN}&codec=h264&fps=30&audio=0")
            await v.next_message("hello")
            consent = subprocess.Popen([SYSTEM_PYTHON, os.path.join(HERE, "wayland", "consent.py"),
                                        "share"], env=s.env, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, start_new_session=True)
            s.procs.append(consent)
            answered = await asyncio.get_running_loop().run_in_executor(
                None, consent.stdout.readline)
            answered_at = time.monotonic()
            assert answered.strip() == b"answered"
            info = await v.next_message("stream_info", timeout=40)
            while not any(p["kind"] == "H" and p["flags"] & 1 for p in v.packets):
                await v.packets_until(len(v.packets) + 1, timeout=20)
            first = (time.monotonic() - t0, time.monotonic() - answered_at)
            # The picture changes only when something moves: the viewer's pointer does.
            cpu0, wall0 = cpu_seconds(agent.proc.pid), time.monotonic()
            for i in range(60):
                await v.send({"type": "mouse_move", "x": 0.25 + i / 400, "y": 0.25})
                await asyncio.sleep(0.03)
            cpu1, wall1 = cpu_seconds(agent.proc.pid), time.monotonic()
            load.append([(b - a) / (wall1 - wall0) for a, b in zip(cpu0, cpu1)])
            await v.send({"type": "mouse_click", "x": 0.5, "y": 0.5, "button": "left"})
            # Typing follows at a person's pace: keys sent while the click still moves the
            # focus to the window are lost, as is a new session's first key.
            await asyncio.sleep(0.3)
            await v.send({"type": "key_combo", "keys": "shift"})
            await asyncio.sleep(0.1)
            await v.send({"type": "key_combo", "keys": "a"})
            units = [p["body"] for p in await v.packets_until(10, timeout=20)]
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and not (
                    "key-press a" in events_path.read_text()
                    and "button-release 1" in events_path.read_text()):
                await asyncio.sleep(0.05)
            await v.ws.close()
            return info, units, first
        info, units, first = run(go(), timeout=90)
        print(f"\nfirst key picture {first[0]:.2f}s after the viewer connected, {first[1]:.2f}s "
              f"after the consent was given; CPU (share of one core) agent {load[0][0]:.2f}, "
              f"helper and encoder {load[0][1]:.2f}")
        assert (info["codec"], info["width"], info["height"]) == ("h264", 1280, 720)
        codec, w, h, frames = probe(units)
        assert (codec, w, h) == ("h264", 1280, 720) and frames >= 5
        rung = agent.wait_line(r"^\[WaylandPortal\] Trying (.*)$")
        print("rung:", rung.group(1))
        text = events_path.read_text()
        assert "key-press a" in text, text
        # Motion events may be merged by the client, but they arrive where they were sent.
        assert re.search(r"^motion (3[2-9]\d|4[0-6]\d) 180$", text, re.M), text
        assert "button-press 1 640 360" in text
    finally:
        stop(agent)
        events.close()
        if consent is not None:
            if consent.poll() is None:
                consent.kill()
            out, err = consent.communicate(timeout=5)
            print("consent:", out.decode(), err.decode()[-2000:])
        print("agent:", "\n".join(agent.lines[-40:]))
