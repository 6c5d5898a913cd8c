#!/usr/bin/python3
"""UDP probes for checking the link emulator, one end per network namespace.

    linkprobe.py recv MAX_SECONDS             prints "ready PORT", then at the end one JSON list of
                                              [seq, sent_us, arrived_us, size] (ends at the
                                              sender's end mark, 2.5 s after the last datagram,
                                              or at MAX_SECONDS)
    linkprobe.py send HOST PORT PPS SIZE SECONDS   prints one JSON list: when each was sent
    linkprobe.py echo MAX_SECONDS             prints "ready PORT"; sends every datagram back,
                                              stamped with its arrival
    linkprobe.py ping HOST PORT COUNT GAP_MS  prints one JSON list of [sent_us, echoed_us, back_us]

Times are the wall clock in microseconds (one clock on one machine, whatever the namespace).
"""
import json
import socket
import struct
import sys
import time

HEAD = struct.Struct("!QQ")  # sequence number, sending time
END = 2**64 - 1  # the sequence number of the sender's last word, sent a few times


def now_us():
    return time.time_ns() // 1000


def recv(max_seconds):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.bind(("0.0.0.0", 0))
    print("ready", s.getsockname()[1], flush=True)
    rows, end = [], time.monotonic() + max_seconds
    s.settimeout(max_seconds)
    while time.monotonic() < end:
        try:
            data = s.recv(65536)
        except socket.timeout:
            break
        seq, sent = HEAD.unpack_from(data)
        if seq == END:
            break
        rows.append([seq, sent, now_us(), len(data)])
        s.settimeout(2.5)
    print(json.dumps(rows), flush=True)


def send(host, port, pps, size, seconds):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    pad = bytes(size - HEAD.size)
    start = time.monotonic()
    seq, times = 0, []
    while True:
        due = start + seq / pps
        if due - start >= seconds:
            break
        wait = due - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        times.append(now_us())
        s.sendto(HEAD.pack(seq, times[-1]) + pad, (host, port))
        seq += 1
    time.sleep(0.2)  # after any queue on the way has drained
    for _ in range(5):
        s.sendto(HEAD.pack(END, now_us()), (host, port))
        time.sleep(0.01)
    print(json.dumps(times), flush=True)


def echo(max_seconds):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 0))
    s.settimeout(max_seconds)
    print("ready", s.getsockname()[1], flush=True)
    try:
        while True:
            data, peer = s.recvfrom(65536)
            s.sendto(data[:HEAD.size] + struct.pack("!Q", now_us()), peer)
    except socket.timeout:
        pass


def ping(host, port, count, gap_ms):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(2.0)
    rows = []
    for seq in range(count):
        sent = now_us()
        s.sendto(HEAD.pack(seq, sent), (host, port))
        try:
            data = s.recv(65536)
        except socket.timeout:
            continue
        back = now_us()
        _, stamp = HEAD.unpack_from(data)
        (echoed,) = struct.unpack_from("!Q", data, HEAD.size)
        rows.append([stamp, echoed, back])
        time.sleep(gap_ms / 1000)
    print(json.dumps(rows), flush=True)


if __name__ == "__main__":
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "recv":
        recv(float(args[0]))
    elif mode == "send":
        send(args[0], int(args[1]), float(args[2]), int(args[3]), float(args[4]))
    elif mode == "echo":
        echo(float(args[0]))
    elif mode == "ping":
        ping(args[0], int(args[1]), int(args[2]), float(args[3]))
