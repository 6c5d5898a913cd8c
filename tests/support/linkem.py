"""Two network namespaces joined by the link emulator (build/qrc-linkem), for tests and benchmarks.

    with EmulatedLink("delay=15ms", "loss=1%") as link:
        link.run_in(link.b_ns, [...])          # side b reaches side a at link.a_addr
        link.set("rate=8mbit queue=64kib")     # applies now; returns its wall clock (unix us)
        link.stats()                           # {"ab": {"in": .., "out": .., ...}, "ba": {...}}

Side a is 10.77.0.1, side b 10.77.0.2 (a point-to-point TUN device in each namespace). Steps
are the emulator's: "[at TIME] [ab.|ba.]KEY=VALUE ...", keys delay, loss, rate, queue, outage.
Needs root. Everything ends with `close` (the emulator, then both namespaces).
"""
import os
import queue
import re
import shutil
import subprocess
import threading
import uuid

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
LINKEM = os.environ.get("QRC_LINKEM", os.path.join(ROOT, "build", "qrc-linkem"))


class Unavailable(Exception):
    """No emulated link can be made here (not root, no iproute2, no TUN, no emulator built)."""


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, timeout=10, check=check)


class EmulatedLink:
    def __init__(self, *steps, a_addr="10.77.0.1", b_addr="10.77.0.2", seed=1):
        if os.geteuid() != 0 or not shutil.which("ip"):
            raise Unavailable("needs root and iproute2")
        if not os.access(LINKEM, os.X_OK):
            raise Unavailable(f"{LINKEM} not built")
        tag = uuid.uuid4().hex[:6]
        self.a_ns, self.b_ns = f"qrc-la-{tag}", f"qrc-lb-{tag}"
        self.a_addr, self.b_addr = a_addr, b_addr
        self.proc = None
        self._lines = queue.Queue()
        try:
            for ns in (self.a_ns, self.b_ns):
                _ip("netns", "add", ns)
                _ip("-n", ns, "link", "set", "lo", "up")
        except subprocess.CalledProcessError as e:
            self.close()
            raise Unavailable(f"cannot make network namespaces: {e.stderr.strip()}")
        self.proc = subprocess.Popen([LINKEM, "--a-netns", self.a_ns, "--b-netns", self.b_ns,
                                      "--a-addr", a_addr, "--b-addr", b_addr, "--seed", str(seed), *steps],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()
        line = self._next(10)
        while line and line.startswith("applied "):  # the steps due at the start
            line = self._next(10)
        if line != "ready":
            err = self.proc.stderr.read() if self.proc.poll() is not None else ""
            self.close()
            raise Unavailable(f"the link emulator did not start: {line!r} {err.strip()}")

    def _read(self):
        for line in self.proc.stdout:
            self._lines.put(line.rstrip("\n"))
        self._lines.put(None)

    def _next(self, timeout):
        try:
            return self._lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def _until(self, prefix, timeout=5):
        while True:
            line = self._next(timeout)
            if line is None:
                raise RuntimeError(f"the link emulator did not answer ({prefix})")
            if line.startswith(prefix):
                return line

    def set(self, step):
        """Applies a step now (or at its "at"); returns when it was applied (unix microseconds)."""
        self.proc.stdin.write(step + "\n")
        self.proc.stdin.flush()
        line = self._until("applied ", timeout=60)
        return int(re.match(r"applied unix_us=(\d+)", line).group(1))

    def applied(self, timeout=60):
        """The next scheduled step's application time (unix microseconds) and text."""
        m = re.match(r"applied unix_us=(\d+) (.*)", self._until("applied ", timeout))
        return int(m.group(1)), m.group(2)

    @staticmethod
    def _parse_stats(line):
        out = {}
        for part in re.findall(r"(ab|ba) ((?:\w+=\d+ ?)+)", line):
            out[part[0]] = {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", part[1])}
        return out

    def stats(self):
        self.proc.stdin.write("stats\n")
        self.proc.stdin.flush()
        return self._parse_stats(self._until("stats "))

    def run_in(self, ns, argv, **kw):
        return subprocess.run(["ip", "netns", "exec", ns, *argv], **kw)

    def popen_in(self, ns, argv, **kw):
        return subprocess.Popen(["ip", "netns", "exec", ns, *argv], **kw)

    def close(self):
        """Stops the emulator (returning its final counters) and removes both namespaces."""
        final = {}
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            while True:
                line = self._next(2)
                if line is None:
                    break
                if line.startswith("stats "):
                    final = self._parse_stats(line)
        for ns in (self.a_ns, self.b_ns):
            _ip("netns", "del", ns, check=False)
        return final

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
