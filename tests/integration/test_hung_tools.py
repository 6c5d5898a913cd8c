"""A desktop tool that never answers holds neither a request nor the shutdown."""
import http.client
import json
import os
import signal
import threading
import time

import pytest

from conftest import Agent
from desktop import free_udp_port, wait_for
from procs import alive

TOKEN = "tools-token-1"
TOOL_DEADLINE = 5.0  # what the agent allows a desktop tool
SLACK = 5.0  # start-up of the tools and a busy machine


def get(port, path, headers=None, timeout=60):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", path, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, json.loads(resp.read())
    finally:
        conn.close()


class Timed(threading.Thread):
    """One request on a thread of its own: its answer, or the error, and how long it took."""

    def __init__(self, port, path, headers=None):
        super().__init__(daemon=True)
        self.args = (port, path, headers)
        self.answer = self.error = self.took = None

    def run(self):
        start = time.monotonic()
        try:
            self.answer = get(*self.args)
        except Exception as e:  # reported by the test
            self.error = e
        self.took = time.monotonic() - start


HANG = "echo $$ >> '{pids}'\nsleep 3600 &\necho $! >> '{pids}'\nwait\n"


@pytest.fixture
def fake_xrandr(tmp_path):
    """Makes an xrandr, first on PATH, from sh code in which HANG starts a child and waits for
    it for ever, logging both pids. Returns the directory and a reader of the logged pids."""
    bindir = tmp_path / "bin"
    bindir.mkdir()
    pids = tmp_path / "xrandr.pids"

    def make(body):
        script = bindir / "xrandr"
        script.write_text("#!/bin/sh\n" + body.replace("HANG", HANG.format(pids=pids)))
        script.chmod(0o755)
        return bindir

    def logged():
        return [int(p) for p in pids.read_text().split()] if pids.exists() else []

    yield make, logged
    for pid in logged():  # only left when the test has failed already
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def start_agent(agent_env, bindir):
    env = dict(agent_env, PATH=f"{bindir}:{agent_env.get('PATH', '/usr/bin:/bin')}")
    for k in ("DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK", "HYPRLAND_INSTANCE_SIGNATURE", "XDG_SESSION_TYPE"):
        env.pop(k, None)
    agent = Agent(["--host", "127.0.0.1", "--port", "0", "--udp-port", str(free_udp_port()), "--token", TOKEN], env)
    agent.wait_listening()
    return agent


def stop_promptly(agent, logged):
    """SIGTERM ends the agent well within one tool deadline, and the hung tools with it."""
    start = time.monotonic()
    code, _ = agent.stop(signal.SIGTERM, timeout=TOOL_DEADLINE + SLACK)
    took = time.monotonic() - start
    assert code == 0
    assert took < TOOL_DEADLINE, f"SIGTERM took {took:.1f}s"
    assert "[QuelvorRemoteCore] Shutting down cleanly..." in agent.lines
    assert wait_for(lambda: not any(alive(p) for p in logged()), 5), [p for p in logged() if alive(p)]


def test_ping_monitors_and_sigterm_answer_while_xrandr_hangs(agent_env, fake_xrandr):
    make, logged = fake_xrandr
    agent = start_agent(agent_env, make("HANG"))
    try:
        # The monitor list and the virtual display probe each wait for one xrandr deadline.
        bound = 2 * TOOL_DEADLINE + SLACK
        calls = [Timed(agent.port, "/api/remote/ping"), Timed(agent.port, "/api/remote/ping"),
                 Timed(agent.port, "/api/remote/monitors", {"X-Vexa-Token": TOKEN})]
        for c in calls:
            c.start()
        for c in calls:
            c.join(bound + 30)
            assert c.error is None and c.answer is not None, c.error
            assert c.took < bound, f"{c.args[1]} took {c.took:.1f}s"
        (s1, ping), _, (s3, mons) = (c.answer for c in calls)
        assert s1 == 200 and ping["monitors_count"] == 1 and ping["vdd_installed"] is False
        assert s3 == 200 and [m["name"] for m in mons["monitors"]] == ["DISPLAY0"]
        # Each expired run took its whole process group along.
        assert logged() and wait_for(lambda: not any(alive(p) for p in logged()), 5), \
            [p for p in logged() if alive(p)]

        # SIGTERM while a request waits for a hung xrandr. Answers come from the caches for a
        # moment: ask until one waits for xrandr again.
        before = len(logged())
        waiting = []
        give_up = time.monotonic() + 20
        while len(logged()) < before + 2 and time.monotonic() < give_up:
            waiting.append(Timed(agent.port, "/api/remote/ping"))
            waiting[-1].start()
            wait_for(lambda: len(logged()) >= before + 2 or not waiting[-1].is_alive(), 10)
        assert len(logged()) >= before + 2, "no xrandr started"
        stop_promptly(agent, logged)
        for w in waiting:
            w.join(10)
    finally:
        if agent.proc.poll() is None:
            agent.proc.kill()
            agent.proc.communicate()


def test_sigterm_during_a_virtual_display_change_whose_xrandr_hangs(agent_env, fake_xrandr):
    """The change holds the virtual display lock across its xrandr runs, and the shutdown
    takes that lock."""
    make, logged = fake_xrandr
    agent = start_agent(agent_env, make(
        'case "$1" in\n'
        "--query) printf 'eDP-1 connected primary 800x600+0+0\\nVIRTUAL1 disconnected\\n';;\n"
        "--listmonitors) printf 'Monitors: 1\\n 0: +*eDP-1 800/211x600/158+0+0  eDP-1\\n';;\n"
        "*) HANG;;\nesac\n"))
    try:
        change = threading.Thread(target=lambda: http_post(agent.port, "/api/remote/vdd", '{"action":"add"}'),
                                  daemon=True)
        change.start()
        assert wait_for(lambda: len(logged()) >= 2, 20), "the change did not reach xrandr"
        stop_promptly(agent, logged)
        change.join(10)
    finally:
        if agent.proc.poll() is None:
            agent.proc.kill()
            agent.proc.communicate()


def http_post(port, path, body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request("POST", path, body=body, headers={"X-Vexa-Token": TOKEN, "Content-Type": "application/json"})
        conn.getresponse().read()
    except OSError:
        pass  # the agent may close the connection as it ends
    finally:
        conn.close()
