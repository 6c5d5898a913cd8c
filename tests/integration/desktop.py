"""Real desktops for the end-to-end tests: a private Xvfb with a picture on it, a UDP port."""
import atexit
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import sandbox  # noqa: E402


class Xvfb:
    def __init__(self, width=640, height=480, painter=True):
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", f"{width}x{height}x24",
                                      "-nolisten", "tcp", "-noreset"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        number = self.proc.stdout.readline().decode().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = f":{number}"
        self.painter = None
        if painter and shutil.which("xlogo"):
            self.painter = subprocess.Popen(["xlogo", "-geometry", f"{width}x{height}+0+0", "-bg", "#3366cc"],
                                            env=dict(os.environ, DISPLAY=self.display),
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        for p in (self.painter, self.proc):
            if p and p.poll() is None:
                p.terminate()
                p.wait(10)


@pytest.fixture
def xvfb():
    if not shutil.which("Xvfb"):
        pytest.skip("Xvfb missing")
    try:
        x = Xvfb()
    except RuntimeError as e:
        pytest.skip(str(e))
    yield x
    x.close()


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_listening_agent(program, env, *args, host="127.0.0.1", netns=None, log=None):
    """The agent on `host` (127.0.0.1 unless given; in network namespace `netns` if given), TCP
    port of the system's choosing and a free UDP port, with an empty /home and a /tmp of its own;
    returns the process and its TCP port once it listens. Its later output is drained, so that
    its log never blocks it (or copied to the file object `log`)."""
    base, homes, tmp = sandbox.make_dirs()
    atexit.register(sandbox.remove_dirs, base)
    argv = [os.path.abspath(program), "--host", host, "--port", "0", "--udp-port", str(free_udp_port()),
            *args]
    if netns:
        argv = ["ip", "netns", "exec", netns, *argv]
    p = subprocess.Popen(sandbox.wrap(argv, homes, tmp, env), stdout=subprocess.PIPE, env=env, text=True)
    for line in p.stdout:
        m = re.search(rf"Listening on {re.escape(host)}:(\d+)", line)
        if m:
            if log:
                threading.Thread(target=lambda: [log.write(x) or log.flush() for x in p.stdout],
                                 daemon=True).start()
            else:
                threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()
            return p, int(m.group(1))
    p.kill()
    p.wait()
    raise RuntimeError("the agent did not start")


def wait_for(cond, timeout=10.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(step)
    return False


class Pulse:
    """A private PulseAudio server (PipeWire with pipewire-pulse) with a null sink "vsink"."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qrc-pulse-")
        os.chmod(self.dir, 0o700)
        bus = f"unix:path={self.dir}/bus"
        self.env = {"PATH": "/usr/bin:/bin", "HOME": self.dir, "XDG_RUNTIME_DIR": self.dir,
                    "DBUS_SESSION_BUS_ADDRESS": bus, "XDG_CONFIG_HOME": f"{self.dir}/config",
                    "XDG_STATE_HOME": f"{self.dir}/state"}
        self.procs = []
        try:
            self._bring_up(bus)
        except Exception:
            self.close()
            raise

    def _bring_up(self, bus):
        self._start(["dbus-daemon", "--session", "--nofork", "--nopidfile", f"--address={bus}"])
        if not wait_for(lambda: os.path.exists(f"{self.dir}/bus")):
            raise RuntimeError("no bus")
        self._start(["pipewire"])
        if not wait_for(lambda: os.path.exists(f"{self.dir}/pipewire-0")):
            raise RuntimeError("no pipewire")
        self._start(["wireplumber"])
        self._start(["pipewire-pulse"])
        if not wait_for(lambda: self.pactl("info").returncode == 0):
            raise RuntimeError("no pipewire-pulse")
        self.pactl("load-module", "module-null-sink", "sink_name=vsink", "rate=48000", "channels=2")
        self.pactl("set-default-sink", "vsink")

    def _start(self, cmd):
        self.procs.append(subprocess.Popen(cmd, env=self.env, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=self.env, capture_output=True, timeout=10)

    def play_tone(self, seconds):
        wav = f"{self.dir}/tone.wav"
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                        "-ac", "2", "-t", str(seconds), wav], check=True, timeout=30)
        self._start(["paplay", wav])

    def close(self):
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def pulse():
    if not all(shutil.which(t) for t in ("dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse", "parec")):
        pytest.skip("no PulseAudio stack")
    try:
        p = Pulse()
    except RuntimeError as e:  # the stack is installed but cannot run here
        pytest.skip(f"PulseAudio stack did not start: {e}")
    yield p
    p.close()
