#!/usr/bin/python3
"""Soak run: several viewers connect, stream and drop (some without closing their sockets, some
that stop reading and hold the connection open) for a while against one agent on a private Xvfb
desktop; prints the agent's threads, descriptors and memory at the start and the end, and the
capture processes left behind.

    /usr/bin/python3 bench/soak.py --minutes 3 [--agent build/quelvor-remote-core]

Run from the project root after building; exit status 1 when something did not come back down.
"""
import argparse
import asyncio
import os
import random
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "integration"))
from desktop import Xvfb, start_listening_agent  # noqa: E402
from viewer import Session  # noqa: E402

TOKEN = "soak-token-1"


def agent_figures(pid):
    threads = len(os.listdir(f"/proc/{pid}/task"))
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    children = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    return {"threads": threads, "fds": fds, "rss_kib": rss, "children": len(children)}


async def stalled_viewer(port, stats):
    """Upgrades, then reads nothing and keeps the socket open until the agent lets it go."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.setblocking(False)
    loop = asyncio.get_running_loop()
    try:
        await loop.sock_connect(s, ("127.0.0.1", port))
        await loop.sock_sendall(s, (
            f"GET /api/remote/ws?token={TOKEN}&codec=h264&fps=30&audio=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "\r\n").encode())
        stats["stalled"] += 1
        await asyncio.sleep(15)  # longer than the write deadline
    finally:
        s.close()


async def viewer(port, until, stats):
    while time.monotonic() < until:
        q = f"token={TOKEN}&codec=h264&fps={random.choice([15, 30])}&audio=0"
        try:
            s = await Session.open(port, q)
            await s.next_message("stream_info")
            await s.packets_until(random.randint(5, 60))
            stats["sessions"] += 1
            how = random.random()
            if how < 0.1:
                await s.ws.close()
                await stalled_viewer(port, stats)
            elif how < 0.3:
                await s.send({"type": "bye"})
                await s.ws.close()
            elif how < 0.6:
                await s.ws.close()
            else:  # vanish without a close frame
                s.ws.transport.abort()
        except Exception as e:  # noqa: BLE001 - a soak counts failures, it does not stop
            stats["errors"] += 1
            stats["last_error"] = repr(e)
        await asyncio.sleep(random.random())


async def soak(port, seconds, viewers):
    stats = {"sessions": 0, "errors": 0, "stalled": 0}
    until = time.monotonic() + seconds
    await asyncio.gather(*(viewer(port, until, stats) for _ in range(viewers)))
    return stats


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=3)
    ap.add_argument("--viewers", type=int, default=4)
    ap.add_argument("--agent", default="build/quelvor-remote-core")
    args = ap.parse_args()
    x = Xvfb()
    env = dict(os.environ, DISPLAY=x.display)
    for k in ("WAYLAND_DISPLAY", "XDG_SESSION_TYPE"):
        env.pop(k, None)
    agent, port = start_listening_agent(args.agent, env, "--token", TOKEN)
    try:
        # One session first, so that the figures include what lives for the whole process.
        asyncio.run(soak(port, 5, 1))
        time.sleep(7)
        start = agent_figures(agent.pid)
        stats = asyncio.run(soak(port, args.minutes * 60, args.viewers))
        time.sleep(12)  # sessions wind down; dropped sockets and stalled viewers are let go
        end = agent_figures(agent.pid)
    finally:
        agent.terminate()
        agent.wait(20)
        x.close()
    print(f"sessions={stats['sessions']} stalled={stats['stalled']} errors={stats['errors']} "
          f"{stats.get('last_error', '')}")
    print(f"start: {start}")
    print(f"end:   {end}")
    grew = end["threads"] > start["threads"] or end["fds"] > start["fds"] or end["children"] > 0 \
        or end["rss_kib"] > start["rss_kib"] * 1.5 + 8192
    sys.exit(1 if grew else 0)


if __name__ == "__main__":
    main()
