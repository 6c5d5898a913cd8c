#!/usr/bin/python3
"""Load run on loopback against one agent on a private Xvfb desktop, all at once for a while:
many HTTP clients on the ping and status routes, slow clients that hold connections open with
a request head that never ends, viewers whose sessions open, stream and close (or vanish), and
a flood of datagrams on the shared UDP port. A probe asks for the ping route all along and its
latency is reported; afterwards the agent's threads, descriptors, memory and children must
come back to where they started.

    /usr/bin/python3 bench/load.py [--seconds 20] [--agent build/quelvor-remote-core]
    /usr/bin/python3 bench/load.py --quick      (a short pass, used by scripts/bench --quick)

Run from the project root after building; exit status 1 when the agent did not answer the
probe throughout or something did not come back down.
"""
import argparse
import asyncio
import http.client
import multiprocessing
import os
import random
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "integration"))
from desktop import Xvfb, start_listening_agent, wait_for  # noqa: E402
from viewer import Session  # noqa: E402

from soak import agent_figures  # noqa: E402

TOKEN = "load-token-1"


class Counter:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}

    def add(self, key, n=1):
        with self.lock:
            self.counts[key] = self.counts.get(key, 0) + n


def http_client(port, until, stats):
    """Keep-alive requests, ping and status in turn, reconnecting after any failure."""
    conn = None
    paths = [("/api/remote/ping", {}), ("/api/remote/status", {"X-Vexa-Token": TOKEN})]
    i = 0
    while time.monotonic() < until:
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            path, headers = paths[i % 2]
            i += 1
            conn.request("GET", path, headers=headers)
            resp = conn.getresponse()
            resp.read()
            stats.add(f"http {resp.status}")
        except (OSError, http.client.HTTPException):
            stats.add("http errors")
            if conn:
                conn.close()
            conn = None
    if conn:
        conn.close()


def slow_client(port, until, stats):
    """A request head sent a byte at a time, never finished: the agent drops it at its header
    deadline, and the client starts over."""
    head = b"GET /api/remote/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 4096
    while time.monotonic() < until:
        s = socket.socket()
        s.settimeout(1)
        try:
            s.connect(("127.0.0.1", port))
            stats.add("slow connections")
            for b in head:
                if time.monotonic() >= until:
                    break
                s.send(bytes([b]))
                time.sleep(0.2)
        except OSError:
            stats.add("slow dropped")  # the header deadline, as meant
        finally:
            s.close()


async def viewer(port, until, stats):
    while time.monotonic() < until:
        try:
            s = await Session.open(port, f"token={TOKEN}&codec=h264&fps=30&audio=0")
            await s.next_message("hello", timeout=10)
            await s.packets_until(random.randint(3, 20), timeout=10)
            stats.add("sessions")
            if random.random() < 0.5:
                await s.send({"type": "bye"})
                await s.ws.close()
            else:  # vanish without a close frame
                s.ws.transport.abort()
        except Exception:  # noqa: BLE001 - a load run counts failures, it does not stop
            stats.add("session errors")
        await asyncio.sleep(random.random() * 0.3)


def viewers(port, until, n, stats):
    async def run():
        await asyncio.gather(*(viewer(port, until, stats) for _ in range(n)))
    asyncio.run(run())


def udp_flood(udp_port, until, stats, rate):
    """Datagrams of every kind the shared port knows and some it does not, at about `rate` a
    second: keep-alives for unknown sessions, KVM datagrams for unknown keys, junk."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setblocking(False)
    rnd = random.Random(5)
    kinds = [lambda: b"QVUP" + struct.pack(">I", rnd.getrandbits(32)),
             lambda: b"QVK" + bytes([rnd.getrandbits(8)]) + rnd.randbytes(8) + rnd.randbytes(rnd.randint(0, 600)),
             lambda: rnd.randbytes(rnd.randint(0, 1400)),
             lambda: b"QV" + rnd.randbytes(rnd.randint(0, 40))]
    datagrams = [rnd.choice(kinds)() for _ in range(512)]
    sent = 0
    start = time.monotonic()
    while time.monotonic() < until:
        for d in datagrams[:64]:
            try:
                s.sendto(d, ("127.0.0.1", udp_port))
                sent += 1
            except BlockingIOError:
                pass
        datagrams.append(datagrams.pop(0))
        ahead = sent / rate - (time.monotonic() - start)
        if ahead > 0:
            time.sleep(ahead)
    s.close()
    stats.add("udp datagrams", sent)


def probe(port, until, out):
    """The ping route every 20 ms on a connection of its own, as a monitoring client would; in
    a process of its own, so that the load's clients do not delay its timing."""
    latencies, failures = [], []
    conn = None
    while time.monotonic() < until:
        t0 = time.monotonic()
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            conn.request("GET", "/api/remote/ping")
            resp = conn.getresponse()
            resp.read()
            if resp.status != 200:
                raise OSError(f"status {resp.status}")
            latencies.append(time.monotonic() - t0)
        except (OSError, http.client.HTTPException):
            failures.append(time.monotonic() - t0)
            if conn:
                conn.close()
            conn = None
        time.sleep(0.02)
    out.send((latencies, failures))


def percentile(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(p / 100 * len(v)))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--http-clients", type=int, default=32)
    ap.add_argument("--slow-clients", type=int, default=64)
    ap.add_argument("--viewers", type=int, default=6)
    ap.add_argument("--udp-rate", type=int, default=50_000, help="datagrams a second")
    ap.add_argument("--agent", default="build/quelvor-remote-core")
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    if args.quick:
        args.seconds, args.http_clients, args.slow_clients, args.viewers = 4, 8, 16, 2
        args.udp_rate = 20_000

    x = Xvfb()
    env = dict(os.environ, DISPLAY=x.display)
    for k in ("WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "SWAYSOCK", "HYPRLAND_INSTANCE_SIGNATURE"):
        env.pop(k, None)
    agent, port = start_listening_agent(args.agent, env, "--token", TOKEN)
    ok = True
    try:
        # One session first, so that the starting figures include what lives for the whole
        # process (the UDP receive thread, the persistent pieces of the engine).
        async def first():
            s = await Session.open(port, f"token={TOKEN}&codec=h264&fps=30&audio=0")
            hello = await s.next_message("hello", timeout=15)
            await s.packets_until(3, timeout=15)
            await s.send({"type": "bye"})
            await s.ws.close()
            return hello["udp_port"]
        udp_port = asyncio.run(first())
        wait_for(lambda: agent_figures(agent.pid)["children"] == 0, 10)
        start = agent_figures(agent.pid)

        stats = Counter()
        until = time.monotonic() + args.seconds
        results, sink = multiprocessing.Pipe(duplex=False)
        prober = multiprocessing.get_context("fork").Process(target=probe, args=(port, until, sink))
        prober.start()
        workers = [threading.Thread(target=http_client, args=(port, until, stats))
                    for _ in range(args.http_clients)]
        workers += [threading.Thread(target=slow_client, args=(port, until, stats))
                    for _ in range(args.slow_clients)]
        workers += [threading.Thread(target=viewers, args=(port, until, args.viewers, stats)),
                    threading.Thread(target=udp_flood, args=(udp_port, until, stats, args.udp_rate))]
        peak = {}
        for w in workers:
            w.daemon = True
            w.start()
        while time.monotonic() < until:
            f = agent_figures(agent.pid)
            peak = {k: max(peak.get(k, 0), v) for k, v in f.items()}
            time.sleep(0.25)
        for w in workers:
            w.join(30)
        latencies, failures = results.recv() if results.poll(30) else ([], [])
        prober.join(10)

        # Sessions wind down, held connections reach their deadline: everything must come back.
        def settled():
            f = agent_figures(agent.pid)
            return f["threads"] <= start["threads"] and f["fds"] <= start["fds"] and f["children"] == 0
        back = wait_for(settled, 30, 0.2)
        end = agent_figures(agent.pid)
        alive = agent.poll() is None
    finally:
        agent.terminate()
        agent.wait(20)
        x.close()

    c = stats.counts
    print(f"load for {args.seconds:.0f}s: http answers {sum(v for k, v in c.items() if k.startswith('http ') and k != 'http errors')} "
          f"({', '.join(f'{k.split()[1]}={v}' for k, v in sorted(c.items()) if k.startswith('http ') and k != 'http errors')}), "
          f"http errors {c.get('http errors', 0)}, slow connections {c.get('slow connections', 0)}, "
          f"sessions {c.get('sessions', 0)} (errors {c.get('session errors', 0)}), "
          f"udp datagrams {c.get('udp datagrams', 0)}")
    print(f"ping probe: {len(latencies)} answers, {len(failures)} failures, "
          f"p50 {percentile(latencies, 50) * 1000:.1f} ms, p99 {percentile(latencies, 99) * 1000:.1f} ms, "
          f"max {max(latencies, default=float('nan')) * 1000:.1f} ms")
    print(f"start: {start}")
    print(f"peak:  {peak}")
    print(f"end:   {end}")
    grew = not back or end["rss_kib"] > start["rss_kib"] * 1.5 + 16384
    if failures or not latencies or grew or not alive:
        ok = False
        print("FAILED: " + ", ".join(w for w, bad in (("probe failures", bool(failures) or not latencies),
                                                        ("figures did not come back", grew),
                                                        ("agent died", not alive)) if bad))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
