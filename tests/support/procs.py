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


def _stat_fields(pid):
    """The fields of /proc/<pid>/stat after the command name (state first), and that name; None
    when the process is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    return stat[stat.rfind(")") + 2:].split(), stat[stat.find("(") + 1:stat.rfind(")")]


def alive(pid):
    """True while `pid` runs (a zombie waiting for its reaper does not count)."""
    got = _stat_fields(pid)
    return bool(got and got[0] and got[0][0] != "Z")


def descendants(root):
    """Every process below `root` (by parent links): {pid: (command name, command line)}."""
    parents, names = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        got = _stat_fields(entry)
        if not got:
            continue
        parents[int(entry)] = int(got[0][1])
        names[int(entry)] = got[1]
    out, todo = {}, [root]
    while todo:
        p = todo.pop()
        for child, parent in parents.items():
            if parent == p and child not in out:
                try:
                    with open(f"/proc/{child}/cmdline", "rb") as f:
                        cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
                except OSError:
                    cmd = ""
                out[child] = (names[child], cmd)
                todo.append(child)
    return out


LIVE_ENCODER_MARK = "A live H.264 encoder of one X11 monitor"  # the live helper's first line


def _cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode("utf-8", "replace") for a in f.read().split(b"\0")[:-1]]
    except OSError:
        return []


def is_encoder(pid):
    """Whether `pid` is an ffmpeg or the live encoder helper."""
    argv = _cmdline(pid)
    return bool(argv) and (os.path.basename(argv[0]) == "ffmpeg" or
                           (len(argv) > 3 and LIVE_ENCODER_MARK in argv[3]))


def encoders_on(display, spares=True):
    """The pids of the encoders that grab `display`: an ffmpeg x11grab (with `spares`, also the
    engine's spare, which waits on a picture on its standard input before it opens the grab) or
    the live encoder helper (`python3 -u -c <text> DISPLAY ...`)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        argv = _cmdline(pid)
        if "x11grab" in argv and "-i" in argv:
            last = len(argv) - 1 - argv[::-1].index("-i")  # the grab's input (a spare's gate is first)
            grabbed = argv[last + 1] if last + 1 < len(argv) else ""
            if grabbed.split("+")[0] == display and (spares or "pgm_pipe" not in argv):
                found.append(pid)
        elif len(argv) > 4 and argv[1:3] == ["-u", "-c"] and LIVE_ENCODER_MARK in argv[3] \
                and argv[4] == display:
            found.append(pid)
    return sorted(found)
