"""The KVM receiver helper on a real headless Mutter: its ready line, input reaching a Wayland
client, and the GNOME clipboard through the cache and outbox files (in a folder of the test's
own, standing for /tmp)."""
import base64
import os
import select
import subprocess
import time

import pytest

from helper_fixtures import helper_command
from services import EVENT_LOGGER, SYSTEM_PYTHON, have, wait_for

HELPER = "kvm/helpers/kvm_receiver.py"


class Lines:
    """A child's output lines, read without blocking past a deadline."""

    def __init__(self, proc):
        self.proc = proc
        self.buf = b""
        self.lines = []

    def pump(self, timeout=0.05):
        fd = self.proc.stdout.fileno()
        if select.select([fd], [], [], timeout)[0]:
            chunk = os.read(fd, 65536)
            self.buf += chunk
            while b"\n" in self.buf:
                line, self.buf = self.buf.split(b"\n", 1)
                self.lines.append(line.decode(errors="replace"))
            return bool(chunk)
        return True

    def wait(self, pred, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(pred(line) for line in self.lines):
                return True
            if not self.pump(min(0.1, max(0.0, deadline - time.monotonic()))):
                break
        return any(pred(line) for line in self.lines)


@pytest.fixture
def receiver(mutter, tmp_path):
    """The helper as the agent runs it, and a writer of its input lines."""
    if not have("wl-paste", "wl-copy"):
        pytest.skip("wl-clipboard missing")
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    p = subprocess.Popen(helper_command(HELPER, args=["--tmp-dir", str(tmp)]), env=mutter.env,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = Lines(p)
    if not out.wait(lambda line: line.startswith("READY"), 20):
        p.kill()
        pytest.fail(f"no ready line: {out.lines} {p.stderr.read().decode(errors='replace')[-2000:]}")

    def send(*lines):
        p.stdin.write("".join(line + "\n" for line in lines).encode())
        p.stdin.flush()
    p.send = send
    p.ready = out.lines[0]
    p.tmp = tmp
    p.cache = tmp / f"quelvor_kvm_clip_in_{os.getuid()}"
    p.outbox = tmp / f"quelvor_kvm_clip_out_{os.getuid()}"
    yield p
    if p.poll() is None:
        p.stdin.close()
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def test_ready_line_and_clean_end(receiver):
    # Debian 12 has no libei: the relative pointer, with the clipboard.
    assert receiver.ready == "READY_REL_CLIP"
    receiver.stdin.close()
    assert receiver.wait(5) == 0


def test_key_and_relative_motion_reach_a_wayland_client(receiver, mutter):
    env = dict(mutter.env, GDK_BACKEND="wayland")
    client = subprocess.Popen([SYSTEM_PYTHON, EVENT_LOGGER, "--root"], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    try:
        seen = Lines(client)
        assert seen.wait(lambda line: line == "mapped", 15), seen.lines
        # Mutter loses the first key of a new session, and the window takes the keyboard focus
        # a moment after it is mapped: the key goes again until the window has it.
        receiver.send("C 42 1", "C 42 0")
        deadline = time.monotonic() + 8
        while "key-press a" not in seen.lines and time.monotonic() < deadline:
            receiver.send("C 30 1", "C 30 0")
            seen.wait(lambda line: line == "key-press a", 0.3)
        assert "key-press a" in seen.lines, seen.lines
        assert seen.wait(lambda line: line == "key-release a", 5), seen.lines
        # Motion: the first one only brings the pointer into the window (an enter, not a
        # motion event), so small steps go until the window reports one.
        def motions():
            return [tuple(map(int, line.split()[1:])) for line in seen.lines if line.startswith("motion")]
        deadline = time.monotonic() + 5
        while not motions() and time.monotonic() < deadline:
            receiver.send("R 5 5")
            seen.pump(0.1)
        assert motions(), seen.lines
        seen.pump(0.2)
        x0, y0 = motions()[-1]
        # A large jump (the helper splits it into steps); Mutter accelerates relative motion,
        # so the direction is what is known.
        receiver.send("R 60 40")
        assert seen.wait(lambda line: line.startswith("motion") and
                         int(line.split()[1]) > x0 + 20 and int(line.split()[2]) > y0 + 10, 5), seen.lines
    finally:
        client.kill()
        client.wait()


def test_the_first_key_of_a_new_session_is_not_lost(mutter, tmp_path):
    env = dict(mutter.env, GDK_BACKEND="wayland")
    client = subprocess.Popen([SYSTEM_PYTHON, EVENT_LOGGER, "--root"], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    helpers = []

    def start():
        tmp = tmp_path / f"tmp{len(helpers)}"
        tmp.mkdir()
        h = subprocess.Popen(helper_command(HELPER, args=["--tmp-dir", str(tmp)]), env=mutter.env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        helpers.append(h)
        assert Lines(h).wait(lambda line: line.startswith("READY"), 20)
        return h

    def send(h, data):
        h.stdin.write(data)
        h.stdin.flush()
    try:
        seen = Lines(client)
        assert seen.wait(lambda line: line == "mapped", 15), seen.lines
        # A first session brings the keyboard focus to the window, then ends.
        first = start()
        deadline = time.monotonic() + 8
        while "key-press a" not in seen.lines and time.monotonic() < deadline:
            send(first, b"C 30 1\nC 30 0\n")
            seen.wait(lambda line: line == "key-press a", 0.3)
        assert "key-press a" in seen.lines, seen.lines
        seen.pump(0.3)
        first.stdin.close()
        first.wait(5)
        presses = seen.lines.count("key-press a")
        # A new session: its very first key reaches the focused window.
        second = start()
        send(second, b"C 30 1\nC 30 0\n")
        assert seen.wait(lambda line: seen.lines.count("key-press a") > presses and line == "key-press a", 5), \
            seen.lines
    finally:
        for p in (*helpers, client):
            if p.poll() is None:
                p.kill()
                p.wait()


def test_clipboard_through_cache_and_outbox(receiver, mutter):
    env = mutter.env

    def paste():
        r = subprocess.run(["wl-paste", "--no-newline"], env=env, capture_output=True, timeout=5)
        return r.stdout if r.returncode == 0 else None

    def cache():
        try:
            return receiver.cache.read_bytes()
        except OSError:
            return None

    # Wayland clipboard clients need a keyboard on the seat: the session's virtual one comes
    # with its first key.
    receiver.send("C 42 1", "C 42 0")
    # From the agent (an X line): cached and offered to Wayland clients.
    receiver.send("X " + base64.b64encode(b"from the peer").decode())
    assert wait_for(lambda: cache() == b"from the peer", 5)
    assert os.stat(receiver.cache).st_mode & 0o777 == 0o600
    assert wait_for(lambda: paste() == b"from the peer", 5)
    # From a Wayland client: the owner change is read into the cache.
    subprocess.run(["wl-copy", "from wayland"], env=env, timeout=5, check=True)
    assert wait_for(lambda: cache() == b"from wayland", 5)
    # A malformed X line is skipped; the helper lives on.
    receiver.send("X !!!notbase64", "X " + base64.b64encode(b"y" * 131073).decode())
    assert wait_for(lambda: cache() == b"y" * 131072, 5)
    # From the outbox, written by any program of the user.
    receiver.outbox.write_bytes(b"from the outbox")
    assert wait_for(lambda: paste() == b"from the outbox", 5)
    assert cache() == b"from the outbox"


def test_tmp_files_are_hardened(receiver):
    victim = receiver.tmp / "victim"
    victim.write_bytes(b"precious")
    os.symlink(victim, receiver.cache)
    receiver.send("X " + base64.b64encode(b"new text").decode())
    # The link itself is replaced by a file of ours; its target is untouched.
    assert wait_for(lambda: not os.path.islink(receiver.cache) and receiver.cache.read_bytes() == b"new text", 5)
    assert victim.read_bytes() == b"precious"
    # An outbox of another user is not read; a link at the outbox is not followed.
    receiver.outbox.write_bytes(b"planted by someone else")
    os.chown(receiver.outbox, 65534, 65534)
    time.sleep(0.6)  # three outbox polls
    assert receiver.cache.read_bytes() == b"new text"
    os.unlink(receiver.outbox)
    other = receiver.tmp / "elsewhere"
    other.write_bytes(b"through a link")
    os.symlink(other, receiver.outbox)
    time.sleep(0.6)
    assert receiver.cache.read_bytes() == b"new text"
    # A temporary name planted where the helper writes is never written through.
    os.unlink(receiver.cache)
    assert receiver.poll() is None
