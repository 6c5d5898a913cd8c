#!/usr/bin/python3
"""End-to-end figures on a private 1920x1080 Xvfb desktop, measured in one run, side by side.

- The agent's own delay: from the moment its reader can close a video unit to the unit's last
  byte at the viewer, over the WebSocket and over UDP (median and 99th percentile); and the
  framing hold: from the read of the unit's last byte to that moment (the end of its FLV tag for
  H.264, which is the same read; for an Annex B stream the read that brings the next unit's
  start).
  Both come from per-unit trace lines (QUELVOR_VIDEO_TRACE in the agent, --trace in the viewer),
  joined by a key computed from the unit's bytes.
- The same over TLS (WSS, the viewer pinning the agent's certificate), to compare with plain.
- Glass to glass: a strip at the bottom of the screen flips between black and white at known
  times (xsetroot, under a moving test picture); the time until the viewer holds a unit showing
  the flip, through the agent, and through the agent's own encoder command line (read from the
  running child) writing to a pipe that a plain reader drains. The ratio is the agent's share.
- The agent's CPU time (children excluded) per second of streaming, and its resident memory.
- With 5 % of datagrams dropped on purpose, the share of frames that still arrive whole over UDP.

    /usr/bin/python3 bench/e2e.py [--seconds 10] [--fps 60] [--bitrate 20] [--keep]

Run from the project root after building (build/quelvor-remote-core, build/quelvor-view).
"""
import argparse
import hashlib
import os
import random
import re
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "integration"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "support"))
from desktop import Xvfb, start_listening_agent  # noqa: E402
from moving_picture import MovingPicture  # noqa: E402

TOKEN = "bench-token-1"
W, H, STRIP = 1920, 1080, 120  # the flipping strip is the bottom STRIP rows


def micros():
    return time.time_ns() // 1000


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime, no children


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def child_cmdline(pid, name):
    """The command line of `pid`'s running child called `name`, or None."""
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            kids = open(f"/proc/{pid}/task/{task}/children").read().split()
        except OSError:
            continue
        for kid in kids:
            try:
                argv = open(f"/proc/{kid}/cmdline", "rb").read().split(b"\0")[:-1]
            except OSError:
                continue
            if argv and os.path.basename(argv[0].decode()) == name:
                return [a.decode() for a in argv]
    return None


def certificate_pin(port):
    """The SHA-256 of the certificate the agent presents (taken on first use: the agent runs here)."""
    ctx = ssl.create_default_context()
    ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        with ctx.wrap_socket(s) as t:
            return hashlib.sha256(t.getpeercert(binary_form=True)).hexdigest()


def spread(values):
    if not values:
        return "no samples"
    v = sorted(values)
    p99 = v[min(len(v) - 1, int(0.99 * len(v)))]
    return f"median {statistics.median(v) / 1000:.2f} ms, p99 {p99 / 1000:.2f} ms (n={len(v)})"


class Flipper:
    """Flips the root window (the strip the test picture leaves bare) between black and white at
    random intervals, keeping when each flip was done (after xsetroot's XCloseDisplay synced)."""

    def __init__(self, display):
        self.env = dict(os.environ, DISPLAY=display)
        self.flips = []  # (micros, is_white)
        self.stop = threading.Event()
        self.flip(False)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def flip(self, white):
        subprocess.run(["xsetroot", "-solid", "white" if white else "black"], env=self.env, check=True)
        self.flips.append((micros(), white))

    def run(self):
        white = True
        while not self.stop.wait(random.uniform(0.3, 0.5)):
            self.flip(white)
            white = not white

    def close(self):
        self.stop.set()
        self.thread.join()


def read_trace(path):
    rows = []
    for line in open(path):
        parts = line.split()
        rows.append((parts[0], int(parts[1]), *map(int, parts[2:])))
    return rows


def agent_delays(agent_rows, viewer_rows):
    """Arrival minus the moment the agent could close the unit, joined by key: the nearest close
    before the arrival, so that identical units of a still screen cannot pair up wrongly."""
    closes = {}
    for key, size, _entered, closed in agent_rows:
        closes.setdefault((key, size), []).append(closed)
    out = []
    for key, size, arrived in viewer_rows:
        before = [c for c in closes.get((key, size), []) if c <= arrived]
        if before:
            out.append(arrived - max(before))
    return out


def strip_colours(path, fmt="h264"):
    """Per decoded picture: True (white), False (black) or None for the bottom strip."""
    if not os.path.exists(path) or os.path.getsize(path) == 0:
        return []  # nothing arrived (a short run on a loaded machine): no pictures, not a failure
    raw = subprocess.run(["ffmpeg", "-v", "error", "-f", fmt, "-i", path, "-vf",
                          f"crop={W}:{STRIP - 20}:0:{H - STRIP + 10},scale=1:1,format=gray",
                          "-fps_mode", "passthrough", "-f", "rawvideo", "pipe:1"],
                         capture_output=True, check=True).stdout
    return [True if b > 160 else False if b < 96 else None for b in raw]


def glass_to_glass(flips, arrivals, colours):
    """For each flip, the first picture after it that shows the new colour: its arrival minus the
    flip time. Flips seen later than 250 ms (the next flip came first) are not counted."""
    out = []
    for t, white in flips[1:]:
        for arrived, c in zip(arrivals, colours):
            if arrived > t and c == white:
                if arrived - t < 250_000:
                    out.append(arrived - t)
                break
    return out


def flv_picture_ends(data):
    """Where each H.264 picture tag of an FLV stream ends."""
    ends, i = [], 13
    while i + 11 <= len(data):
        size = int.from_bytes(data[i + 1:i + 4], "big")
        end = i + 11 + size + 4
        if end > len(data):
            break
        if data[i] & 0x1F == 9 and size > 1 and data[i + 12] == 1:
            ends.append(end)
        i = end
    return ends


def run_plain_reader(cmd, seconds, path):
    """The agent's encoder command, its output drained by a plain reader; per packet, when its
    last byte was read. Returns the arrivals and the container the command writes."""
    # An input held open: the live helper ends when its input closes.
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    reads, total = [], 0
    end = time.monotonic() + seconds
    with open(path, "wb") as f:
        while time.monotonic() < end:
            b = os.read(p.stdout.fileno(), 1 << 20)
            if not b:
                break
            reads.append((micros(), total + len(b)))
            total += len(b)
            f.write(b)
    p.kill()
    p.wait()
    fmt = "flv" if any(a == "flv" or "flvmux" in a for a in cmd) else "h264"  # ffmpeg or the live helper
    if fmt == "flv":
        ends = flv_picture_ends(open(path, "rb").read())
    else:
        packets = subprocess.run(["ffprobe", "-v", "error", "-f", "h264", "-i", path, "-show_entries",
                                  "packet=pos,size", "-of", "csv=p=0"],
                                 capture_output=True, text=True, check=True).stdout.split()
        ends = [sum(map(int, line.split(",")[:2])) for line in packets]
    arrivals, r = [], 0
    for end in ends:
        while r < len(reads) and reads[r][1] < end:
            r += 1
        if r == len(reads):
            break
        arrivals.append(reads[r][0])
    return arrivals, fmt


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--fps", type=int, default=60)
    ap.add_argument("--bitrate", type=int, default=20)
    ap.add_argument("--keep", action="store_true", help="keep the traces and streams")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="qrc-e2e-")
    x = Xvfb(W, H, painter=False)
    mover = MovingPicture(x.display, f"{W}x{H - STRIP}", 60)
    flipper = Flipper(x.display)
    agent_trace = os.path.join(work, "agent.trace")
    env = dict(os.environ, DISPLAY=x.display, QUELVOR_REMOTE_TOKEN=TOKEN, QUELVOR_VIDEO_TRACE=agent_trace)
    env.pop("WAYLAND_DISPLAY", None)
    agent, port = start_listening_agent("build/quelvor-remote-core", env)
    viewer = ["build/quelvor-view", "--port", str(port), "--codec", "h264", "--fps", str(args.fps),
              "--bitrate", str(args.bitrate)]
    venv = dict(os.environ, QUELVOR_VIEW_TOKEN=TOKEN)
    ws_trace, ws_video = os.path.join(work, "ws.trace"), os.path.join(work, "ws.h264")
    udp_trace, udp_video = os.path.join(work, "udp.trace"), os.path.join(work, "udp.h264")
    wss_trace, wss_video = os.path.join(work, "wss.trace"), os.path.join(work, "wss.h264")
    try:
        # One viewer over the WebSocket, then one over TLS (WSS, pinned): CPU, memory, delays
        # and glass to glass.
        def watch(extra, trace, video, name):
            v = subprocess.Popen(viewer + extra + ["--stats", "--trace", trace, "--out", video,
                                                   "--duration", str(args.seconds + 3)],
                                 env=venv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            time.sleep(3)  # capture running
            # The encoder the agent runs: the live helper, else the FFmpeg grab.
            cmd = child_cmdline(agent.pid, "python3") or child_cmdline(agent.pid, "ffmpeg")
            c0, t0 = cpu_seconds(agent.pid), time.monotonic()
            time.sleep(args.seconds)
            c1, t1 = cpu_seconds(agent.pid), time.monotonic()
            rss = rss_kib(agent.pid)
            err = v.communicate(timeout=30)[1]
            per_sec = [int(m) for m in re.findall(r"stats: frames=(\d+)", err)]
            print(f"agent CPU{name}: {100 * (c1 - c0) / (t1 - t0):.1f} % of one core at {W}x{H} "
                  f"{args.fps} fps asked, {args.bitrate} Mbit/s; RSS {rss / 1024:.1f} MiB; "
                  f"frames/s seen by the viewer: {per_sec}")
            return cmd

        ffmpeg_cmd = watch([], ws_trace, ws_video, "")
        watch(["--pin", certificate_pin(port)], wss_trace, wss_video, " over WSS")

        # Over UDP: delays, then whole frames with 5 % of datagrams dropped.
        subprocess.run(viewer + ["--udp", "--trace", udp_trace, "--out", udp_video,
                                 "--duration", str(args.seconds)],
                       env=venv, capture_output=True, timeout=args.seconds + 30)
        r = subprocess.run(viewer + ["--udp", "--drop", "0.05", "--duration", str(args.seconds)],
                           env=venv, capture_output=True, text=True, timeout=args.seconds + 30)
        m = re.search(r"udp: frames=(\d+) repaired=(\d+) lost=(\d+)", r.stderr)
        if m:
            frames, repaired, lost = map(int, m.groups())
            print(f"UDP with 5 % dropped: {frames} whole of {frames + lost} "
                  f"({100 * frames / max(1, frames + lost):.1f} %), {repaired} repaired by parity")
    finally:
        agent.terminate()
        agent.wait(20)

    try:
        agent_rows = read_trace(agent_trace)
        ws_rows = read_trace(ws_trace)
        print("agent's own delay, framer close to last byte at the viewer:")
        print("  WebSocket:", spread(agent_delays(agent_rows, ws_rows)))
        print("  WSS:      ", spread(agent_delays(agent_rows, read_trace(wss_trace))))
        print("  UDP:      ", spread(agent_delays(agent_rows, read_trace(udp_trace))))
        print("framing hold, last byte read to the unit's close:",
              spread([closed - entered for _k, _s, entered, closed in agent_rows]))

        if not ffmpeg_cmd:
            print("glass to glass: the agent's encoder was not found running")
            return
        def through(video, rows, name):
            colours = strip_colours(video)
            arrivals = [row[2] for row in rows]
            if len(colours) != len(arrivals):
                print(f"glass to glass ({name}): {len(colours)} pictures decoded for "
                      f"{len(arrivals)} units")
                n = min(len(colours), len(arrivals))
                colours, arrivals = colours[:n], arrivals[:n]
            return glass_to_glass(flipper.flips, arrivals, colours)

        through_agent = through(ws_video, ws_rows, "WebSocket")
        through_udp = through(udp_video, read_trace(udp_trace), "UDP")
        through_tls = through(wss_video, read_trace(wss_trace), "WSS")
        base_video = os.path.join(work, "plain.out")
        base_arrivals, base_fmt = run_plain_reader(ffmpeg_cmd, args.seconds, base_video)
        base_colours = strip_colours(base_video, base_fmt)
        n = min(len(base_colours), len(base_arrivals))
        plain = glass_to_glass(flipper.flips, base_arrivals[:n], base_colours[:n])
        print("glass to glass (flip drawn to a unit showing it held):")
        print("  through the agent, WebSocket:", spread(through_agent))
        print("  through the agent, UDP:      ", spread(through_udp))
        print("  through the agent, WSS:      ", spread(through_tls))
        print("  encoder to a plain reader:   ", spread(plain))
        for name, got in (("WebSocket", through_agent), ("UDP", through_udp), ("WSS", through_tls)):
            if got and plain:
                print(f"  ratio of medians, {name}: "
                      f"{statistics.median(got) / statistics.median(plain):.2f}")
        if through_tls and through_agent:
            print(f"  WSS / WebSocket, medians: "
                  f"{statistics.median(through_tls) / statistics.median(through_agent):.2f}")
    finally:
        flipper.close()
        mover.close()
        x.close()
        if args.keep:
            print(f"(traces and streams kept in {work})")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
