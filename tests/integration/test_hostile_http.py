"""Hostile HTTP clients against the real binary: each gets an answer or a closed connection,
and the agent goes on serving everyone else."""
import json
import multiprocessing
import os
import random
import selectors
import socket
import time

import pytest

from test_agent import request

pytestmark = pytest.mark.hostile

TOKEN = "hostile-http-token-1"


def exchange(port, data, source=None, timeout=10.0):
    """Sends `data` and returns everything the agent writes until it closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                  source_address=(source, 0) if source else None) as s:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the agent may stop reading early; what it answered still counts
        return read_until_closed(s)


def read_until_closed(s):
    reply = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            return reply
        if not chunk:
            return reply
        reply += chunk


def assert_serving(agent):
    assert agent.proc.poll() is None, "the agent ended"
    status, _, body = request(agent.port, "GET", "/api/remote/ping")
    assert status == 200 and b'"ok":true' in body


PING = b"GET /api/remote/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n"
CHUNKED = (b"POST /api/remote/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
           b"3\r\nabc\r\n0\r\n")


@pytest.mark.parametrize("data, answers", [
    (PING + b"X-A: " + b"a" * 65534 + b"\r\n\r\n", (b"HTTP/1.1 431 ",)),
    (PING + b"X" * 65534 + b": v\r\n\r\n", (b"HTTP/1.1 431 ",)),
    (CHUNKED + b"X-T: " + b"t" * 70000 + b"\r\n\r\n", (b"", b"HTTP/1.1 ")),
], ids=["value", "name", "trailer"])
def test_oversized_field_is_refused_and_the_agent_keeps_serving(start_agent, data, answers):
    agent = start_agent("--host", "127.0.0.1", "--port", "0")
    reply = exchange(agent.port, data)
    assert reply.startswith(answers) or (b"" in answers and reply == b""), reply[:100]
    assert_serving(agent)


def test_long_list_of_objects_in_a_body_is_parsed_at_once(start_agent):
    agent = start_agent("--host", "127.0.0.1", "--port", "0", "--token", TOKEN)
    body = b"[" + b"{}," * ((1 << 20) // 3 - 1) + b"{}]"
    assert len(body) <= 1 << 20
    start = time.monotonic()
    status, _, answer = request(agent.port, "POST", "/api/remote/peers/revoke",
                                {"X-Vexa-Token": TOKEN}, body)
    assert status == 200 and b'"jti":"*"' in answer
    assert time.monotonic() - start < 10  # took about 35 s before
    assert_serving(agent)


def test_slow_clients_from_one_address_cannot_starve_the_others(start_agent):
    """127.0.0.2 stands for a remote host (only 127.0.0.1 and ::1 count as loopback)."""
    agent = start_agent("--host", "127.0.0.1", "--port", "0")
    stalled = PING + b"Content-Length: 100\r\n\r\n"  # the body never comes
    held = []
    try:
        for _ in range(40):
            s = socket.create_connection(("127.0.0.1", agent.port), timeout=10,
                                         source_address=("127.0.0.2", 0))
            held.append(s)
            s.sendall(stalled)
            time.sleep(0.01)  # accepted, and its header read, in this order
        # Accepted in order: past the per-address cap of 32, each newcomer closes the one of
        # that host that has waited longest for its body, without an answer.
        for s in held[:8]:
            assert read_until_closed(s) == b""
        for s in held[8:]:
            s.settimeout(0.2)
            with pytest.raises(socket.timeout):
                s.recv(1)
        assert_serving(agent)
    finally:
        for s in held:
            s.close()


@pytest.mark.parametrize("origin", ["https://127.0.0.1.evil.example", "http://127.0.0.1x", "http://[::1].evil",
                                    "http://127.0.0.1.evil.example:8099"])
def test_origin_look_alikes_are_refused_without_echo(start_agent, origin):
    agent = start_agent("--host", "127.0.0.1", "--port", "0", "--token", TOKEN)
    status, headers, body = request(agent.port, "GET", "/api/remote/ping", {"Origin": origin})
    assert (status, body) == (403, b'{"error":"forbidden_origin","ok":false}\n')
    assert "Access-Control-Allow-Origin" not in headers
    # Nor may a page there open a session: the guard answers before the upgrade.
    upgrade = {"Origin": origin, "Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
               "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==", "X-Vexa-Token": TOKEN}
    status, headers, _ = request(agent.port, "GET", "/api/remote/ws", upgrade)
    assert status == 403 and "Access-Control-Allow-Origin" not in headers
    # The origin it imitates still passes and is echoed.
    status, headers, _ = request(agent.port, "GET", "/api/remote/ping", {"Origin": "http://127.0.0.1:8099"})
    assert status == 200 and headers["Access-Control-Allow-Origin"] == "http://127.0.0.1:8099"


def answer_of(reply):
    head, _, body = reply.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), body


def privacy(port):
    status, _, body = request(port, "GET", "/api/remote/privacy", {"X-Vexa-Token": TOKEN})
    assert status == 200
    return json.loads(body)["enabled"]


def post_head(path, extra=b"", token=TOKEN):
    return (b"POST " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vexa-Token: " + token.encode() +
            b"\r\nContent-Type: application/json\r\n" + extra)


def chunked(body, trailer=b""):
    return b"Transfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n0\r\n%s\r\n" % (len(body), body, trailer)


BIG_TRAILER = b"X-T: " + b"t" * 70000 + b"\r\n"


FAILING_READS = ["trailer", "over the limit", "truncated"]


def send_failing_body(port, path, body, how, token=TOKEN):
    """Sends `body` to `path` so that reading it fails; returns the status and body answered."""
    if how == "trailer":
        return answer_of(exchange(port, post_head(path, chunked(body, BIG_TRAILER), token)))
    if how == "over the limit":
        # The object, then enough white space in chunks to pass the 1 MiB cap.
        pad = b" " * 65536
        data = post_head(path, b"Transfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n" % (len(body), body), token)
        data += b"%x\r\n%s\r\n" % (len(pad), pad) * 17 + b"0\r\n\r\n"
        return answer_of(exchange(port, data))
    # Truncated: fewer bytes than declared, then the client's half of the connection ends.
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(post_head(path, b"Content-Length: %d\r\n\r\n" % (len(body) + 50), token) + body)
        s.shutdown(socket.SHUT_WR)
        return answer_of(read_until_closed(s))


@pytest.mark.parametrize("how", FAILING_READS)
def test_privacy_body_that_fails_to_read_changes_nothing(start_agent, how):
    agent = start_agent("--host", "127.0.0.1", "--port", "0", "--token", TOKEN)
    status, _, _ = request(agent.port, "POST", "/api/remote/privacy", {"X-Vexa-Token": TOKEN},
                           body=b'{"enabled":true}')
    assert status == 200 and privacy(agent.port) is True
    # Read whole, the same object would leave privacy on; its failed read used to switch it off.
    status, body = send_failing_body(agent.port, b"/api/remote/privacy", b'{"enabled":true}', how)
    assert (status, body) == (400, b'{"error":"bad_request","ok":false}\n')
    assert privacy(agent.port) is True
    status, body = send_failing_body(agent.port, b"/api/remote/privacy", b'{"enabled":false}', how)
    assert status == 400 and privacy(agent.port) is True
    # Virtual displays: refused before any tool runs.
    status, body = send_failing_body(agent.port, b"/api/remote/vdd", b'{"action":"add"}', how)
    assert (status, body) == (400, b'{"error":"bad_request","ok":false}\n')


class PoolSiege:
    """256 keep-alive pingers and `stalled` connections that hold unsent headers or bodies,
    all on loopback; whatever the agent closes is opened again at once, as an attacker would.
    It runs in a process of its own, so that it does not slow the measuring client down."""

    def __init__(self, port, pingers=256, stalled=300):
        self.port = port
        self.want = {"pinger": pingers, "stalled": stalled}
        self.stop = multiprocessing.Event()
        self.pings = multiprocessing.Value("q", 0)
        self.reopened = multiprocessing.Value("q", 0)
        self.proc = multiprocessing.get_context("fork").Process(target=self.run, daemon=True)

    def open(self, kind, n):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", self.port))
        if kind == "pinger":
            data = PING + b"\r\n"
        elif n % 2:
            data = PING  # the header never ends
        else:
            data = PING + b"Content-Length: 100\r\n\r\n"  # the body never comes
        self.sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE,
                          {"kind": kind, "n": n, "out": data, "next": 0.0})

    def run(self):
        self.sel = selectors.DefaultSelector()
        for kind, count in self.want.items():
            for n in range(count):
                self.open(kind, n)
        while not self.stop.is_set():
            now = time.monotonic()
            for key, events in self.sel.select(0.05):
                s, st = key.fileobj, key.data
                if events & selectors.EVENT_WRITE and st["out"]:
                    try:
                        sent = s.send(st["out"])
                        st["out"] = st["out"][sent:]
                    except BlockingIOError:
                        pass
                    except OSError:
                        self.reopen(s, st)
                        continue
                    if not st["out"]:
                        self.sel.modify(s, selectors.EVENT_READ, st)
                if events & selectors.EVENT_READ:
                    try:
                        chunk = s.recv(65536)
                    except BlockingIOError:
                        continue
                    except OSError:
                        chunk = b""
                    if not chunk:
                        self.reopen(s, st)
                    elif st["kind"] == "pinger":
                        with self.pings.get_lock():
                            self.pings.value += 1
                        st["next"] = now + random.uniform(1.0, 5.0)
            # Pingers ping again every few seconds (well within the idle time-out of 60 s).
            for key in list(self.sel.get_map().values()):
                st = key.data
                if st["kind"] == "pinger" and st["next"] and st["next"] <= now and not st["out"]:
                    st["next"] = 0.0
                    st["out"] = PING + b"\r\n"
                    self.sel.modify(key.fileobj, selectors.EVENT_READ | selectors.EVENT_WRITE, st)

    def reopen(self, s, st):
        self.sel.unregister(s)
        s.close()
        with self.reopened.get_lock():
            self.reopened.value += 1
        self.open(st["kind"], st["n"])

    def __enter__(self):
        self.proc.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.proc.join(10)
        if self.proc.is_alive():
            self.proc.kill()
            self.proc.join(5)


def timed_ping(port, timeout=1.0):
    """Seconds until a new client's ping is answered (connect included), or what went wrong."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(PING + b"Connection: close\r\n\r\n")
            reply = read_until_closed(s)
    except OSError as e:
        return f"{e!r} after {time.monotonic() - start:.3f} s"
    took = time.monotonic() - start
    if reply.startswith(b"HTTP/1.1 200 ") and b'"ok":true' in reply:
        return took
    return f"answer {reply[:40]!r} after {took:.3f} s"


def test_full_loopback_pool_still_answers_a_new_client_at_once(start_agent):
    """Idle keep-alive clients and slow senders filled both pools for as long as they liked:
    every new client got 503. Now they make room for it. QRC_POOL_SIEGE_SECONDS runs longer."""
    agent = start_agent("--host", "127.0.0.1", "--port", "0")
    seconds = float(os.environ.get("QRC_POOL_SIEGE_SECONDS", "12"))
    # The sanitizer build starts each connection thread several times slower: there the test
    # is about what happens to memory, and the answer may take longer.
    bound = 5.0 if "asan" in os.path.dirname(agent.program) else 1.0
    with PoolSiege(agent.port) as siege:
        time.sleep(3)  # the siege is in place, pingers pinging
        assert siege.pings.value >= 200
        times = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            took = timed_ping(agent.port, bound)
            assert isinstance(took, float), f"{took}, after {len(times)} answers"
            times.append(took)
            time.sleep(0.25)
        pings, reopened = siege.pings.value, siege.reopened.value
    times.sort()
    print(f"pool siege {seconds:.0f}s: {len(times)} new-client pings, median "
          f"{times[len(times) // 2] * 1000:.1f} ms, worst {times[-1] * 1000:.1f} ms; "
          f"siege pings {pings}, connections closed and reopened {reopened}")
    assert pings > 256  # the pingers kept being served too
    assert_serving(agent)
