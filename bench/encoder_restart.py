#!/usr/bin/python3
"""What a key request or a new rate costs on the X11 grab, where ffmpeg cannot take either while
it runs and the engine starts the encoder again: the time from starting ffmpeg to its first
picture (the engine starts the new process the moment it takes the request, and the old one
feeds the stream until then, so this is the key picture's delay and there is no hole).

On a private Xvfb with a moving picture, N runs each: a cold start with the input probing of
before, a cold start without it (a new rate), and the spare the engine keeps waiting, loaded,
from the moment it is let go (a key request):

    /usr/bin/python3 bench/encoder_restart.py [--runs 10] [--size 1920x1080] [--fps 60]

The engine-level figures (request to key picture, the longest time between two pictures across
the switch) come from the test LiveGrab.KeyRequestBringsAKeyPictureFromANewEncoderWithoutAGap
(its key_ms and longest_gap_ms properties in --gtest_output=json).
"""
import argparse
import os
import select
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from moving_picture import MovingPicture  # noqa: E402


def flv_first_picture(proc, deadline_s=10):
    """Seconds until the first complete FLV video tag holding a picture (not the sequence
    header), or None."""
    t0 = time.monotonic()
    got = b""
    while time.monotonic() - t0 < deadline_s:
        ready, _, _ = select.select([proc.stdout], [], [], 1)
        if not ready:
            continue
        data = os.read(proc.stdout.fileno(), 65536)
        if not data:
            return None
        got += data
        off = 13
        while off + 11 <= len(got):
            kind, size = got[off], int.from_bytes(got[off + 1:off + 4], "big")
            if off + 11 + size + 4 > len(got):
                break
            if kind == 9 and size > 5 and got[off + 12] == 1:
                return time.monotonic() - t0
            off += 11 + size + 4
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--size", default="1920x1080")
    ap.add_argument("--fps", type=int, default=60)
    a = ap.parse_args()
    for tool in ("Xvfb", "ffmpeg"):
        if not shutil.which(tool):
            sys.exit(f"{tool} missing")
    w, h = a.size.split("x")
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", f"{w}x{h}x24", "-nolisten",
                             "tcp", "-noreset"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    procs = [xvfb]
    try:
        display = ":" + xvfb.stdout.readline().decode().strip()
        env = dict(os.environ, DISPLAY=display)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        if shutil.which("ffplay"):  # a moving picture over the whole screen
            procs.append(MovingPicture(display, a.size, a.fps, window=(w, h)).proc)
            time.sleep(1.0)
        head = ["-hide_banner", "-loglevel", "warning", "-fflags", "nobuffer", "-flags", "low_delay"]
        probe = ["-probesize", "32", "-analyzeduration", "0", "-fpsprobesize", "0"]
        rest = ["-f", "x11grab", "-framerate", str(a.fps), "-draw_mouse", "1", "-video_size", a.size,
                "-i", display + "+0,0", "-vf", f"scale={w}:{h}:flags=fast_bilinear,format=yuv420p",
                "-c:v", "libx264", "-b:v", "15M", "-maxrate", "15M", "-bufsize", "7M", "-g",
                str(max(30, a.fps)), "-bf", "0", "-preset", "ultrafast", "-tune", "zerolatency",
                "-aud", "1", "-f", "flv", "-flvflags", "no_duration_filesize", "-flush_packets",
                "1", "pipe:1"]
        gate = ["-f", "pgm_pipe", "-probesize", "32", "-analyzeduration", "0", "-i", "pipe:0"]
        vf = rest.index("-vf")
        spare = gate + head + probe + rest[:vf] + ["-map", "1:v"] + rest[vf:]
        variants = (("cold, probing", head + rest, False),
                    ("cold, no probing", head + probe + rest, False),
                    ("spare let go", spare, True))
        for name, args, gated in variants:
            times = []
            for _ in range(a.runs):
                p = subprocess.Popen(["ffmpeg"] + args, env=env,
                                     stdin=subprocess.PIPE if gated else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                try:
                    if gated:  # loaded and waiting, as the engine keeps it; then let go
                        time.sleep(1.5)
                        p.stdin.write(b"P5\n2 2\n255\n\0\0\0\0")
                        p.stdin.close()
                    t = flv_first_picture(p)
                finally:
                    p.kill()
                    p.wait()
                if t is not None:
                    times.append(t * 1000)
            if times:
                q = statistics.quantiles(times, n=10) if len(times) > 1 else times
                print(f"{name:20s} start to first picture: median {statistics.median(times):.0f} ms,"
                      f" p90 {q[-1]:.0f} ms, min {min(times):.0f} ms ({len(times)} runs,"
                      f" load {os.getloadavg()[0]:.1f})")
            else:
                print(f"{name:20s} no picture")
    finally:
        for p in reversed(procs):
            p.kill()
            p.wait()


if __name__ == "__main__":
    main()
