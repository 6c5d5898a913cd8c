"""Control endpoints and the add-on manifest against the real binary."""
import json
import os

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from conftest import Agent
from desktop import free_udp_port
from test_agent import request
from test_peer import DOMAIN, public_hex, ticket

TOKEN = "control-token-1"


@pytest.fixture
def key():
    return Ed25519PrivateKey.generate()


@pytest.fixture
def agent(agent_env, key, tmp_path):
    env = dict(agent_env, QUELVOR_SERVICE_DOMAIN=DOMAIN, QUELVOR_TRUSTED_KEYS=f"t1={public_hex(key)}")
    for k in ("DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK", "HYPRLAND_INSTANCE_SIGNATURE"):
        env.pop(k, None)
    a = Agent(["--host", "127.0.0.1", "--port", "0", "--udp-port", str(free_udp_port()), "--token", TOKEN], env)
    a.wait_listening()
    yield a
    if a.proc.poll() is None:
        a.proc.kill()
        a.proc.communicate()


def get(port, path, headers=None, method="GET", body=None):
    status, _, raw = request(port, method, path, headers, body)
    return status, json.loads(raw) if raw else None


def test_ping_is_open_and_names_nothing(agent):
    status, ping = get(agent.port, "/api/remote/ping")
    assert status == 200
    assert list(ping) == sorted(ping) and len(ping) == 20
    assert ping["ok"] and ping["service"] == "quelvor-remote-core" and ping["version"] == "1.0.29"
    assert (ping["os"], ping["arch"], ping["build_flavor"], ping["ed25519_enforced"]) == ("linux", "amd64", "public", True)
    assert ping["port"] == 0 and ping["monitors_count"] == 1 and ping["sessions"] == 0
    assert "monitors" not in ping and "DISPLAY0" not in json.dumps(ping)


def test_routes_and_their_admission(agent, key):
    port = agent.port
    tok = {"X-Vexa-Token": TOKEN}
    peer = {"X-Vexa-Peer-Ticket": ticket(key, perms=["input"])}
    extender = {"X-Vexa-Peer-Ticket": ticket(key, jti="ext", perms=["extend"])}

    status, st = get(port, "/api/remote/status", tok)
    assert status == 200 and len(st["hw_fp_prefix"]) == 12 and st["active_peers"] == []
    assert st["monitors"][0]["name"] == "DISPLAY0" and st["vdd"]["download_url"] == ""
    assert get(port, "/api/remote/status", peer)[0] == 401
    for path in ("/api/remote/monitors", "/api/vexa/remote/monitors", "/api/remote/vdd"):
        status, body = get(port, path, peer)
        assert status == 200 and body["monitors"][0]["width"] == 1920 and "vdd" in body
    assert get(port, "/api/remote/monitors")[0] == 401

    status, body = get(port, "/api/remote/vdd", peer, "POST", b'{"action":"add"}')
    assert (status, body) == (403, {"ok": False, "error": "extend_permission_required",
                                    "message": "Phiên kết nối này không có quyền tạo/xóa màn hình mở rộng."})
    status, body = get(port, "/api/remote/vdd", extender, "POST", b'{"action":"add"}')
    assert status == 409 and body["error"] == "vdd_not_ready"  # nothing can provide them here
    assert body["message"] == body["vdd"]["message"]

    assert get(port, "/api/remote/privacy", tok, "POST", b'{"enabled":true}') == (200, {"ok": True, "enabled": True})
    assert get(port, "/api/remote/privacy", tok) == (200, {"ok": True, "enabled": True})
    assert get(port, "/api/remote/privacy", tok, "POST", b"garbage") == (200, {"ok": True, "enabled": False})
    assert get(port, "/api/remote/privacy", peer)[0] == 401
    status, body = get(port, "/api/remote/peers/revoke", tok, "POST", b"{}")
    assert (status, body["jti"]) == (200, "*")


def test_manifest_in_temporary_homes(agent_env, tmp_path):
    with_folder = tmp_path / "with"
    (with_folder / ".quelvor_standalone").mkdir(parents=True)
    own = tmp_path / "own"
    own.mkdir()
    untouched = tmp_path / "plain"
    untouched.mkdir()
    env = dict(agent_env, HOME=str(with_folder))
    a = Agent(["--host", "127.0.0.1", "--port", "0", "--udp-port", str(free_udp_port()),
               "--user-home", str(own) + "/"], env)
    a.wait_listening()
    a.stop()
    for home in (with_folder, own):
        text = (home / ".quelvor_standalone" / "addons" / "remote_core.json").read_text()
        assert not text.endswith("\n") and text.startswith('{\n  "addon_id": "quelvor-remote-core",\n  "arch": "amd64",\n  "build_flavor"')
        m = json.loads(text)
        # The 20 keys of old, and the TLS certificate's fingerprint.
        assert len(m) == 21 and list(m) == sorted(m)
        assert len(m.pop("tls_sha256")) == 95
        assert m["pid"] == a.proc.pid and m["host"] == "127.0.0.1" and m["ws_path"] == "/api/remote/ws"
        assert m["executable"].endswith("quelvor-remote-core")
        assert m["capabilities"][0] == "x11grab" and len(m["capabilities"]) == 8
    assert not (untouched / ".quelvor_standalone").exists()


def test_manifest_names_the_udp_port_in_use(agent_env, tmp_path):
    home = tmp_path / "h"
    home.mkdir()
    udp = free_udp_port()
    a = Agent(["--host", "127.0.0.1", "--port", "0", "--udp-port", str(udp), "--user-home", str(home)],
              dict(agent_env, HOME=str(tmp_path / "nohome")))
    a.wait_listening()
    a.stop()
    m = json.loads((home / ".quelvor_standalone" / "addons" / "remote_core.json").read_text())
    assert m["udp_port"] == udp and m["ping_url"] == "http://127.0.0.1:0/api/remote/ping"
