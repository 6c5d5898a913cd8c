#!/usr/bin/python3
"""The agent across emulated links: what a viewer on the far side of a lossy, slow or broken
link gets, over the WebSocket and over UDP.

Each run makes two network namespaces joined by the link emulator (build/qrc-linkem, see
tests/support/linkem.py), starts the agent in one (10.77.0.1) on a private 1920x1080 Xvfb
desktop with a moving 60 fps test picture, and the CLI viewer (build/quelvor-view --trace
--out) in the other for --seconds. Cases (the RTT is split evenly between the two directions,
loss applies to both):

    clean      no delay, no loss, no rate limit
    loss1      1 % loss, 20 ms RTT
    loss5      5 % loss, 50 ms RTT
    rate8      8 Mbit/s with a 100 kB drop-tail queue, 30 ms RTT (the stream asks --bitrate)
    outage     10 ms RTT, everything dropped for 2 s from 8 s after the link comes up

Per run it prints:
- pictures: units the encoder made while the viewer ran, but for its last second (the agent's
  QUELVOR_VIDEO_TRACE), the share of them received whole before the viewer ended, and decodable: received with their reference chain intact (from a key
  picture on, no gap in the H.264 frame_num sequence: a lost or dropped reference picture
  breaks every picture after it until the next key picture);
- longest freeze: the longest time between two decodable pictures (or from the last one to the
  end of the window, the viewer's last second left out);
- glass to glass: a strip at the bottom of the screen changes colour (64 colours, so that a
  late picture cannot be mistaken for a later change) every 0.25 to 0.35 s; the time from a
  change to the arrival of the first decodable picture showing it (median, 99th percentile,
  and how many changes were ever seen);
- for the outage: when the first decodable picture after the link came back arrived, and how
  old what it shows was: at most the time since the change it shows, and at least the time
  since the change after that, when one came before the picture (then it was outdated); and
  exactly, from the agent's trace, how long before its arrival the encoder gave it out.

    sudo /usr/bin/python3 bench/net.py [--cases clean,loss1,...] [--paths ws,udp] [--seconds 20]
                                       [--bitrate 20] [--cc bbr,reno] [--repair on,off] [--runs 3]
                                       [--viewer-args "..."] [--agent-args "..."] [--keep] [--verbose]

Run from the project root as root after building (build/quelvor-remote-core, build/quelvor-view,
build/qrc-linkem). --cc sets the agent side's TCP congestion control (a comma list runs the
WebSocket once per algorithm; default: the namespace's own, printed; a namespace may only
take the kernel's allowed ones, such as bbr and reno here). --repair says whether the UDP
viewer asks for loss repair (resends and receiver reports; its default) or keeps to parity
alone (off, printed as path "udp0"); a comma list runs UDP once per choice. --verbose adds the viewer's frames
per second, the emulator's counters and the encoder's command line. A run takes --seconds plus
about 10 s; the default set about 5 minutes. The encoder competes for the CPU with everything
else on the machine: the load average is printed, and figures from a busy machine show freezes
that are not the link's.
"""
import argparse
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from desktop import Xvfb, start_listening_agent  # noqa: E402
from linkem import EmulatedLink  # noqa: E402
from moving_picture import MovingPicture  # noqa: E402
from e2e import child_cmdline  # noqa: E402

TOKEN = "bench-token-1"
W, H, STRIP = 1920, 1080, 120
LEVELS = (0, 85, 170, 255)  # per channel: 64 colours

CASES = {
    "clean": [],
    "loss1": ["delay=10ms", "loss=1%"],
    "loss5": ["delay=25ms", "loss=5%"],
    "rate8": ["delay=15ms", "rate=8mbit", "queue=100kb"],
    "outage": ["delay=5ms", "at 8s outage=2s"],
}
OUTAGE = 2_000_000  # us


def micros():
    return time.time_ns() // 1000


def colour(k):
    k %= len(LEVELS) ** 3
    return LEVELS[k // 16], LEVELS[k // 4 % 4], LEVELS[k % 4]


class Flipper:
    """Paints the root window (the strip the test picture leaves bare) colour k = 0, 1, 2, ...
    every 0.25 to 0.35 s, keeping when each was painted (after xsetroot's XCloseDisplay)."""

    def __init__(self, display):
        self.env = dict(os.environ, DISPLAY=display)
        self.flips = []  # (micros, rgb)
        self.stop = threading.Event()
        self.k = 0
        self.flip()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def flip(self):
        rgb = colour(self.k)
        subprocess.run(["xsetroot", "-solid", "#%02x%02x%02x" % rgb], env=self.env, check=True)
        self.flips.append((micros(), rgb))
        self.k += 1

    def run(self):
        while not self.stop.wait(random.uniform(0.25, 0.35)):
            self.flip()

    def close(self):
        self.stop.set()
        self.thread.join()


# --- H.264: which received pictures can be decoded --------------------------------------------

class Bits:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def u(self, n):
        v = 0
        for _ in range(n):
            byte = self.data[self.pos >> 3] if (self.pos >> 3) < len(self.data) else 0
            v = (v << 1) | ((byte >> (7 - (self.pos & 7))) & 1)
            self.pos += 1
        return v

    def ue(self):
        zeros = 0
        while self.u(1) == 0 and zeros < 32:
            zeros += 1
        return (1 << zeros) - 1 + self.u(zeros)


def rbsp(nal):
    return re.sub(b"\x00\x00\x03", b"\x00\x00", nal[:64])  # the fields read are near the start


def nals(unit):
    starts = [m.end() for m in re.finditer(b"\x00\x00\x01", unit)]
    for i, s in enumerate(starts):
        end = starts[i + 1] - 3 if i + 1 < len(starts) else len(unit)
        yield unit[s:end].rstrip(b"\x00")


def log2_max_frame_num(sps):
    b = Bits(rbsp(sps)[1:])
    profile = b.u(8)
    b.u(16)
    b.ue()
    if profile in (100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135):
        if b.ue() == 3:
            b.u(1)
        b.ue()
        b.ue()
        b.u(1)
        if b.u(1):
            return None  # scaling matrices: not written by the agent's encoders
    return b.ue() + 4


def decodable(units):
    """Per unit: True when it can be decoded (its reference chain since a key picture is whole)."""
    out, ok, prev, bits = [], False, None, None
    for unit in units:
        first = None
        for nal in nals(unit):
            if not nal:
                continue
            kind = nal[0] & 0x1F
            if kind == 7:
                bits = log2_max_frame_num(nal)
            elif kind in (1, 5) and first is None:
                first = (kind, nal[0] >> 5 & 3, nal)
        if first is None or bits is None:
            out.append(False)
            continue
        kind, ref_idc, nal = first
        b = Bits(rbsp(nal)[1:])
        b.ue()
        b.ue()
        b.ue()
        frame_num = b.u(bits)
        if kind == 5:
            ok = True
        elif not ok or frame_num not in (prev, (prev + 1) % (1 << bits)):
            ok = False
        if ref_idc:
            prev = frame_num
        out.append(ok)
    return out


def chained(rows, units, good, made):
    """`good` further held to the encoder's own order (the agent's trace): a picture decodes only
    when every picture the encoder made since the key picture before it arrived. The frame_num
    rule alone misses a gap of a whole number of key intervals (a 2 s outage at 60 fps with a
    key picture every 60 pictures leaves frame_num looking unbroken)."""
    where = {}
    for i, r in enumerate(made):
        where.setdefault((r[0], r[1]), []).append(i)
    out, ok, last = [], False, None
    for r, unit, g in zip(rows, units, good):
        at = [i for i in where.get((r[0], r[1]), []) if last is None or i > last]
        if not at:  # not in the trace: the frame_num rule alone decides
            out.append(g)
            ok, last = g, None
            continue
        p = at[0]
        if any(nal and nal[0] & 0x1F == 5 for nal in nals(unit)):
            ok = True
        elif last is None or p != last + 1:
            ok = False
        last = p
        out.append(ok and g)
    return out


# --- One run ------------------------------------------------------------------------------------

def read_trace(path):
    rows = []
    if os.path.exists(path):
        for line in open(path):
            parts = line.split()
            if len(parts) >= 3:
                rows.append((parts[0], int(parts[1]), *map(int, parts[2:])))
    return rows


def strip_colours(path):
    """Per picture of an Annex B file: the strip's (r, g, b) as level indexes, or None."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-f", "h264", "-i", path, "-vf",
                          f"crop={W}:{STRIP - 20}:0:{H - STRIP + 10},scale=1:1,format=rgb24",
                          "-fps_mode", "passthrough", "-f", "rawvideo", "pipe:1"],
                         capture_output=True, timeout=300).stdout
    out = []
    for i in range(0, len(raw) - 2, 3):
        rgb = []
        for v in raw[i:i + 3]:
            near = min(LEVELS, key=lambda lv: abs(lv - v))
            rgb.append(near if abs(near - v) < 28 else None)
        out.append(tuple(rgb) if None not in rgb else None)
    return out


def pct(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))]


def run_one(args, display, case, path, cc, work, repair="on", run=0):
    label = "udp0" if path == "udp" and repair == "off" else path
    name = f"{case}-{label}" + (f"-{cc}" if cc else "") + (f"-{run}" if run else "")
    agent_trace = os.path.join(work, f"{name}.agent")
    view_trace, video = os.path.join(work, f"{name}.trace"), os.path.join(work, f"{name}.h264")
    link = EmulatedLink(*CASES[case])
    agent = None
    try:
        if cc:
            link.run_in(link.a_ns, ["sysctl", "-qw", f"net.ipv4.tcp_congestion_control={cc}"], check=True)
        used_cc = link.run_in(link.a_ns, ["sysctl", "-n", "net.ipv4.tcp_congestion_control"],
                              capture_output=True, text=True).stdout.strip()
        env = dict(os.environ, DISPLAY=display, QUELVOR_REMOTE_TOKEN=TOKEN, QUELVOR_VIDEO_TRACE=agent_trace)
        env.pop("WAYLAND_DISPLAY", None)
        log = open(os.path.join(work, f"{name}.log"), "w") if args.keep else None
        agent, port = start_listening_agent(os.path.join(ROOT, "build", "quelvor-remote-core"), env,
                                            *args.agent_args.split(), host=link.a_addr,
                                            netns=link.a_ns, log=log)
        viewer = [os.path.join(ROOT, "build", "quelvor-view"), "--host", link.a_addr, "--port", str(port),
                  "--codec", "h264", "--fps", "60", "--bitrate", str(args.bitrate), "--stats",
                  "--trace", view_trace, "--out", video, "--duration", str(args.seconds)]
        if path == "udp":
            viewer.append("--udp")
            viewer.append("--repair=" + ("true" if repair == "on" else "false"))
        viewer += args.viewer_args.split()
        began = micros()
        v = link.popen_in(link.b_ns, viewer, env=dict(os.environ, QUELVOR_VIEW_TOKEN=TOKEN),
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        outage_at = None
        if args.verbose and path == "ws":
            show = threading.Timer(4, lambda: print("        encoder:", " ".join(
                child_cmdline(agent.pid, "ffmpeg") or ["not found"]), flush=True))
            show.daemon = True
            show.start()
        try:
            if case == "outage":
                outage_at, _ = link.applied(timeout=args.seconds + 30)
            err = v.communicate(timeout=args.seconds + 60)[1]
        finally:
            if v.poll() is None:
                v.kill()
                v.wait()
        ended = micros()
        counters = link.stats()
    finally:
        if agent:
            agent.terminate()
            try:
                agent.wait(20)
            except subprocess.TimeoutExpired:
                agent.kill()
                agent.wait()
        link.close()

    # The pictures the encoder made while the viewer ran, less the last second (still on its
    # way on a clean link), and which of them arrived, matched by key and size.
    # The viewer reads for --seconds from its handshake, then takes a moment to exit.
    window_end = min(ended, began + args.seconds * 1_000_000) - 1_000_000
    all_made = read_trace(agent_trace)
    made = [r for r in all_made if began <= r[3] <= window_end]
    made_by_key = {(r[0], r[1]): r[2] for r in all_made}
    rows = read_trace(view_trace)
    data = open(video, "rb").read() if os.path.exists(video) else b""
    units, at = [], 0
    for _key, size, _arrived in rows:
        units.append(data[at:at + size])
        at += size
    good = chained(rows, units, decodable(units), all_made)
    arrivals = [r[2] for r, g in zip(rows, good) if g]
    good_rows = [r for r, g in zip(rows, good) if g]

    # Glass to glass on the decodable pictures alone (each then decodes cleanly).
    clean = os.path.join(work, f"{name}.clean.h264")
    with open(clean, "wb") as f:
        for unit, g in zip(units, good):
            if g:
                f.write(unit)
    colours = strip_colours(clean) if arrivals else []
    note = ""
    if len(colours) != len(arrivals):
        note = f" ({len(colours)} pictures decoded of {len(arrivals)})"
        n = min(len(colours), len(arrivals))
        colours, arrivals_c = colours[:n], arrivals[:n]
    else:
        arrivals_c = arrivals
    # Changes from the first picture on (the time to the first picture is not the link's).
    first = arrivals[0] if arrivals else ended
    flips = [(t, rgb) for t, rgb in FLIPS.flips if first <= t <= window_end]
    # Each picture shows the latest change of its colour made before it arrived (a colour comes
    # back every 64 changes, about 19 s). Pictures only move forward: one that seems to show a
    # change older than one already shown is a misread strip (a picture grabbed mid-repaint) and
    # is left out; else it would match an unseen change of its colour from seconds before.
    by_colour = {}
    for i, (t, rgb) in enumerate(FLIPS.flips):
        by_colour.setdefault(rgb, []).append((t, i))
    newest, first_shown = -1, {}
    for arrived, c in zip(arrivals_c, colours):
        shows = [i for t, i in by_colour.get(c, []) if t < arrived]
        if not shows or shows[-1] < newest:
            continue
        newest = shows[-1]
        first_shown.setdefault(newest, arrived)
    delays = [first_shown[i] - t for i, (t, _) in enumerate(FLIPS.flips)
              if first <= t <= window_end and i in first_shown]
    seen = len(delays)

    made_keys = {(r[0], r[1]) for r in made}
    got = sum(1 for r in rows if (r[0], r[1]) in made_keys)
    got_good = sum(1 for r, g in zip(rows, good) if g and (r[0], r[1]) in made_keys)
    freeze = 0
    if arrivals:
        marks = [a for a in arrivals if a <= window_end] + [window_end]
        freeze = max((b - a for a, b in zip(marks, marks[1:])), default=0)
    stats_frames = [int(m) for m in re.findall(r"stats: frames=(\d+)", err)]
    udp = re.search(r"udp: frames=(\d+) repaired=(\d+) lost=(\d+)(?: resent=(\d+) idr=(\d+))?", err)
    made_n = max(1, len(made))
    fig = {"decodable": 100 * got_good / made_n, "freeze": freeze / 1000}
    if delays:
        fig["p50"], fig["p99"] = statistics.median(delays) / 1000, pct(delays, 0.99) / 1000
    line = (f"{case:7} {label:4} {used_cc:5} made {len(made):5}  received {100 * got / made_n:5.1f} %"
            f"  decodable {100 * got_good / made_n:5.1f} %  longest freeze {freeze / 1000:7.0f} ms")
    if delays:
        line += (f"  glass to glass p50 {statistics.median(delays) / 1000:6.0f} ms"
                 f" p99 {pct(delays, 0.99) / 1000:6.0f} ms (changes seen {seen}/{len(flips)})")
    else:
        line += f"  glass to glass: no change seen of {len(flips)}"
    print(line + note, flush=True)
    if udp:
        extra = (f", fragments resent {udp.group(4)}, key pictures asked {udp.group(5)}"
                 if udp.group(4) is not None else "")
        print(f"        udp: whole frames {udp.group(1)}, repaired by parity {udp.group(2)}, "
              f"lost {udp.group(3)}{extra}", flush=True)
    resumes = re.findall(r"^resumed: .*? after (\d+) ms", err, re.M)
    if resumes:
        print(f"        resumed on a new connection {len(resumes)} times (silent for {', '.join(resumes)} ms)",
              flush=True)
    if args.verbose:
        print(f"        viewer frames/s: {stats_frames}", flush=True)
        print(f"        link: {counters}", flush=True)
    if outage_at:
        back = outage_at + OUTAGE
        after = [(a, c, i) for i, (a, c) in enumerate(zip(arrivals_c, colours)) if a > back]
        if after:
            a, c, i = after[0]
            shown = [t for t, rgb in FLIPS.flips if rgb == c and t <= a]
            # It was grabbed between the change it shows and the next one: at most the first
            # old, and outdated since the second (none: it was still current when it came).
            age = "age unknown"
            if shown:
                later = [t for t, _ in FLIPS.flips if shown[-1] < t <= a]
                stale = (a - later[0]) / 1000 if later else 0
                age = (f"shows a change made {(a - shown[-1]) / 1000:.0f} ms before, outdated by "
                       f"{stale:.0f} ms")
            # Its exact age by the encoder's clock (the same machine's): from the moment the
            # encoder gave it out (the grab is a few milliseconds before) to its arrival.
            r = good_rows[i]
            made_at = made_by_key.get((r[0], r[1]))
            if made_at is not None:
                age += f"; made {(a - made_at) / 1000:.0f} ms before it arrived"
                fig["made_age"] = (a - made_at) / 1000
            print(f"        outage: first decodable picture after it arrived {(a - back) / 1000:.0f} ms "
                  f"after the link came back; {age}", flush=True)
            fig["back"] = (a - back) / 1000
            if shown:
                fig["age"] = (a - shown[-1]) / 1000
                fig["stale"] = stale
        else:
            print("        outage: no decodable picture after it", flush=True)
    return fig


def summary(results):
    """One line per case and path over its runs: the range of each figure."""
    print("summary (min-max over runs):", flush=True)
    for key, figs in results.items():
        parts = []
        for name, label, unit in (("decodable", "decodable", " %"), ("freeze", "longest freeze", " ms"),
                                  ("p50", "glass to glass p50", " ms"), ("p99", "p99", " ms"),
                                  ("back", "after the outage, first picture at", " ms"),
                                  ("age", "showing at most", " ms old"),
                                  ("stale", "outdated by", " ms"),
                                  ("made_age", "made before it arrived", " ms")):
            vals = [f[name] for f in figs if f and name in f]
            if vals:
                parts.append(f"{label} {min(vals):.0f}-{max(vals):.0f}{unit}")
        print(f"  {key}: {len(figs)} runs; " + (", ".join(parts) or "no figures"), flush=True)


FLIPS = None


def main():
    global FLIPS
    ap = argparse.ArgumentParser()
    ap.add_argument("--cases", default=",".join(CASES))
    ap.add_argument("--paths", default="ws,udp")
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--bitrate", type=int, default=20)
    ap.add_argument("--cc", default="", help="TCP congestion control(s) on the agent's side, comma list")
    ap.add_argument("--repair", default="on", help="UDP viewer asks for loss repair: on, off, or a comma list")
    ap.add_argument("--runs", type=int, default=1, help="runs of each case and path")
    ap.add_argument("--viewer-args", default="", help="extra arguments for the viewer (its opt-ins)")
    ap.add_argument("--agent-args", default="", help="extra arguments for the agent (-live-encoder, say)")
    ap.add_argument("--keep", action="store_true", help="keep the traces and streams")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("bench/net.py needs root (network namespaces)")
    work = tempfile.mkdtemp(prefix="qrc-net-")
    x = Xvfb(W, H, painter=False)
    mover = MovingPicture(x.display, f"{W}x{H - STRIP}", 60)
    FLIPS = Flipper(x.display)
    print("load average: %.1f %.1f %.1f" % os.getloadavg(), flush=True)
    results = {}
    try:
        for run in range(args.runs):
            for case in args.cases.split(","):
                for path in args.paths.split(","):
                    for cc in (args.cc.split(",") if path == "ws" and args.cc else [""]):
                        for repair in (args.repair.split(",") if path == "udp" else ["on"]):
                            key = f"{case} {'udp0' if path == 'udp' and repair == 'off' else path}"
                            key += f" {cc}" if cc else ""
                            results.setdefault(key, []).append(
                                run_one(args, x.display, case, path, cc, work, repair, run))
        if args.runs > 1:
            summary(results)
        print("load average: %.1f %.1f %.1f" % os.getloadavg(), flush=True)
    finally:
        FLIPS.close()
        mover.close()
        x.close()
        if args.keep:
            print(f"(traces and streams kept in {work})")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
