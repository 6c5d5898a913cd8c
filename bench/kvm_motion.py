#!/usr/bin/python3
"""Motion delay of the KVM link: from a peer's motion leaving it to the pointer moving on the X
server, over UDP (accumulated-motion datagrams) and over the WebSocket ("kvm_move").

The agent runs on a private Xvfb and injects with its persistent xdotool. For each sample the
peer sends a one-pixel motion (alternating right and left) and polls the X server's pointer
(XQueryPointer through python3-xlib) until it has moved. Prints the median and p99 per path.

    /usr/bin/python3 bench/kvm_motion.py [--samples 300]

Run from the project root after building (build/quelvor-remote-core).
"""
import argparse
import asyncio
import json
import os
import socket
import statistics
import struct
import sys
import time

import websockets
from Xlib import display as xdisplay

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "integration"))
from desktop import Xvfb, start_listening_agent  # noqa: E402

AGENT = os.environ.get("QRC_AGENT", "build/quelvor-remote-core")
TOKEN = "kvm-bench-token"


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


async def measure(port, samples, x):
    root = x.screen().root

    def where():
        q = root.query_pointer()
        return q.root_x, q.root_y

    def wait_moved(before, deadline):
        while time.perf_counter() < deadline:
            now = where()
            if now != before:
                return now
        raise TimeoutError("the pointer did not move")

    ws = await websockets.connect(f"ws://127.0.0.1:{port}/api/remote/kvm",
                                  extra_headers={"X-Vexa-Token": TOKEN}, compression=None)
    hello = json.loads(await ws.recv())
    await ws.send(json.dumps({"type": "kvm_enter", "edge": "left", "pos": 0.5, "gen": 1}))
    while json.loads(await ws.recv()).get("type") != "kvm_enter_ack":
        pass
    # Into the middle, away from the edge.
    await ws.send(json.dumps({"type": "kvm_move", "dx": 300, "dy": 0}))
    time.sleep(0.3)

    results = {}
    # WebSocket: one kvm_move per sample.
    delays = []
    for i in range(samples):
        before = where()
        dx = 1 if i % 2 == 0 else -1
        t0 = time.perf_counter()
        await ws.send(json.dumps({"type": "kvm_move", "dx": dx, "dy": 0}))
        wait_moved(before, t0 + 2)
        delays.append((time.perf_counter() - t0) * 1000)
    results["websocket"] = delays

    # UDP: accumulated totals since the crossing, one datagram per sample.
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    token = bytes.fromhex(hello["udp_token"])
    addr = ("127.0.0.1", hello["udp_port"])
    await ws.send(json.dumps({"type": "kvm_enter", "edge": "left", "pos": 0.5, "gen": 2}))
    while json.loads(await ws.recv()).get("type") != "kvm_enter_ack":
        pass
    total_x = 300
    sock.sendto(b"QVKM" + token + struct.pack(">IIii", 2, 1, total_x, 0), addr)
    time.sleep(0.3)
    delays = []
    for i in range(samples):
        before = where()
        total_x += 1 if i % 2 == 0 else -1
        t0 = time.perf_counter()
        sock.sendto(b"QVKM" + token + struct.pack(">IIii", 2, i + 2, total_x, 0), addr)
        wait_moved(before, t0 + 2)
        delays.append((time.perf_counter() - t0) * 1000)
    results["udp"] = delays
    sock.close()
    await ws.close()
    return results


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=300)
    args = ap.parse_args()
    x11 = Xvfb(1280, 720, painter=False)
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUELVOR_")}
    env["DISPLAY"] = x11.display
    for k in ("WAYLAND_DISPLAY", "XDG_SESSION_TYPE"):
        env.pop(k, None)
    proc, port = start_listening_agent(AGENT, env, "--token", TOKEN)
    try:
        x = xdisplay.Display(x11.display)
        results = asyncio.run(measure(port, args.samples, x))
        for name, d in results.items():
            print(f"{name:9s} motion to pointer: median {statistics.median(d):.3f} ms, "
                  f"p99 {percentile(d, 99):.3f} ms, max {max(d):.3f} ms over {len(d)} motions")
    finally:
        proc.kill()
        proc.wait()
        x11.close()


if __name__ == "__main__":
    main()
