"""Starts the real agent binary on loopback and talks to it over real sockets."""
import os
import re
import select
import signal
import subprocess
import sys
import time

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import leftovers  # noqa: E402
import sandbox  # noqa: E402
from desktop import free_udp_port, xvfb  # noqa: E402,F401 (fixture)

AGENT = os.environ.get("QRC_AGENT", os.path.join(os.path.dirname(__file__), "../../build/quelvor-remote-core"))
LISTEN_RE = re.compile(r"^\[QuelvorRemoteCore v1\.0\.29\] Listening on (\S+):(\d+) \(native_cpp=(\w+), system=(\w+), tokens=(\d+)\)$")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "hostile: hostile clients against the real agent (scripts/test-all also runs "
                   "these against the sanitizer build)")
    leftovers.become_subreaper()


def pytest_sessionfinish(session):
    leftovers.check_at_session_end(session)


def sandboxed(argv, env, homes=None, tmp=None):
    """argv with /home and /tmp of its own (empty unless the caller names folders); returns the
    command, the folder to remove afterwards (None when the caller gave both), and the /home and
    /tmp folders used."""
    base = None
    if homes is None or tmp is None:
        base, made_homes, made_tmp = sandbox.make_dirs()
        homes, tmp = homes or made_homes, tmp or made_tmp
    return sandbox.wrap(argv, homes, tmp, env), base, homes, tmp


class Agent:
    """The real agent, in a sandbox whose /home is `homes` and /tmp is `tmp` (fresh empty folders
    unless given). Every agent a test starts is killed at the test's end if it still runs."""
    started = []

    def __init__(self, args, env, program=None, homes=None, tmp=None):
        argv = [os.path.abspath(program or AGENT), *args]
        if program and os.sep not in program:
            argv[0] = program  # a command on PATH, such as ip
        self.program = argv[0]
        cmd, self._base, self.homes, self.tmp = sandboxed(argv, env, homes, tmp)
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        Agent.started.append(self)
        self.lines = []
        self.port = None
        self.match = None
        self._pending = b""

    def wait_line(self, pattern, timeout=10.0):
        """Reads stdout until a line matches; returns the match or None at end of output.

        Reads the raw descriptor: a buffered reader could hold lines that select() no longer sees.
        """
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while True:
            while b"\n" in self._pending:
                raw, self._pending = self._pending.split(b"\n", 1)
                line = raw.decode(errors="replace")
                self.lines.append(line)
                m = rx.search(line)
                if m:
                    return m
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                break
            chunk = os.read(fd, 65536)
            if not chunk:
                return None
            self._pending += chunk
        raise AssertionError(f"no line matching {pattern!r} within {timeout}s; saw {self.lines}")

    def wait_listening(self):
        self.match = self.wait_line(LISTEN_RE.pattern)
        assert self.match, f"agent did not start: {self.lines} {self.proc.stderr.read()}"
        self.port = int(self.match.group(2))
        return self

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        self.proc.send_signal(sig)
        out, err = self.proc.communicate(timeout=timeout)
        rest = (self._pending + out).decode(errors="replace")
        self._pending = b""
        self.lines.extend(rest.splitlines())
        return self.proc.returncode, err.decode(errors="replace")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        try:
            self.proc.communicate(timeout=10)
        except (subprocess.TimeoutExpired, ValueError):
            pass
        if self._base:
            sandbox.remove_dirs(self._base)
            self._base = None


@pytest.fixture(autouse=True)
def _agents_end_with_their_test():
    """Whatever way a test ends, the agents it started end with it."""
    first = len(Agent.started)
    yield
    for a in Agent.started[first:]:
        a.kill()
    del Agent.started[first:]


@pytest.fixture
def agent_env(tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUELVOR_")}
    env["HOME"] = str(tmp_path / "home")
    os.makedirs(env["HOME"])
    return env


@pytest.fixture
def start_agent(agent_env):
    started = []

    def start(*args, env=None, wait=True):
        a = Agent(list(args), env or agent_env)
        started.append(a)
        return a.wait_listening() if wait else a

    yield start
    for a in started:
        a.kill()


@pytest.fixture
def peer_key():
    """An Ed25519 key made for the test, for a peer the agent is told to trust."""
    return Ed25519PrivateKey.generate()


@pytest.fixture
def start_x11_agent(xvfb, agent_env):
    """Starts the agent on the test's Xvfb (nothing of Wayland, sway or Hyprland in its
    environment) with `token`, the environment additions given and a free UDP port (its
    `udp_port`); each ends with the test, before its Xvfb."""
    started = []

    def start(token, args=(), **env_extra):
        env = dict(agent_env, DISPLAY=xvfb.display, **env_extra)
        for k in ("WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "HYPRLAND_INSTANCE_SIGNATURE", "SWAYSOCK"):
            env.pop(k, None)
        udp = free_udp_port()
        a = Agent(["--host", "127.0.0.1", "--port", "0", "--udp-port", str(udp), "--token", token,
                   *args], env)
        started.append(a)
        a.wait_listening()
        a.udp_port = udp
        return a

    yield start
    for a in started:
        if a.proc.poll() is None:
            a.proc.kill()
            a.proc.communicate()
