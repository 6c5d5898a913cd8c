import http.client
import os
import shutil
import signal
import socket
import subprocess

import pytest

from conftest import AGENT, sandboxed
import sandbox


def engine_loaded(env):
    """What the agent reports as native_cpp: ffmpeg or gst-launch-1.0 on its PATH."""
    path = env.get("PATH", "")
    found = any(shutil.which(t, path=path) for t in ("ffmpeg", "gst-launch-1.0"))
    return "true" if found else "false"


def run(args, env, timeout=10):
    cmd, base, _, _ = sandboxed([os.path.abspath(AGENT), *args], env)
    try:
        return subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=timeout)
    finally:
        sandbox.remove_dirs(base)


def request(port, method, path, headers=None, body=None, host="127.0.0.1"):
    conn = http.client.HTTPConnection(host, port, timeout=10)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read()
    finally:
        conn.close()


OPTIONS = {
    "port": "HTTP/WS listen port",
    "udp-port": "UDP Highway listen port (default: port - 1)",
    "host": "Listen bind address",
    "token": "Optional extra bearer token",
    "service": "Run as Windows SYSTEM Service supervisor (QuelvorRemoteCoreSvc)",
    "worker": "Internal: run inside active console session spawned by SYSTEM Service",
    "user-home": "Interactive user profile directory for token & manifest discovery",
}


@pytest.mark.parametrize("flag", ["-h", "--help", "-help"])
def test_help_prints_usage_and_exits_0(flag, agent_env):
    r = run([flag], agent_env)
    assert r.returncode == 0
    for name, text in OPTIONS.items():
        assert f"-{name}" in r.stdout and text in r.stdout
    assert "(default 18770)" in r.stdout and '(default "0.0.0.0")' in r.stdout
    assert "the token file ~/.quelvor_standalone/token.txt is the safe way" in r.stdout


@pytest.mark.parametrize("args", [["--nope"], ["-port", "abc"], ["--port=1.5"], ["-service=maybe"], ["-port"]])
def test_bad_command_line_prints_usage_to_stderr_and_exits_2(args, agent_env):
    r = run(args, agent_env)
    assert r.returncode == 2
    assert "Usage of quelvor-remote-core" in r.stderr
    assert r.stdout == ""


def test_service_option_fails_before_anything_starts(agent_env, tmp_path):
    home = tmp_path / "userhome"
    home.mkdir()
    r = run(["--service", "--user-home", str(home), "--host", "127.0.0.1", "--port", "0"], agent_env)
    assert r.returncode == 1
    assert r.stdout == ("[QuelvorRemoteCore] Service error: --service is only supported on Windows; "
                        "run QuelvorRemoteCore directly on macOS/Linux\n")
    assert not (home / ".quelvor_standalone").exists()
    assert list((tmp_path / "home").iterdir()) == []


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_listening_line_and_clean_shutdown(sig, start_agent, agent_env, tmp_path):
    env = dict(agent_env, QUELVOR_REMOTE_TOKEN="env-secret-token")
    a = start_agent("--host", "127.0.0.1", "--port", "0", "-token", "opt-secret-token",
                    "--user-home", str(tmp_path), env=env)
    assert a.match.group(1) == "127.0.0.1"
    assert a.match.group(3, 4, 5) == (engine_loaded(env), "false", "2")
    assert a.lines[0].startswith("[NativeEngine/Linux] Ready (ffmpeg=")
    rc, err = a.stop(sig)
    assert rc == 0
    assert a.lines[-1] == "[QuelvorRemoteCore] Shutting down cleanly..."
    logged = "\n".join(a.lines) + err
    assert "secret" not in logged


@pytest.mark.hostile
@pytest.mark.parametrize("given", [["--token", "cmdline-secret-99"], ["-token=cmdline-secret-99"],
                                   ["-token", "earlier-secret-1", "--token=cmdline-secret-99"]])
def test_command_line_token_is_wiped_from_cmdline_and_still_admits(start_agent, given):
    a = start_agent("--host", "127.0.0.1", *given, "--port", "0")
    with open(f"/proc/{a.proc.pid}/cmdline", "rb") as f:
        cmdline = f.read()
    assert b"secret" not in cmdline, cmdline
    # Only the values turned to NUL bytes: every other argument and the layout are kept (the
    # program's own name, however it was started, aside).
    want = b"".join(arg.encode() + b"\0" for arg in ["--host", "127.0.0.1", *given, "--port", "0"])
    for secret in (b"cmdline-secret-99", b"earlier-secret-1"):
        want = want.replace(secret, b"\0" * len(secret))
    assert cmdline.split(b"\0", 1)[1] == want
    assert request(a.port, "GET", "/api/remote/status", {"X-Vexa-Token": "cmdline-secret-99"})[0] == 200
    if len(given) == 3:  # an earlier value is wiped too, and admits nothing
        assert request(a.port, "GET", "/api/remote/status", {"X-Vexa-Token": "earlier-secret-1"})[0] == 401


def test_worker_line_on_stderr(start_agent, tmp_path):
    a = start_agent("--worker", "--host", "127.0.0.1", "--port", "0", "--token", "worker-token-1")
    rc, err = a.stop()
    assert rc == 0
    loaded = engine_loaded(os.environ)
    assert f"[QuelvorRemoteCore] Worker PID {a.proc.pid} ready (v1.0.29, native_cpp={loaded}, system=false, tokens=1, port=0)" in err


def test_second_agent_on_busy_port_fails(start_agent, agent_env):
    first = start_agent("--host", "127.0.0.1", "--port", "0")
    r = run(["--host", "127.0.0.1", "--port", str(first.port)], agent_env)
    assert r.returncode == 1
    assert r.stdout.splitlines()[-1] == (f"[QuelvorRemoteCore] Server error: listen tcp 127.0.0.1:{first.port}: "
                                         "bind: address already in use")
    assert "Listening" not in r.stdout
    r = run(["--worker", "--host", "127.0.0.1", "--port", str(first.port)], agent_env)
    assert r.returncode == 1
    assert "[QuelvorRemoteCore] Worker server error: listen tcp" in r.stderr
    assert request(first.port, "GET", "/x")[0] == 404  # the first one is unharmed


def test_bare_ipv6_host_fails_bracketed_works(start_agent, agent_env):
    r = run(["--host", "::1", "--port", "0"], agent_env)
    assert r.returncode == 1
    assert "Server error: listen tcp ::1:0: address ::1:0: too many colons in address" in r.stdout
    a = start_agent("--host", "[::1]", "--port", "0")
    assert a.match.group(1) == "[::1]"
    conn = http.client.HTTPConnection("::1", a.port, timeout=10)
    conn.request("GET", "/nothing-here")
    assert conn.getresponse().status == 404


def test_guard_and_router_over_real_sockets(start_agent):
    port = start_agent("--host", "127.0.0.1", "--port", "0").port
    for path in ["/api/remote/ping/", "/api/remote/unknown", "/"]:
        status, headers, body = request(port, "GET", path)
        assert status == 404 and body == b"404 page not found\n"
        assert headers["X-Frame-Options"] == "DENY"

    cases = [
        ({"Host": "example.org:18770"}, "forbidden_host"),
        ({"Origin": "null"}, "forbidden_origin"),
        ({"Origin": "https://evil.example"}, "forbidden_origin"),
        ({"Sec-Fetch-Site": "cross-site"}, "forbidden_cross_site"),
    ]
    for headers, error in cases:
        status, h, body = request(port, "GET", "/api/remote/ping", headers)
        assert status == 403, headers
        assert body == ('{"error":"%s","ok":false}\n' % error).encode()
        assert h["Content-Type"] == "application/json; charset=utf-8"

    status, h, _ = request(port, "GET", "/x", {"Origin": "http://localhost:3000"})
    assert h["Access-Control-Allow-Origin"] == "http://localhost:3000"


def test_oversized_post_gets_413_and_exact_limit_passes(start_agent):
    port = start_agent("--host", "127.0.0.1", "--port", "0").port
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"POST /api/remote/privacy HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1048577\r\n\r\n")
        reply = s.recv(4096)
    assert reply.startswith(b"HTTP/1.1 413 ")
    assert b'{"error":"payload_too_large","ok":false}\n' in reply
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"POST /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1048576\r\n\r\n")
        reply = s.recv(4096)
    assert reply.startswith(b"HTTP/1.1 404 ")  # past the guard, to the router
