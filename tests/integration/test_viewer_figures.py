"""The command-line viewer's figures and its asking for key pictures, against a scripted session
on loopback that sends pictures with a gap in their sequence."""
import asyncio
import json
import os
import struct
import subprocess
import time

import websockets

from conftest import AGENT

VIEWER = os.path.join(os.path.dirname(AGENT), "quelvor-view")


def picture(seq, key):
    stamp = int(time.time() * 1000) & 0xFFFF
    return struct.pack(">cBIH", b"H", 1 if key else 0, seq, stamp) + b"\0\0\0\1\x65" + b"\x5a" * 100


def test_cli_viewer_counts_decodable_pictures_and_asks_for_key_pictures():
    # 10 pictures from a key one, picture 11 lost, 39 that cannot decode (about 1.2 s), then a
    # key picture and more until the viewer leaves.
    plan = [(s, s == 1) for s in range(1, 11)] + [(s, False) for s in range(12, 51)] + \
           [(s, s == 51) for s in range(51, 61)]
    asked = []

    async def session(ws, path=None):
        async def read():
            async for m in ws:
                msg = json.loads(m)
                if msg.get("type") == "idr":
                    asked.append(time.monotonic())

        reader = asyncio.ensure_future(read())
        await ws.send(json.dumps({"type": "hello", "engine": "scripted", "active_monitor": 0, "width": 64,
                                  "height": 48, "hz": 60, "codec": "h264", "udp_port": 0, "monitors": []}))
        try:
            for seq, key in plan:
                await ws.send(picture(seq, key))
                await asyncio.sleep(0.03)
            seq = plan[-1][0]
            while not reader.done():
                seq += 1
                await ws.send(picture(seq, False))
                await asyncio.sleep(0.03)
        except websockets.ConnectionClosed:
            pass
        reader.cancel()

    async def go():
        async with websockets.serve(session, "127.0.0.1", 0) as server:
            port = server.sockets[0].getsockname()[1]
            proc = await asyncio.create_subprocess_exec(
                VIEWER, "--port", str(port), "--token", "scripted-token", "--stats", "--duration", "4",
                stderr=asyncio.subprocess.PIPE)
            try:
                _, err = await asyncio.wait_for(proc.communicate(), 20)
            finally:
                if proc.returncode is None:
                    proc.kill()
                    await proc.wait()
            return proc.returncode, err.decode()

    rc, err = asyncio.run(go())
    assert rc == 0, err
    total = next(line for line in err.splitlines() if line.startswith("stats total: "))
    fields = dict(f.split("=") for f in total[len("stats total: "):].split())
    frames, decodable = int(fields["frames"]), int(fields["decodable"])
    assert frames >= 59 and decodable == frames - 39 and fields["keys"] == "2", err
    # The broken stretch: from picture 10 to the key picture 51, about 40 pictures of 30 ms.
    assert 1000 <= int(fields["longest_freeze_ms"]) <= 2500, err
    per_second = [line for line in err.splitlines() if line.startswith("stats: frames=")]
    assert per_second and all("decodable=" in line and "freeze_ms=" in line and "delay_ms(p99)=" in line
                              for line in per_second), err
    # At once on the gap, then every 500 ms while broken (about 1.2 s): three asks, give or take one.
    assert 2 <= len(asked) <= 4, (asked, err)
    assert all(b - a >= 0.45 for a, b in zip(asked, asked[1:])), asked
