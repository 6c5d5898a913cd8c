#!/usr/bin/python3
"""End-to-end figures on a private Xvfb desktop with a moving picture: the agent's own CPU time
(children excluded) per second of streaming and its resident memory, and the share of frames
that arrive whole over UDP with 5 % of datagrams dropped on purpose.

    /usr/bin/python3 bench/e2e.py [--seconds 10] [--fps 60] [--bitrate 20]

Run from the project root after building (build/quelvor-remote-core, build/quelvor-view).
"""
import argparse
import os
import re
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "integration"))
from desktop import Xvfb  # noqa: E402

TOKEN = "bench-token-1"


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime, no children


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--fps", type=int, default=60)
    ap.add_argument("--bitrate", type=int, default=20)
    args = ap.parse_args()
    x = Xvfb(1920, 1080)
    mover = subprocess.Popen(["ffplay", "-loglevel", "quiet", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=60",
                              "-x", "1920", "-y", "1080", "-left", "0", "-top", "0", "-noborder"],
                             env=dict(os.environ, DISPLAY=x.display, SDL_AUDIODRIVER="dummy"),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        udp = s.getsockname()[1]
    env = dict(os.environ, DISPLAY=x.display, QUELVOR_REMOTE_TOKEN=TOKEN)
    env.pop("WAYLAND_DISPLAY", None)
    agent = subprocess.Popen(["build/quelvor-remote-core", "--host", "127.0.0.1", "--port", "0",
                              "--udp-port", str(udp)], stdout=subprocess.PIPE, env=env, text=True)
    port = None
    for line in agent.stdout:
        m = re.search(r"Listening on 127\.0\.0\.1:(\d+)", line)
        if m:
            port = int(m.group(1))
            break
    viewer = ["build/quelvor-view", "--port", str(port), "--codec", "h264", "--fps", str(args.fps),
              "--bitrate", str(args.bitrate), "--stats"]
    venv = dict(os.environ, QUELVOR_VIEW_TOKEN=TOKEN)
    try:
        # CPU and memory while one viewer streams over the WebSocket.
        v = subprocess.Popen(viewer + ["--duration", str(args.seconds + 3)], env=venv,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        time.sleep(3)  # capture running
        c0, t0 = cpu_seconds(agent.pid), time.monotonic()
        time.sleep(args.seconds)
        c1, t1 = cpu_seconds(agent.pid), time.monotonic()
        rss = rss_kib(agent.pid)
        err = v.communicate(timeout=30)[1]
        per_sec = [int(m) for m in re.findall(r"stats: frames=(\d+)", err)]
        print(f"agent CPU: {100 * (c1 - c0) / (t1 - t0):.1f} % of one core at 1920x1080 "
              f"{args.fps} fps asked, {args.bitrate} Mbit/s; RSS {rss / 1024:.1f} MiB; "
              f"frames/s seen by the viewer: {per_sec}")
        # Whole frames over UDP with 5 % of datagrams dropped.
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
        mover.terminate()
        x.close()


if __name__ == "__main__":
    main()
