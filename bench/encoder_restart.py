#!/usr/bin/python3
"""What a key request or a new rate costs on the X11 grab, where ffmpeg cannot take either while
it runs and the engine starts the encoder again: the time from starting ffmpeg to its first
picture (the engine starts the new process the moment it takes the request, and the old one
feeds the stream until then, so this is the key picture's delay and there is no hole).

On a private Xvfb with a moving picture, N runs each: a cold start with the input probing of
before, a cold start without it (a new rate), and the spare the engine keeps waiting, loaded,
from the moment it is let go (a key request):

    /usr/bin/python3 bench/encoder_restart.py [--runs 10] [--size 1920x1080] [--fps 60]

Then the live encoder (GStreamer's x264enc through engine/helpers/x11_live_encoder.py, which the
engine runs before the grab where it can): the time from writing "key" on its input to the
next key picture's last byte on its output, in picture intervals too, without any restart.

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


class FlvTags:
    """The video tags of a running process's FLV output as they complete: (time, is key)."""

    def __init__(self, proc):
        self.proc, self.got, self.off = proc, b"", 13

    def next_key(self, deadline_s=5):
        t0 = time.monotonic()
        while time.monotonic() - t0 < deadline_s:
            while self.off + 11 <= len(self.got):
                kind, size = self.got[self.off], int.from_bytes(self.got[self.off + 1:self.off + 4], "big")
                if self.off + 11 + size + 4 > len(self.got):
                    break
                body = self.got[self.off + 11:self.off + 11 + size]
                self.off += 11 + size + 4
                if kind == 9 and size > 5 and body[1] == 1 and body[0] >> 4 == 1:
                    return time.monotonic()
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.5)
            if ready:
                data = os.read(self.proc.stdout.fileno(), 1 << 20)
                if not data:
                    return None
                self.got += data
        return None

    def drain(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if select.select([self.proc.stdout], [], [], 0.05)[0]:
                data = os.read(self.proc.stdout.fileno(), 1 << 20)
                if not data:
                    return
                self.got += data
        # Only whole tags matter from here: keep the unread rest from a tag boundary.
        while self.off + 11 <= len(self.got):
            size = int.from_bytes(self.got[self.off + 1:self.off + 4], "big")
            if self.off + 11 + size + 4 > len(self.got):
                break
            self.off += 11 + size + 4


def live_key_requests(display, env, a, w, h):
    helper = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "engine", "helpers",
                          "x11_live_encoder.py")
    p = subprocess.Popen(["/usr/bin/python3", "-u", helper, display, "0", "0", w, h, w, h, str(a.fps),
                          "15000", "500", str(max(30, a.fps) * 10)], env=env, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        tags = FlvTags(p)
        if tags.next_key(20) is None:
            print("live encoder      no picture:", p.stderr.read1(4096).decode(errors="replace").strip())
            return
        times = []
        for _ in range(a.runs):
            tags.drain(0.5)
            asked = time.monotonic()
            p.stdin.write(b"key\n")
            p.stdin.flush()
            at = tags.next_key()
            if at is not None:
                times.append((at - asked) * 1000)
        if times:
            q = statistics.quantiles(times, n=10) if len(times) > 1 else times
            frame = 1000 / a.fps
            print(f"{'live encoder':20s} key request to key picture: median {statistics.median(times):.0f} ms"
                  f" ({statistics.median(times) / frame:.1f} picture intervals), p90 {q[-1]:.0f} ms,"
                  f" max {max(times):.0f} ms ({len(times)} runs, load {os.getloadavg()[0]:.1f})")
    finally:
        p.kill()
        p.wait()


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
        live_key_requests(display, env, a, w, h)
    finally:
        for p in reversed(procs):
            p.kill()
            p.wait()


if __name__ == "__main__":
    main()
