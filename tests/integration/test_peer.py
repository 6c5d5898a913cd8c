"""Peer admission against the agent binary, with tickets signed by keys made here."""
import base64
import hashlib
import json
import os
import time

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from conftest import AGENT, Agent
from test_agent import request, run

TEST_AGENT = os.environ.get("QRC_TEST_AGENT", os.path.join(os.path.dirname(AGENT), "quelvor-remote-core-test"))
DOMAIN = "quelvor.test"


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def public_hex(key) -> str:
    return key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()


def local_fingerprint() -> str:
    machine_id = ""
    for path in ("/etc/machine-id", "/var/lib/dbus/machine-id"):
        try:
            machine_id = open(path, "rb").read().decode().strip().lower()
        except OSError:
            continue
        if machine_id:
            break
    data = b"QUELVOR-HWFP-V1\0" + machine_id.encode() + b"\0" + b"00000000"
    return hashlib.sha256(data).hexdigest()


def ticket(key, kid="t1", **claims) -> str:
    now = int(time.time())
    payload = {"v": 1, "kid": kid, "iss": DOMAIN, "aud": "quelvor-peer-session", "mode": "same_account",
               "sub": "user-1", "cp": "laptop", "cn": "Bob", "thw": local_fingerprint(),
               "perms": ["input", "files"], "iat": now - 10, "exp": now + 600, "jti": "jti-ok"}
    payload.update(claims)
    part = b64url(json.dumps(payload).encode())
    sig = key.sign(b"TAWDKMW-ZWNL-XXMYKJ-C3\0" + part.encode())
    return f"qvpt1.{part}.{b64url(sig)}"


@pytest.fixture
def trusted_key():
    return Ed25519PrivateKey.generate()


def start_test_agent(env, *args):
    return Agent(["--host", "127.0.0.1", "--port", "0", *args], env, program=TEST_AGENT).wait_listening()


@pytest.fixture
def agent(agent_env, trusted_key):
    env = dict(agent_env, QUELVOR_SERVICE_DOMAIN=DOMAIN,
               QUELVOR_TRUSTED_KEYS=f"t1={public_hex(trusted_key)}")
    a = start_test_agent(env, "--token", "local-token-1")
    yield a
    if a.proc.poll() is None:
        a.proc.kill()
        a.proc.communicate()


def test_ticket_admits_other_key_refused_revoked_refused(agent, trusted_key):
    good = ticket(trusted_key)
    for headers in ({"X-Vexa-Peer-Ticket": good}, {"Authorization": "Bearer " + good}):
        status, _, body = request(agent.port, "GET", "/test/peer-auth", headers)
        assert status == 200, headers
        grant = json.loads(body)["grant"]
        assert grant["valid"] and grant["perms"] == ["view", "input", "files"]
        assert grant["caller_name"] == "Bob" and grant["can_files"] and not grant["can_extend"]
    status, _, body = request(agent.port, "GET", "/test/peer-auth?peer_ticket=" + good)
    assert status == 200

    stranger = Ed25519PrivateKey.generate()
    status, _, body = request(agent.port, "GET", "/test/peer-auth", {"X-Vexa-Peer-Ticket": ticket(stranger)})
    assert status == 401 and body == b'{"error":"unauthorized","ok":false}\n'
    assert request(agent.port, "GET", "/test/peer-auth", {"X-Vexa-Peer-Ticket": ticket(trusted_key, kid="k9")})[0] == 401

    # A local token wins over a ticket: no grant.
    status, _, body = request(agent.port, "GET", "/test/peer-auth",
                              {"X-Vexa-Token": "local-token-1", "X-Vexa-Peer-Ticket": good})
    assert status == 200 and json.loads(body)["grant"] is None

    status, _, body = request(agent.port, "POST", "/api/remote/peers/revoke",
                              {"X-Vexa-Token": "local-token-1", "Content-Type": "application/json"},
                              body=b'{"jti":" jti-ok "}')
    assert status == 200
    assert body == b'{"disconnected":0,"jti":"jti-ok","ok":true,"peers":[]}\n'
    assert request(agent.port, "GET", "/test/peer-auth", {"X-Vexa-Peer-Ticket": good})[0] == 401
    other = ticket(trusted_key, jti="jti-other")
    assert request(agent.port, "GET", "/test/peer-auth", {"X-Vexa-Peer-Ticket": other})[0] == 200

    rc, err = agent.stop()
    assert rc == 0
    assert good.split(".")[1] not in "\n".join(agent.lines) + err


def test_peer_routes_admission_and_methods(agent, trusted_key):
    good = ticket(trusted_key)
    tok = {"X-Vexa-Token": "local-token-1"}
    assert request(agent.port, "GET", "/api/remote/peers/active", tok)[2] == b'{"ok":true,"peers":[]}\n'
    # Peer routes need a local token: a ticket is not enough.
    assert request(agent.port, "GET", "/api/remote/peers/active", {"X-Vexa-Peer-Ticket": good})[0] == 401
    assert request(agent.port, "GET", "/api/remote/peers/revoke", tok)[0] == 405
    assert request(agent.port, "GET", "/api/remote/peers/revoke")[0] == 401
    for body in (b"{}", b"not json", b'{"jti": 5}'):
        status, _, answer = request(agent.port, "POST", "/api/remote/peers/revoke", tok, body=body)
        assert status == 200 and json.loads(answer)["jti"] == "*"
    status, headers, answer = request(agent.port, "OPTIONS", "/api/remote/peers/revoke",
                                      {"Origin": "http://localhost:3000"})
    assert status == 204 and answer == b""
    assert headers["Access-Control-Allow-Origin"] == "http://localhost:3000"


def test_local_token_from_every_source_on_the_real_binary(start_agent, agent_env, tmp_path):
    home = tmp_path / "user"
    (home / ".quelvor_standalone").mkdir(parents=True)
    (home / ".quelvor_standalone" / "token.txt").write_text("file-token-1\n")
    env = dict(agent_env, QUELVOR_REMOTE_TOKEN="env-token-1")
    a = start_agent("--host", "127.0.0.1", "--port", "0", "--token", "opt-token-1",
                    "--user-home", str(home), env=env)
    assert a.match.group(5) == "3"
    for headers in ({"X-Vexa-Token": "opt-token-1"}, {"X-Kolta-Token": "env-token-1"},
                    {"Authorization": "Bearer file-token-1"}):
        assert request(a.port, "GET", "/api/remote/peers/active", headers)[0] == 200, headers
    assert request(a.port, "GET", "/api/remote/peers/active?token=file-token-1")[0] == 200
    assert request(a.port, "GET", "/api/remote/peers/active", {"X-Vexa-Token": "wrong-token"})[0] == 401
    (home / ".quelvor_standalone" / "token.txt").write_text("rotated-token-1")
    time.sleep(2.1)
    assert request(a.port, "GET", "/api/remote/peers/active", {"X-Vexa-Token": "rotated-token-1"})[0] == 200
    rc, err = a.stop()
    assert rc == 0
    logged = "\n".join(a.lines) + err
    assert "token-1" not in logged


@pytest.mark.parametrize("keys", ["t1=abcd", "t1", "t1=" + "zz" * 32])
def test_bad_trusted_key_stops_the_agent(agent_env, keys):
    env = dict(agent_env, QUELVOR_TRUSTED_KEYS=keys)
    r = run(["--host", "127.0.0.1", "--port", "0"], env)
    # The start-up decides the exit (the key table only reports the bad key): status 1.
    assert r.returncode == 1
    assert "[QuelvorRemoteCore] invalid embedded Ed25519 public key" in r.stderr
    assert "Listening" not in r.stdout
