"""Ending what a test started, whatever state it is in."""
import os
import signal
import subprocess


def _signal_group(pgid, sig):
    try:
        os.killpg(pgid, sig)
        return True
    except (ProcessLookupError, PermissionError):
        return False


def end(p, grace=5.0, group=True):
    """Ends `p` and, when it was started as the leader of a group of its own (start_new_session),
    everything left in that group, even when the leader itself has exited already (an encoder its
    helper started outlives it otherwise): SIGTERM, up to `grace` seconds, then SIGKILL."""
    if p is None:
        return
    if group:
        _signal_group(p.pid, signal.SIGTERM)
    elif p.poll() is None:
        p.terminate()
    try:
        p.wait(grace)
    except subprocess.TimeoutExpired:
        pass
    if group:
        _signal_group(p.pid, signal.SIGKILL)
    if p.poll() is None:
        p.kill()
    try:
        p.wait(5)
    except subprocess.TimeoutExpired:
        pass
