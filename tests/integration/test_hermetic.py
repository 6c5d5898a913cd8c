"""The suite's result does not depend on the machine: a token file in a real home and a status file
of another user's in /tmp, planted the way a desktop user who has used the agent leaves them, change
nothing for the tests that count tokens or read the KVM status file."""
import os
import shutil
import subprocess
import sys
import uuid

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
AFFECTED = ["test_agent.py", "test_home_files.py", "test_peer.py", "test_kvm.py"]


@pytest.fixture
def planted():
    """A throwaway user's home under /home with a token file, and a foreign-owned ACTIVE status file
    where the agent's user keeps its own; both removed afterwards (the status file only if it was
    not there before)."""
    home = f"/home/qrc-planted-{uuid.uuid4().hex[:8]}"
    status = f"/tmp/quelvor_kvm_inbound_{os.getuid()}.lock"
    made_status = False
    try:
        os.makedirs(os.path.join(home, ".quelvor_standalone"), mode=0o700)
        token = os.path.join(home, ".quelvor_standalone", "token.txt")
        with open(token, "w") as f:
            f.write("planted-token-of-another-user\n")
        os.chmod(token, 0o600)
        if not os.path.lexists(status):
            with open(status, "w") as f:
                f.write("ACTIVE\n")
            os.chown(status, 4243, 4243)
            made_status = True
        yield home, status
    finally:
        shutil.rmtree(home, ignore_errors=True)
        if made_status:
            os.unlink(status)


@pytest.mark.skipif(os.geteuid() != 0, reason="plants files in /home and /tmp as root")
def test_planted_token_and_status_file_change_no_result(planted):
    env = dict(os.environ)
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *AFFECTED],
                       cwd=HERE, env=env, capture_output=True, text=True, timeout=500)
    assert r.returncode == 0, r.stdout[-6000:] + r.stderr[-2000:]
    # The planted files are still there, unchanged.
    home, status = planted
    with open(os.path.join(home, ".quelvor_standalone", "token.txt")) as f:
        assert f.read() == "planted-token-of-another-user\n"
