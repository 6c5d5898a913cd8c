"""The Debian package on a clean Debian 12 root: apt installs it with its dependencies, the user
unit passes systemd's checks, and the agent started by the unit's own command line answers ping
and stops cleanly.

The root comes from mmdebstrap (the configured apt sources), made once and kept as a tar file
(QRC_DEBIAN_ROOT_CACHE, default /var/cache/quelvor-remote-core/bookworm-apt.tar, remade after a
week); each run unpacks a fresh copy. No user manager can run here (no systemd as PID 1), so the
unit is checked with `systemd-analyze verify` and its ExecStart line is run as the user would.

    ./packaging/test-package        (builds the package, then runs this file)
"""
import glob
import json
import os
import re
import secrets
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.request

import pytest

ROOT_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CACHE = os.environ.get("QRC_DEBIAN_ROOT_CACHE", "/var/cache/quelvor-remote-core/bookworm-apt.tar")
CACHE_DAYS = 7
UNIT = "usr/lib/systemd/user/quelvor-remote-core.service"
USER_ID = 1000


def package_path():
    if os.environ.get("QRC_DEB"):
        return os.environ["QRC_DEB"]
    found = sorted(glob.glob(os.path.join(ROOT_DIR, "build", "quelvor-remote-core_*_amd64.deb")))
    if not found:
        pytest.skip("no package: run ./packaging/test-package")
    return found[-1]


def apt_sources():
    for path in ("/etc/apt/sources.list.d/debian.sources", "/etc/apt/sources.list"):
        if os.path.exists(path) and os.path.getsize(path) > 0:
            return path
    pytest.skip("no apt sources on this machine")


def cached_root_tar():
    fresh = os.path.exists(CACHE) and time.time() - os.path.getmtime(CACHE) < CACHE_DAYS * 86400
    if not fresh:
        if not shutil.which("mmdebstrap"):
            pytest.skip("mmdebstrap missing")
        os.makedirs(os.path.dirname(CACHE), exist_ok=True)
        part = CACHE + ".part"
        subprocess.run(["mmdebstrap", "--quiet", "--variant=apt", "--mode=root", "--format=tar",
                        "--skip=cleanup/apt/lists", "bookworm", part, apt_sources()],
                       check=True, timeout=900)
        os.replace(part, CACHE)
    return CACHE


def in_root(root, script, **kw):
    """Runs `script` (bash) with /proc mounted in the root, in a mount namespace of its own, so
    that nothing stays mounted when it ends. The script runs `chroot "$R" ...` itself."""
    mounts = 'mount --make-rprivate / && mount -t proc proc "$R/proc" && '
    env = dict(os.environ, R=root, DEBIAN_FRONTEND="noninteractive", LC_ALL="C")
    return subprocess.Popen(["unshare", "--mount", "--", "bash", "-euc", mounts + script], env=env, **kw)


def run_in_root(root, script, timeout=300):
    p = in_root(root, script, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    out, _ = p.communicate(timeout=timeout)
    assert p.returncode == 0, out
    return out


@pytest.fixture(scope="module")
def root():
    deb = package_path()
    work = tempfile.mkdtemp(prefix="qrc-debian-root-")
    r = os.path.join(work, "root")
    os.mkdir(r)
    try:
        subprocess.run(["tar", "-xf", cached_root_tar(), "-C", r], check=True, timeout=300)
        before = run_in_root(r, """chroot "$R" dpkg-query -W -f='${Package}\\n'""")
        shutil.copy(deb, os.path.join(r, "tmp", "quelvor-remote-core.deb"))
        log = run_in_root(r, 'chroot "$R" apt-get update -qq && '
                             'chroot "$R" apt-get install -y -q --no-install-recommends /tmp/quelvor-remote-core.deb')
        # systemd-analyze, to check the unit where it is installed (after the package, which must
        # bring its own dependencies).
        run_in_root(r, 'chroot "$R" apt-get install -y -q --no-install-recommends systemd')
        yield {"path": r, "before": set(before.split()), "install_log": log}
    finally:
        # Nothing may still run in the root before it goes.
        for pid in processes_in(r):
            os.kill(pid, signal.SIGKILL)
        shutil.rmtree(work, ignore_errors=True)


def processes_in(root):
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/root") == root:
                pids.append(int(pid))
        except OSError:
            pass
    return pids


def test_apt_installs_the_package_and_pulls_its_dependencies(root):
    out = run_in_root(root["path"], """chroot "$R" dpkg-query -W -f='${Package} ${Status}\\n'""")
    installed = {line.split()[0] for line in out.splitlines() if line.endswith("install ok installed")}
    assert "quelvor-remote-core" in installed
    depends = run_in_root(root["path"], """chroot "$R" dpkg-query -W -f='${Depends}' quelvor-remote-core""")
    assert "libssl3" in depends
    assert "libopus0" in depends  # the agent encodes, the viewer decodes Opus audio
    # A dependency the clean root did not have came with the package.
    assert "libssl3" not in root["before"], "the clean root already had libssl3"
    assert re.search(r"^Setting up libssl3", root["install_log"], re.M), root["install_log"]
    for path in ("usr/bin/quelvor-remote-core", "usr/bin/quelvor-view"):
        assert os.access(os.path.join(root["path"], path), os.X_OK), path
    web = os.path.join(root["path"], "usr/share/quelvor-remote-core/web")
    assert {"index.html", "main.js"} <= set(os.listdir(web))


def test_manual_page_lists_every_option_of_the_usage_text(root):
    page = os.path.join(root["path"], "usr/share/man/man1/quelvor-remote-core.1.gz")
    text = subprocess.run(["man", "-l", "-Tutf8", page], capture_output=True, text=True,
                          env=dict(os.environ, MANWIDTH="100"), timeout=30).stdout
    usage = run_in_root(root["path"], 'chroot "$R" /usr/bin/quelvor-remote-core -h')
    options = re.findall(r"^  -([a-z-]+)", usage, re.M)
    assert len(options) >= 5, usage
    plain = re.sub(r".\x08", "", text)  # overstrike bold
    for name in options:
        assert re.search(rf"^\s+[-‐]{re.escape(name)}\b", plain, re.M), f"-{name} missing from the page"


def test_unit_passes_systemd_analyze(root):
    # In the root, with a runtime directory of its own: verify loads the unit as the user
    # manager would, and checks that its command exists and is executable there.
    out = run_in_root(root["path"], 'mkdir -m 0700 -p "$R/run/user/0" && '
                                    'chroot "$R" env XDG_RUNTIME_DIR=/run/user/0 systemd-analyze verify '
                                    '--user --man=no /%s 2>&1' % UNIT, timeout=60)
    assert out.strip() == "", out


def unit_settings(root):
    settings = {}
    for line in open(os.path.join(root, UNIT)):
        if "=" in line and not line.startswith("#"):
            key, value = line.strip().split("=", 1)
            settings.setdefault(key, []).append(value)
    return settings


def test_unit_restarts_on_failure_and_stops_the_agent_first(root):
    s = unit_settings(root["path"])
    assert s["Restart"] == ["on-failure"]
    assert s["KillMode"] == ["mixed"]
    assert set(s["ConditionEnvironment"]) == {"|DISPLAY", "|WAYLAND_DISPLAY"}
    assert s["WantedBy"] == ["graphical-session.target"]


def test_agent_started_by_the_unit_command_answers_ping_and_stops_cleanly(root):
    r = root["path"]
    exec_start = shlex.split(unit_settings(r)["ExecStart"][0])
    assert exec_start[0] == "/usr/bin/quelvor-remote-core"
    home = os.path.join(r, "home", "tester")
    os.makedirs(os.path.join(home, ".quelvor_standalone"))
    token = secrets.token_hex(16)
    with open(os.open(os.path.join(home, ".quelvor_standalone", "token.txt"),
                      os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
        f.write(token)
    for dirpath, _dirs, _files in os.walk(os.path.join(r, "home", "tester")):
        os.chown(dirpath, USER_ID, USER_ID)
        for name in _files:
            os.chown(os.path.join(dirpath, name), USER_ID, USER_ID)
    # The unit's command line, the address moved to loopback and a free port for the test.
    command = exec_start + ["--host", "127.0.0.1", "--port", "0", "--udp-port", "0"]
    script = ('exec chroot "$R" setpriv --reuid=%d --regid=%d --clear-groups '
              'env -i HOME=/home/tester PATH=/usr/bin:/bin DISPLAY=:99 %s'
              % (USER_ID, USER_ID, " ".join(shlex.quote(a) for a in command)))
    agent = in_root(r, script, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = []
    try:
        port = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and port is None:
            line = agent.stdout.readline()
            if not line:
                break
            lines.append(line.rstrip("\n"))
            m = re.search(r"Listening on 127\.0\.0\.1:(\d+) .*tokens=1\)", line)
            if m:
                port = int(m.group(1))
        assert port, f"{lines} {agent.stderr.read() if agent.poll() is not None else ''}"
        ping = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/api/remote/ping", timeout=10))
        assert ping["ok"] is True and ping["service"] == "quelvor-remote-core"
        page = urllib.request.urlopen(f"http://127.0.0.1:{port}/viewer/", timeout=10)
        assert page.status == 200 and b"main.js" in page.read()
        # What the unit's stop does (KillMode=mixed): SIGTERM to the agent alone.
        agent.send_signal(signal.SIGTERM)
        out, err = agent.communicate(timeout=20)
        lines += out.splitlines()
        assert agent.returncode == 0, err
        assert "[QuelvorRemoteCore] Shutting down cleanly..." in lines
        assert processes_in(r) == []
        assert token not in out + err
    finally:
        if agent.poll() is None:
            agent.kill()
            agent.wait(10)
