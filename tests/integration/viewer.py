"""A test viewer: the remote session protocol over a real WebSocket, and the UDP highway."""
import asyncio
import json
import socket
import struct
import time

import websockets


def parse_packet(data: bytes):
    kind, flags, word, t16 = struct.unpack(">cBIH", data[:8])
    return {"kind": kind.decode(), "flags": flags, "word": word, "t16": t16, "body": data[8:]}


class Session:
    """One viewer connection; text messages and media packets are kept in order of arrival."""

    def __init__(self, ws):
        self.ws = ws
        self.messages = []
        self.packets = []

    @classmethod
    async def open(cls, port, query, headers=None):
        ws = await websockets.connect(f"ws://127.0.0.1:{port}/api/remote/ws?{query}", max_size=None,
                                      compression=None, extra_headers=headers or {})
        return cls(ws)

    async def send(self, obj):
        await self.ws.send(json.dumps(obj))

    async def next_message(self, type_=None, timeout=20.0):
        """The next text message (of the given type), keeping media packets that arrive meanwhile."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no {type_ or 'message'}; got {[m.get('type') for m in self.messages]}")
            raw = await asyncio.wait_for(self.ws.recv(), left)
            if isinstance(raw, bytes):
                self.packets.append(parse_packet(raw))
                continue
            msg = json.loads(raw)
            self.messages.append(msg)
            if type_ is None or msg.get("type") == type_:
                return msg

    async def packets_until(self, count, kind="H", timeout=20.0):
        deadline = time.monotonic() + timeout
        while sum(1 for p in self.packets if p["kind"] == kind) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"only {len(self.packets)} packets")
            raw = await asyncio.wait_for(self.ws.recv(), left)
            if isinstance(raw, bytes):
                self.packets.append(parse_packet(raw))
            else:
                self.messages.append(json.loads(raw))
        return [p for p in self.packets if p["kind"] == kind]


class UdpViewer:
    """Keep-alives to the agent's UDP port; fragments reassembled, one loss per group repaired."""

    def __init__(self, port, session_id):
        self.addr = ("127.0.0.1", port)
        self.session_id = session_id
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.setblocking(False)
        self.partial = {}
        self.frames = []
        self.acks = 0

    def keepalive(self):
        self.sock.sendto(b"QVUP" + struct.pack(">I", self.session_id), self.addr)

    def poll(self):
        while True:
            try:
                d = self.sock.recv(2048)
            except BlockingIOError:
                return
            if d[:4] == b"QVOK":
                self.acks += 1
                continue
            if d[:2] != b"QV" or len(d) < 16:
                continue
            kind, flags, fid, index, count, length = struct.unpack(">BBIHHI", d[2:16])
            f = self.partial.setdefault(fid, {"flags": flags, "count": count, "length": length,
                                              "data": {}, "parity": {}})
            (f["data"] if kind == 1 else f["parity"])[index] = d[16:]
            self._complete(fid, f)

    def _complete(self, fid, f):
        for g in range((f["count"] + 7) // 8):
            idx = range(8 * g, min(8 * g + 8, f["count"]))
            missing = [i for i in idx if i not in f["data"]]
            if not missing:
                continue
            if len(missing) > 1 or g not in f["parity"]:
                return
            rebuilt = bytearray(f["parity"][g])
            for i in idx:
                if i != missing[0]:
                    for k, b in enumerate(f["data"][i]):
                        rebuilt[k] ^= b
            f["data"][missing[0]] = bytes(rebuilt[: min(1320, f["length"] - missing[0] * 1320)])
        payload = b"".join(f["data"][i] for i in range(f["count"]))
        del self.partial[fid]
        if len(payload) == f["length"]:
            self.frames.append(parse_packet(payload))

    def close(self):
        self.sock.close()
