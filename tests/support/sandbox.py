"""Runs a program the tests start (the agent above all) with /home and /tmp of the test's own.

The agent searches every home below /home for a token file and keeps its status files in /tmp; on a
machine where a real user has used the agent, or where another agent of the same user runs, the
real ones would change what the test sees. `wrap` prefixes a command with `tests/support/sandbox`,
which gives it a private mount namespace where /home is `homes` and /tmp is `tmp`. Paths below the
real /tmp that the command is given (its arguments and environment: the test's own folders, a
display's or compositor's sockets) stay reachable at the same place.
"""
import functools
import os
import re
import shutil
import subprocess
import tempfile

SANDBOX = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sandbox")
_TMP_PATH = re.compile(r"/tmp/[^/:;,=\s\"']+")


@functools.lru_cache(maxsize=None)
def available():
    """Whether a mount namespace can be made here (root, or user namespaces enabled). Without
    one, programs run on the machine's own /home and /tmp."""
    if not shutil.which("unshare"):
        return False
    probe = subprocess.run([SANDBOX, "/", "/tmp", "--", "true"], capture_output=True, timeout=10)
    return probe.returncode == 0


def keep_paths(argv, env):
    """The first-level entries of /tmp named anywhere in argv or env, plus the X sockets, and the
    folder of a program in argv that lies below /home (a checkout in a user's home): never a
    whole home, whose agent files would then be seen."""
    found = {"/tmp/.X11-unix"}
    texts = list(argv) + list((env or {}).values()) + [tempfile.gettempdir()]
    for text in texts:
        for m in _TMP_PATH.finditer(str(text)):
            found.add(m.group(0))
    for arg in map(str, argv):  # the program, or the one a wrapper such as `ip netns exec` runs
        if arg.startswith("/home/") and os.path.isfile(arg):
            found.add(os.path.dirname(arg))
    return sorted(found)


def make_dirs(prefix="qrc-"):
    """A fresh, empty homes root and /tmp for one program; removed by `remove_dirs`."""
    base = tempfile.mkdtemp(prefix=prefix + "sandbox-")
    homes, tmp = os.path.join(base, "home"), os.path.join(base, "tmp")
    os.mkdir(homes, 0o755)
    os.mkdir(tmp)
    os.chmod(tmp, 0o1777)
    return base, homes, tmp


def remove_dirs(base):
    shutil.rmtree(base, ignore_errors=True)


def wrap(argv, homes, tmp, env=None):
    """argv run inside the sandbox. Paths in argv should be absolute."""
    if not available():
        return list(map(str, argv))
    return [SANDBOX, str(homes), str(tmp), *keep_paths(argv, env), "--", *map(str, argv)]
