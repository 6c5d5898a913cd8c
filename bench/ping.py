#!/usr/bin/python3
"""Throughput of the open ping route with xrandr on the agent's PATH and without it.

Anyone who reaches the port may ping, and every ping lists the monitors and reads the virtual
display status, both of which run xrandr on an X11 desktop. The agent runs on a private Xvfb,
once with the system's PATH and once with a PATH that holds the same programs but xrandr;
wrk drives each from loopback (installed through scripts/deps.sh when it is missing and we are
root; else a plain Python load generator stands in, which saturates far below wrk). Prints the
requests per second and median latency of both runs, how many xrandr processes each run
started, and the ratio of the two throughputs.

    /usr/bin/python3 bench/ping.py [--seconds 5] [--threads 2] [--connections 16]

Run from the project root after building (build/quelvor-remote-core).
"""
import argparse
import http.client
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "integration"))
from desktop import Xvfb, start_listening_agent  # noqa: E402

AGENT = os.environ.get("QRC_AGENT", "build/quelvor-remote-core")
PATH_ = "/api/remote/ping"


def ensure_wrk():
    if shutil.which("wrk"):
        return True
    if os.geteuid() == 0:
        deps = os.path.join(os.path.dirname(__file__), "..", "scripts", "deps.sh")
        subprocess.run(["bash", deps, "wrk"], stdout=subprocess.DEVNULL, check=False)
    return shutil.which("wrk") is not None


def path_without(tool, workdir):
    """A directory of links to every program on PATH but `tool`, first one of a name winning."""
    d = os.path.join(workdir, f"path-without-{tool}")
    os.makedirs(d)
    for src in os.environ.get("PATH", "/usr/bin:/bin").split(":"):
        if not os.path.isdir(src):
            continue
        for name in os.listdir(src):
            dst = os.path.join(d, name)
            if name == tool or os.path.lexists(dst):
                continue
            full = os.path.join(src, name)
            if os.path.isfile(full) and os.access(full, os.X_OK):
                os.symlink(full, dst)
    return d


def counting_xrandr(workdir):
    """A directory holding an xrandr that counts its runs, then runs the real one."""
    real = shutil.which("xrandr")
    if not real:
        sys.exit("xrandr is not installed (x11-xserver-utils)")
    d = os.path.join(workdir, "count")
    os.makedirs(d)
    log = os.path.join(workdir, "xrandr.runs")
    with open(os.path.join(d, "xrandr"), "w") as f:
        f.write(f"#!/bin/sh\necho >> '{log}'\nexec '{real}' \"$@\"\n")
    os.chmod(os.path.join(d, "xrandr"), 0o755)
    return d, log


def start_agent(env):
    try:
        return start_listening_agent(AGENT, env)
    except RuntimeError as e:
        sys.exit(str(e))


def run_wrk(port, seconds, threads, connections):
    out = subprocess.run(["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency",
                          f"http://127.0.0.1:{port}{PATH_}"], capture_output=True, text=True,
                         timeout=seconds + 60).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"^\s+50%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    scale = {"us": 1e-3, "ms": 1.0, "s": 1e3}
    median = float(m.group(1)) * scale[m.group(2)] if m else float("nan")
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rps, median, int(errors.group(1)) if errors else 0


def run_python(port, seconds, threads, connections):
    """Keep-alive connections, one thread each; the figures wrk would give, only lower."""
    stop = time.monotonic() + seconds
    lat, bad, lock = [], [0], threading.Lock()

    def worker():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        mine = []
        while time.monotonic() < stop:
            t = time.monotonic()
            conn.request("GET", PATH_)
            r = conn.getresponse()
            r.read()
            mine.append(time.monotonic() - t)
            if r.status != 200:
                with lock:
                    bad[0] += 1
        conn.close()
        with lock:
            lat.extend(mine)

    ts = [threading.Thread(target=worker) for _ in range(connections)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return len(lat) / seconds, 1000 * statistics.median(lat) if lat else float("nan"), bad[0]


def measure(name, env, args, load, runs_log):
    agent, port = start_agent(env)
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        conn.request("GET", PATH_)
        assert conn.getresponse().status == 200
        conn.close()
        before = sum(1 for _ in open(runs_log)) if os.path.exists(runs_log) else 0
        rps, median, bad = load(port, args.seconds, args.threads, args.connections)
        after = sum(1 for _ in open(runs_log)) if os.path.exists(runs_log) else 0
    finally:
        agent.terminate()
        agent.wait(20)
    print(f"{name:>16}: {rps:10.0f} requests/s, median {median:7.2f} ms, "
          f"{after - before} xrandr runs, {bad} failed answers")
    return rps


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--connections", type=int, default=16)
    args = ap.parse_args()
    load = run_wrk if ensure_wrk() else run_python
    work = tempfile.mkdtemp(prefix="qrc-ping-")
    x = Xvfb(640, 480, painter=False)
    try:
        counted, runs_log = counting_xrandr(work)
        base = {k: v for k, v in os.environ.items() if not k.startswith("QUELVOR_")}
        for k in ("WAYLAND_DISPLAY", "SWAYSOCK", "HYPRLAND_INSTANCE_SIGNATURE", "XDG_SESSION_TYPE"):
            base.pop(k, None)
        home = os.path.join(work, "home")
        os.makedirs(home)
        base.update(DISPLAY=x.display, HOME=home)
        print(f"GET {PATH_}, {args.seconds} s, {args.threads} threads, {args.connections} connections, "
              f"{'wrk' if load is run_wrk else 'Python load generator'}")
        with_x = measure("with xrandr", dict(base, PATH=f"{counted}:{base.get('PATH', '/usr/bin:/bin')}"),
                         args, load, runs_log)
        without = measure("without xrandr", dict(base, PATH=path_without("xrandr", work)), args, load, runs_log)
        print(f"ratio without/with: {without / with_x:.2f} (within 2x: {'yes' if without <= 2 * with_x else 'no'})")
    finally:
        x.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
