"""What a home's user can plant in their own per-user folder, against the real binary: links
around the add-on manifest, a FIFO, a device or a huge file at the token file. The agent (often
root) must start, answer, and leave everything outside the home alone."""
import contextlib
import json
import os
import stat
import time

import pytest

from conftest import AGENT, Agent
from desktop import free_udp_port, wait_for
from test_agent import request

MANIFEST = os.path.join(".quelvor_standalone", "addons", "remote_core.json")
TOKEN_FILE = os.path.join(".quelvor_standalone", "token.txt")
OPTION_TOKEN = "option-token-1"
OTHER_UID = 65534


def snapshot(top):
    """Every entry below `top`: kind, and a file's bytes and mode or a link's target."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            rel = os.path.relpath(p, top)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", os.readlink(p))
            elif stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    out[rel] = ("file", oct(st.st_mode & 0o7777), f.read())
            else:
                out[rel] = ("dir", oct(st.st_mode & 0o7777))
    return out


@contextlib.contextmanager
def umask(mask):
    old = os.umask(mask)
    try:
        yield
    finally:
        os.umask(old)


def start(env, *extra):
    a = Agent(["--host", "127.0.0.1", "--port", "0", "--udp-port", str(free_udp_port()),
               "--token", OPTION_TOKEN, *extra], env)
    try:
        a.wait_listening()
    except BaseException:
        a.proc.kill()
        a.proc.communicate()
        raise
    return a


def stop(a):
    rc, _ = a.stop()
    assert rc == 0


@pytest.fixture
def outside(tmp_path):
    """Stands for everything outside the homes: a file and a folder an attacker aims at."""
    d = tmp_path / "outside"
    (d / "addons").mkdir(parents=True)
    (d / "victim").write_text("precious")
    (d / "token.txt").write_text("elsewhere-token-1")
    return d


def link_home_folder(home, outside):
    os.symlink(outside, home / ".quelvor_standalone")


def link_addons(home, outside):
    (home / ".quelvor_standalone").mkdir()
    os.symlink(outside / "addons", home / ".quelvor_standalone" / "addons")


def link_file(home, outside):
    (home / ".quelvor_standalone" / "addons").mkdir(parents=True)
    os.symlink(outside / "victim", home / MANIFEST)


def link_dangling(home, outside):
    (home / ".quelvor_standalone" / "addons").mkdir(parents=True)
    os.symlink(outside / "created-by-agent", home / MANIFEST)


@pytest.mark.hostile
@pytest.mark.parametrize("plant", [link_home_folder, link_addons, link_file, link_dangling])
def test_manifest_write_follows_no_link(plant, agent_env, tmp_path, outside):
    home = tmp_path / "user"
    home.mkdir()
    plant(home, outside)
    plain = tmp_path / "plain"
    (plain / ".quelvor_standalone").mkdir(parents=True)
    before_outside, before_home = snapshot(outside), snapshot(home)

    # Without TLS: its certificate would be made in the linked home's folder and change it
    # (test_tls.py has the certificate's own file rules).
    a = start(dict(agent_env, HOME=str(plain)), "--user-home", str(home), "-tls=off")
    assert request(a.port, "GET", "/api/remote/ping")[0] == 200
    stop(a)

    assert snapshot(outside) == before_outside
    assert snapshot(home) == before_home
    # The write phase did run: the home without links got its manifest.
    assert json.loads((plain / MANIFEST).read_text())["pid"] == a.proc.pid


@pytest.mark.hostile
def test_created_folders_have_exact_modes_and_the_homes_owner(agent_env, tmp_path):
    home = tmp_path / "user"
    home.mkdir()
    owner = (os.geteuid(), os.getegid())
    if os.geteuid() == 0:
        os.chown(home, OTHER_UID, OTHER_UID)
        owner = (OTHER_UID, OTHER_UID)
    with umask(0o002):
        a = start(dict(agent_env, HOME=str(tmp_path / "nohome")), "--user-home", str(home))
    stop(a)
    for rel, mode in ((".quelvor_standalone", 0o755), (os.path.join(".quelvor_standalone", "addons"), 0o755),
                      (MANIFEST, 0o644)):
        st = os.lstat(home / rel)
        assert (oct(stat.S_IMODE(st.st_mode)), st.st_uid, st.st_gid) == (oct(mode), *owner), rel
    assert sorted(os.listdir(home / ".quelvor_standalone" / "addons")) == ["remote_core.json"]


def token_fifo(folder, outside):
    os.mkfifo(folder / "token.txt")


def token_dev_zero(folder, outside):
    os.symlink("/dev/zero", folder / "token.txt")


def token_huge_sparse(folder, outside):
    with open(folder / "token.txt", "wb") as f:
        f.write(b"huge-token-1")
        f.truncate(267 << 20)


def token_link_elsewhere(folder, outside):
    os.symlink(outside / "token.txt", folder / "token.txt")


def token_folder_link(folder, outside):
    folder.rmdir()
    os.symlink(outside, folder)


@pytest.mark.hostile
@pytest.mark.parametrize("plant", [token_fifo, token_dev_zero, token_huge_sparse, token_link_elsewhere,
                                   token_folder_link])
def test_hostile_token_file_at_start_up(plant, agent_env, tmp_path, outside):
    home = tmp_path / "user"
    (home / ".quelvor_standalone").mkdir(parents=True)
    plant(home / ".quelvor_standalone", outside)
    before = snapshot(outside)

    a = start(dict(agent_env, HOME=str(tmp_path / "nohome")), "--user-home", str(home))
    assert a.match.group(5) == "1"  # the option's token only
    assert request(a.port, "GET", "/api/remote/ping")[0] == 200
    for token in ("elsewhere-token-1", "huge-token-1"):
        assert request(a.port, "GET", "/api/remote/peers/active", {"X-Vexa-Token": token})[0] == 401
    assert request(a.port, "GET", "/api/remote/peers/active", {"X-Vexa-Token": OPTION_TOKEN})[0] == 200
    stop(a)
    assert snapshot(outside) == before


@pytest.mark.hostile
def test_fifo_planted_after_start_up_does_not_hang_failed_checks(agent_env, tmp_path):
    home = tmp_path / "user"
    (home / ".quelvor_standalone").mkdir(parents=True)
    (home / TOKEN_FILE).write_text("file-token-1")
    a = start(dict(agent_env, HOME=str(tmp_path / "nohome")), "--user-home", str(home))
    started = time.monotonic()
    os.unlink(home / TOKEN_FILE)
    os.mkfifo(home / TOKEN_FILE)
    # A failed check reloads only when the last reload is more than 2 s old.
    time.sleep(max(0.0, started + 2.2 - time.monotonic()))
    for _ in range(3):
        assert request(a.port, "GET", "/api/remote/peers/active", {"X-Vexa-Token": "wrong-token-1"})[0] == 401
    assert request(a.port, "GET", "/api/remote/ping")[0] == 200
    assert request(a.port, "GET", "/api/remote/peers/active", {"X-Vexa-Token": OPTION_TOKEN})[0] == 200
    stop(a)


def test_local_token_reaches_no_child(agent_env, tmp_path):
    """The agent runs xrandr (here a stand-in that records its environment) to list monitors."""
    tools = tmp_path / "tools"
    tools.mkdir()
    record = tools / "xrandr"
    record.write_text(f'#!/bin/sh\nenv > "{tools}/env.$$"\nexit 1\n')
    record.chmod(0o755)
    env = dict(agent_env, QUELVOR_REMOTE_TOKEN="env-secret-token-1",
               PATH=f"{tools}:{agent_env.get('PATH', '/usr/bin:/bin')}")
    a = start(env)
    status, _, body = request(a.port, "GET", "/api/remote/monitors", {"X-Vexa-Token": "env-secret-token-1"})
    assert status == 200, body
    assert wait_for(lambda: any(p.name.startswith("env.") for p in tools.iterdir()))
    stop(a)
    seen = [(tools / n).read_text() for n in os.listdir(tools) if n.startswith("env.")]
    assert seen
    for text in seen:
        assert "QUELVOR_REMOTE_TOKEN" not in text and "env-secret-token-1" not in text
        assert f"PATH={tools}:" in text  # the rest of the environment still reaches it


AGENT_USER, ATTACKER = 4243, 4242


def own(path, uid, mode):
    os.chown(path, uid, uid)
    os.chmod(path, mode)


def plant_token(home, text, uid, mode=0o600):
    (home / ".quelvor_standalone").mkdir(parents=True, exist_ok=True)
    (home / TOKEN_FILE).write_text(text)
    own(home / TOKEN_FILE, uid, mode)


@pytest.fixture
def agents():
    """Starts agents with their own program line; each is killed in teardown if still running."""
    started = []

    def run(args, env, program=None):
        a = Agent(args, env, program=program)
        started.append(a)
        return a.wait_listening()

    yield run
    for a in started:
        if a.proc.poll() is None:
            a.proc.kill()
            a.proc.communicate()


def skipped_lines(a):
    return [line for line in a.lines if line.startswith("[QuelvorRemoteCore] Token file ")]


@pytest.mark.hostile
@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to give files to other users")
def test_root_agent_takes_no_foreign_token_file(agents, agent_env, tmp_path):
    """The agent runs as root here: it reads the home -user-home names (its owner's files count
    there) and its own $HOME (root's files only), and takes no file another user owns or may
    write."""
    user_home = tmp_path / "alice"
    user_home.mkdir()
    own(user_home, AGENT_USER, 0o755)
    plant_token(user_home, "attacker-token-1234567", ATTACKER)
    root_home = tmp_path / "home"  # the $HOME of agent_env
    plant_token(root_home, "group-writable-token-1", 0, 0o620)
    a = agents(["--host", "127.0.0.1", "--port", "0", "--token", OPTION_TOKEN, "--user-home", str(user_home)],
               agent_env)
    assert a.match.group(5) == "1"
    for token in ("attacker-token-1234567", "group-writable-token-1"):
        assert request(a.port, "GET", "/api/remote/status", {"X-Vexa-Token": token})[0] == 401, token
    time.sleep(2.1)  # the next failed check reloads; the skipped files are not said again
    assert request(a.port, "GET", "/api/remote/status", {"X-Vexa-Token": "attacker-token-1234567"})[0] == 401

    # The home's owner writing its own file, and root's own file, do admit.
    plant_token(user_home, "alices-token-1", AGENT_USER)
    plant_token(root_home, "roots-token-1", 0, 0o644)
    time.sleep(2.1)
    for token in ("alices-token-1", "roots-token-1"):
        assert request(a.port, "GET", "/api/remote/status", {"X-Vexa-Token": token})[0] == 200, token
    rc, err = a.stop()
    assert rc == 0
    assert skipped_lines(a) == [
        f'[QuelvorRemoteCore] Token file "{user_home}/{TOKEN_FILE}" skipped: it belongs to uid {ATTACKER}, '
        "not to this agent's user",
        f'[QuelvorRemoteCore] Token file "{root_home}/{TOKEN_FILE}" skipped: group or others may write it']
    logged = "\n".join(a.lines) + err
    assert "attacker-token" not in logged and "group-writable-token" not in logged


def can_run_in_private_mounts():
    if os.geteuid() != 0:
        return False
    import subprocess
    r = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"], capture_output=True)
    return r.returncode == 0


@pytest.mark.hostile
@pytest.mark.skipif(not can_run_in_private_mounts(), reason="needs root and mount namespaces")
def test_another_users_token_under_home_does_not_admit(agents, agent_env, tmp_path):
    """The agent of an ordinary user searches every home under /home, as the front ends expect,
    but takes only its own user's file: another user's token there gets 401. /home is a folder
    of the test's, bound over /home in a mount namespace of the agent's own."""
    homes = tmp_path / "homes"
    for name, uid in (("me", AGENT_USER), ("other", ATTACKER)):
        (homes / name).mkdir(parents=True)
        own(homes / name, uid, 0o755)
    own(homes, 0, 0o755)
    plant_token(homes / "me", "my-own-token-1", AGENT_USER)
    plant_token(homes / "other", "attacker-token-1234567", ATTACKER, 0o644)  # readable, on purpose
    script = ('mount --bind "$0" /home && exec setpriv --reuid={uid} --regid={uid} --clear-groups "$@"'
              .format(uid=AGENT_USER))
    env = dict(agent_env, HOME="/home/me")
    a = agents(["--mount", "--propagation", "private", "sh", "-c", script, str(homes), AGENT,
                "--host", "127.0.0.1", "--port", "0"], env, program="unshare")
    assert a.match.group(5) == "1"
    assert request(a.port, "GET", "/api/remote/status", {"X-Vexa-Token": "my-own-token-1"})[0] == 200
    assert request(a.port, "GET", "/api/remote/status", {"X-Vexa-Token": "attacker-token-1234567"})[0] == 401
    rc, err = a.stop()
    assert rc == 0
    assert skipped_lines(a) == [
        f'[QuelvorRemoteCore] Token file "/home/other/{TOKEN_FILE}" skipped: it belongs to uid {ATTACKER}, '
        "not to this agent's user"]
