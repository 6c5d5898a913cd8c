"""A test peer of the KVM link: JSON and binary frames over the WebSocket, motion datagrams over
UDP, and what the X server saw (pointer position, raw key and button events)."""
import asyncio
import json
import os
import re
import socket
import struct
import subprocess
import time

import websockets


class Peer:
    def __init__(self, ws):
        self.ws = ws
        self.messages = []
        self.hello = None
        self.udp = None

    @classmethod
    async def open(cls, port, query="", headers=None):
        ws = await websockets.connect(f"ws://127.0.0.1:{port}/api/remote/kvm?{query}", max_size=None,
                                      compression=None, extra_headers=headers or {})
        p = cls(ws)
        p.hello = await p.next("kvm_hello")
        return p

    async def send(self, obj):
        await self.ws.send(json.dumps(obj))

    async def send_binary(self, data):
        await self.ws.send(data)

    async def next(self, type_, timeout=10.0):
        """The next message of this type (earlier ones of other types are kept)."""
        for i, m in enumerate(self.messages):
            if m.get("type") == type_:
                return self.messages.pop(i)
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no {type_}; saw {self.messages}")
            msg = json.loads(await asyncio.wait_for(self.ws.recv(), left))
            if msg.get("type") == type_:
                return msg
            self.messages.append(msg)

    async def enter(self, edge, pos, gen, clipboard=None):
        m = {"type": "kvm_enter", "edge": edge, "pos": pos, "gen": gen}
        if clipboard is not None:
            m["clipboard"] = clipboard
        await self.send(m)
        return await self.next("kvm_enter_ack")

    async def ping(self):
        """A round trip: everything sent before it has been handled."""
        t = time.monotonic_ns()
        await self.send({"type": "kvm_ping", "t": t})
        assert (await self.next("kvm_pong"))["t"] == t

    # ---- UDP ----

    def udp_open(self):
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.udp.settimeout(2.0)
        self.token = bytes.fromhex(self.hello["udp_token"])
        self.udp_addr = ("127.0.0.1", self.hello["udp_port"])

    def probe(self, kind=b"0"):
        self.udp.sendto(b"QVK" + kind + self.token, self.udp_addr)
        return self.udp.recv(64)

    def motion(self, gen, seq, x, y):
        self.udp.sendto(b"QVKM" + self.token + struct.pack(">IIii", gen, seq, x, y), self.udp_addr)

    async def close(self):
        if self.udp:
            self.udp.close()
        await self.ws.close()


def pointer(display):
    out = subprocess.run(["xdotool", "getmouselocation"], env=dict(os.environ, DISPLAY=display),
                         capture_output=True, text=True, timeout=5).stdout
    m = re.search(r"x:(-?\d+) y:(-?\d+)", out)
    return (int(m.group(1)), int(m.group(2))) if m else None


class RawEvents:
    """xinput test-xi2 --root: raw key and button events that reached the X server."""

    def __init__(self, display, path):
        self.path = path
        self.out = open(path, "wb")
        self.proc = subprocess.Popen(["stdbuf", "-oL", "xinput", "test-xi2", "--root"],
                                     env=dict(os.environ, DISPLAY=display), stdout=self.out,
                                     stderr=subprocess.DEVNULL)
        # Listening once a motion made here shows up.
        env = dict(os.environ, DISPLAY=display)
        deadline = time.monotonic() + 10
        x = 0
        while time.monotonic() < deadline:
            x = 1 - x
            subprocess.run(["xdotool", "mousemove", str(x), "0"], env=env, timeout=5)
            if b"(Motion)" in open(path, "rb").read():
                return
            time.sleep(0.05)
        raise RuntimeError("xinput test-xi2 saw nothing")

    def events(self):
        """[(kind, detail)] such as ("RawKeyPress", 38)."""
        text = open(self.path, "rb").read().decode(errors="replace")
        found = []
        for block in re.split(r"\n(?=EVENT type)", text):
            m = re.match(r"EVENT type \d+ \((Raw\w+)\)", block)
            d = re.search(r"detail: (\d+)", block)
            if m and d:
                found.append((m.group(1), int(d.group(1))))
        return found

    def close(self):
        self.proc.terminate()
        self.proc.wait(5)
        self.out.close()


def held(display):
    """What the X server holds down for injected input: ({keycodes}, {buttons}), from xinput
    query-state of the XTEST devices (xdotool injects through them)."""
    env = dict(os.environ, DISPLAY=display)
    keys, buttons = set(), set()
    for device, rx, found in (("Virtual core XTEST keyboard", r"key\[(\d+)\]=down", keys),
                              ("Virtual core XTEST pointer", r"button\[(\d+)\]=down", buttons)):
        out = subprocess.run(["xinput", "query-state", device], env=env, capture_output=True, text=True,
                             timeout=5).stdout
        found.update(int(n) for n in re.findall(rx, out))
    return keys, buttons


def process_counts(pid):
    """(open descriptors, threads) of a process."""
    return len(os.listdir(f"/proc/{pid}/fd")), len(os.listdir(f"/proc/{pid}/task"))


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0
