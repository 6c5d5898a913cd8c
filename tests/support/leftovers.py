"""Finds the processes a test run started and left behind.

The test process becomes a child subreaper, so a process whose parent ended (an encoder whose agent
was killed, a daemon a helper forked) is re-parented to it instead of to init, where it would
outlive the run unseen. At the end, whatever is still a live child of the test process is a leak:
it is named, its group killed, and the run fails.
"""
import ctypes
import os
import signal
import time

PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def _stat(pid):
    """(state, ppid, pgid) of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            text = f.read().decode(errors="replace")
    except OSError:
        return None
    rest = text[text.rfind(")") + 2:].split()
    return rest[0], int(rest[1]), int(rest[2])


def _cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()[:200]
    except OSError:
        return "?"


def live_children(parent=None):
    parent = parent or os.getpid()
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            st = _stat(int(name))
            if st and st[1] == parent and st[0] != "Z":
                found.append(int(name))
    return found


def reap_zombies():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def collect_and_kill(grace=3.0):
    """The live children left; each is killed with its group. Returns their descriptions."""
    deadline = time.monotonic() + grace
    left = live_children()
    # A child being stopped by its owner's teardown may still be on its way out.
    while left and time.monotonic() < deadline:
        time.sleep(0.1)
        reap_zombies()
        left = live_children()
    described = [f"{pid}: {_cmdline(pid)}" for pid in left]
    for pid in left:
        st = _stat(pid)
        # Its group too (what it started), unless it shares ours.
        targets = [pid] + ([-st[2]] if st and st[2] > 1 and st[2] != os.getpgrp() else [])
        for target in targets:
            try:
                os.kill(target, signal.SIGKILL)
            except OSError:
                pass
    time.sleep(0.2)
    reap_zombies()
    return described


def check_at_session_end(session):
    """pytest_sessionfinish's body: fails the run when it left a process behind."""
    left = collect_and_kill()
    if left:
        session.config.pluginmanager.get_plugin("terminalreporter").write_line(
            "processes left behind by the tests (killed now):\n  " + "\n  ".join(left), red=True)
        session.exitstatus = 1
