"""Every desktop tool the agent runs, made to fail in each way a tool can: exit at once, hang,
print garbage, print without end, or hang while ignoring SIGTERM. Stand-ins first on PATH
behave so (each logs its pid, and the pids of what it starts). The agent keeps answering,
falls back where the tool's answer was needed, and leaves no process behind: the listing tools'
runs end at their deadline, a session's tools with the session, the persistent xdotool with
the agent. One agent serves every tool of a group for each behaviour."""
import asyncio
import contextlib
import http.client
import json
import os
import random
import signal
import threading
import time

import pytest
import websockets

from conftest import Agent
from desktop import free_udp_port, wait_for
from procs import alive
from viewer import Session

TEST_AGENT = os.environ.get("QRC_TEST_AGENT", os.path.join(os.path.dirname(__file__),
                                                           "../../build/quelvor-remote-core-test"))
TOKEN = "tool-faults-token-1"
DEADLINE_MS = 250  # the tools' deadline in these agents (QRC_TEST_TOOL_DEADLINE_MS)

BEHAVIOURS = {
    "exit": "exit 3",
    "hang": "sleep 3600 &\necho \"$TOOL $!\" >> \"$PIDS\"\nwait",
    "garbage": "cat \"$GARBAGE\"",
    "endless": "exec yes '{\"name\":\"HEADLESS-1\",\"active\":true,\"width\":1e999}'",
    "noterm": "trap '' TERM\nsleep 3600 &\necho \"$TOOL $!\" >> \"$PIDS\"\nwhile :; do wait; done",
}

# What the listing of monitors and the virtual display probe start, with every desktop announced.
LISTING_TOOLS = ["xrandr", "hyprctl", "swaymsg", "gdctl", "wlr-randr", "gdbus", "modinfo"]
LISTING_ENV = {"DISPLAY": ":250", "WAYLAND_DISPLAY": "wayland-fault", "SWAYSOCK": "/nonexistent/sway",
               "HYPRLAND_INSTANCE_SIGNATURE": "fault"}
# What a session starts: the encoder, the sound server's default sink and the recorder, and
# the injection process (DISPLAY set, no X server: the monitor list falls back).
SESSION_TOOLS = ["ffmpeg", "pactl", "parec", "xdotool"]


class FakeTools:
    """Stand-ins for `tools` in one directory; every run logs "<tool> <pid>" lines."""

    def __init__(self, tmp_path, behaviour, tools, others_exit=()):
        self.dir = tmp_path / "bin"
        self.dir.mkdir()
        self.pids = tmp_path / "pids"
        garbage = tmp_path / "garbage"
        rnd = random.Random(20)
        garbage.write_bytes(rnd.randbytes(3000) + b"\0[{\"name\":\"\xff\xfe\",\"width\":-1}]\n" +
                            b"M" * 100_000 + b"\n 0: +*X 1/1x1/1+-99999999999999999999+0  X\n")
        for tool in list(tools) + list(others_exit):
            body = BEHAVIOURS[behaviour] if tool in tools else "exit 1"
            script = self.dir / tool
            script.write_text(f"#!/bin/sh\nTOOL={tool}\nPIDS='{self.pids}'\nGARBAGE='{garbage}'\n"
                              f"echo \"$TOOL $$\" >> \"$PIDS\"\n{body}\n")
            script.chmod(0o755)
        # Looked up only, never run here: its presence lets the GNOME probe ask gdbus.
        stub = self.dir / "gst-launch-1.0"
        stub.write_text("#!/bin/sh\nexit 1\n")
        stub.chmod(0o755)

    def logged(self, tool=None):
        if not self.pids.exists():
            return []
        out = []
        for line in self.pids.read_text().splitlines():
            name, pid = line.split()
            if tool is None or name == tool:
                out.append(int(pid))
        return out

    def running(self, exclude=()):
        return [p for p in self.logged() if alive(p)
                and p not in {q for t in exclude for q in self.logged(t)}]

    def kill_all(self):
        for pid in self.logged():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def start(agent_env, fakes, extra_env):
    env = dict(agent_env, PATH=f"{fakes.dir}:{agent_env.get('PATH', '/usr/bin:/bin')}",
               QRC_TEST_TOOL_DEADLINE_MS=str(DEADLINE_MS))
    for k in ("DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK", "HYPRLAND_INSTANCE_SIGNATURE", "XDG_SESSION_TYPE"):
        env.pop(k, None)
    env.update(extra_env)
    agent = Agent(["--host", "127.0.0.1", "--port", "0", "--udp-port", str(free_udp_port()), "--token", TOKEN],
                  env, program=TEST_AGENT)
    agent.wait_listening()
    return agent


def get(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", path, headers={"X-Vexa-Token": TOKEN})
        resp = conn.getresponse()
        return resp.status, json.loads(resp.read())
    finally:
        conn.close()


def stop_cleanly(agent, fakes):
    """SIGTERM ends the agent at once and every tool with it."""
    started = time.monotonic()
    code, _ = agent.stop(signal.SIGTERM, timeout=15)
    assert code == 0
    assert time.monotonic() - started < 5
    assert wait_for(lambda: not fakes.running(), 5), fakes.running()


@pytest.mark.parametrize("behaviour", sorted(BEHAVIOURS))
def test_listing_tools(agent_env, tmp_path, behaviour):
    fakes = FakeTools(tmp_path, behaviour, LISTING_TOOLS)
    agent = start(agent_env, fakes, LISTING_ENV)
    try:
        answers = {}

        def ask(key, path):
            t0 = time.monotonic()
            answers[key] = (get(agent.port, path), time.monotonic() - t0)

        calls = [threading.Thread(target=ask, args=(k, p), daemon=True)
                 for k, p in (("ping1", "/api/remote/ping"), ("ping2", "/api/remote/ping"),
                              ("monitors", "/api/remote/monitors"))]
        for c in calls:
            c.start()
        for c in calls:
            c.join(60)
        # Every tool of both listings may run out its deadline in turn.
        bound = 2 * len(LISTING_TOOLS) * DEADLINE_MS / 1000 + 5
        for key, ((status, _), took) in answers.items():
            assert status == 200 and took < bound, (key, status, took)
        assert len(answers) == 3
        status, ping = answers["ping1"][0]
        assert ping["monitors_count"] == 1 and ping["vdd_installed"] is False
        assert [m["name"] for m in answers["monitors"][0][1]["monitors"]] == ["DISPLAY0"]
        assert fakes.logged(), "no stand-in ran"
        # Each run that outlived its deadline or its output cap took its process group along.
        assert wait_for(lambda: not fakes.running(), 5), fakes.running()
        assert get(agent.port, "/api/remote/ping")[0] == 200
        stop_cleanly(agent, fakes)
    finally:
        if agent.proc.poll() is None:
            agent.proc.kill()
            agent.proc.communicate()
        fakes.kill_all()


async def session_round(port, fakes):
    s = await Session.open(port, f"token={TOKEN}&codec=h264&audio=1&fps=15")
    try:
        hello = await s.next_message("hello", timeout=15)
        assert hello["monitors"][0]["name"] == "DISPLAY0"
        for msg in ({"type": "mouse_move", "x": 0.5, "y": 0.5}, {"type": "key_combo", "keys": "ctrl+c"},
                    {"type": "key_text", "text": "ab"}, {"type": "mouse_click", "x": 0.1, "y": 0.9}):
            await s.send(msg)
        # The session has started each of its tools at least once.
        deadline = time.monotonic() + 15
        while not all(fakes.logged(t) for t in SESSION_TOOLS):
            assert time.monotonic() < deadline, {t: fakes.logged(t) for t in SESSION_TOOLS}
            await s.send({"type": "mouse_move", "x": 0.3, "y": 0.3})
            await asyncio.sleep(0.05)
        # And still answers its viewer.
        await s.send({"type": "ping", "t": 7})
        pong = await s.next_message("pong", timeout=10)
        assert pong["t"] == 7
        await s.send({"type": "bye"})
        # The agent ends the connection; media it sent before is read and dropped (a viewer
        # that stops reading would hold the closing handshake up).
        deadline = time.monotonic() + 10
        with contextlib.suppress(websockets.ConnectionClosed):
            while time.monotonic() < deadline:
                await asyncio.wait_for(s.ws.recv(), deadline - time.monotonic())
        assert s.ws.closed, "the session did not end after bye"
    finally:
        await s.ws.close()


@pytest.mark.parametrize("behaviour", sorted(BEHAVIOURS))
def test_session_tools(agent_env, tmp_path, behaviour):
    fakes = FakeTools(tmp_path, behaviour, SESSION_TOOLS, others_exit=("xrandr", "modinfo"))
    agent = start(agent_env, fakes, {"DISPLAY": ":250"})
    try:
        asyncio.run(session_round(agent.port, fakes))
        # The session's encoder, sink query and recorder end with it; the injection process
        # may stay for the next session.
        assert wait_for(lambda: not fakes.running(exclude=("xdotool",)), 10), fakes.running()
        status, ping = get(agent.port, "/api/remote/ping")
        assert status == 200
        stop_cleanly(agent, fakes)
    finally:
        if agent.proc.poll() is None:
            agent.proc.kill()
            agent.proc.communicate()
        fakes.kill_all()
