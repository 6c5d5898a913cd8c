#!/usr/bin/python3
"""Stands for gst-launch-1.0 and ffmpeg in the ladder tests. Appends its argv (as JSON) and the
descriptors it holds to $FAKE_LOG, then behaves as $FAKE_PLAN says for the encoder it was given:
{"<name>": {"rc": n, "out": "text for stdout", "hang": true}}. The name is the encoder element
(gst-launch) or the -c:v value (ffmpeg); a raw source (no encoder) writes one line and waits
until it is terminated."""
import json
import os
import signal
import sys
import time

argv = sys.argv[1:]
name = None
if "-c:v" in argv:
    name = argv[argv.index("-c:v") + 1]
else:
    for w in argv:
        if w.endswith("enc") and not w.startswith("video/"):
            name = w
plan = json.loads(os.environ.get("FAKE_PLAN", "{}")).get(name or "source", {})


def is_open(fd):
    try:
        os.fstat(fd)
        return True
    except OSError:
        return False


# The listing's own descriptor is gone once the listing is done.
fds = sorted(fd for fd in map(int, os.listdir("/proc/self/fd")) if is_open(fd))
with open(os.environ["FAKE_LOG"], "a") as log:
    log.write(json.dumps({"tool": os.path.basename(sys.argv[0]), "argv": argv, "fds": fds,
                          "pid": os.getpid()}) + "\n")


def on_term(signum, frame):
    with open(os.environ["FAKE_LOG"], "a") as log:
        log.write(json.dumps({"terminated": os.getpid()}) + "\n")
    os._exit(143)


signal.signal(signal.SIGTERM, on_term)
if name is None:  # a raw source: one line of "frames", then stays until terminated
    try:
        sys.stdout.write("RAW\n")
        sys.stdout.flush()
    except BrokenPipeError:
        os._exit(1)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        time.sleep(0.05)
    sys.exit(0)
if "-c:v" in argv:  # ffmpeg reads what the source wrote into their pipe
    with open(os.environ["FAKE_LOG"], "a") as log:
        log.write(json.dumps({"read": sys.stdin.readline().strip()}) + "\n")
if plan.get("out"):
    sys.stdout.write(plan["out"])
    sys.stdout.flush()
if plan.get("hang"):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        time.sleep(0.05)
sys.exit(plan.get("rc", 0))
