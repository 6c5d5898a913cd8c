"""The link emulator against itself: what a probe measures across it is what was set (one-way
delay per direction, random loss, rate with its bounded queue, an outage, a change while running),
within a few percent."""
import json
import os
import statistics
import subprocess
import sys

import pytest

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")
sys.path.insert(0, SUPPORT)
import linkem  # noqa: E402
from link_fixtures import make_link  # noqa: E402,F401

PROBE = ["/usr/bin/python3", os.path.join(SUPPORT, "linkprobe.py")]


@pytest.fixture(autouse=True)
def end_receivers(make_link):
    """The receivers started on a test's links end with it, before its links."""
    yield
    for r in Receiver.started:
        r.end()
    Receiver.started.clear()


class Receiver:
    """linkprobe's receiver on side b; `rows` waits for its end."""
    started = []

    def __init__(self, link, max_seconds):
        self.p = link.popen_in(link.b_ns, PROBE + ["recv", str(max_seconds)], stdout=subprocess.PIPE, text=True)
        Receiver.started.append(self)
        ready = self.p.stdout.readline().split()
        assert ready[:1] == ["ready"], "the receiver did not start"
        self.port = int(ready[1])

    def rows(self):
        try:
            out, _ = self.p.communicate(timeout=30)
        finally:
            self.end()
        return json.loads(out)

    def end(self):
        if self.p.poll() is None:
            self.p.kill()
        self.p.wait()


def send(link, to, pps, size, seconds):
    """Sends from side a to receiver `to` on side b; returns when each datagram was sent (unix
    microseconds)."""
    out = link.run_in(link.a_ns, PROBE + ["send", link.b_addr, str(to.port), str(pps), str(size), str(seconds)],
                      capture_output=True, text=True, timeout=seconds + 20, check=True).stdout
    return json.loads(out)


def near(measured, wanted, share=0.03, slack=0.0):
    return abs(measured - wanted) <= share * wanted + slack


def test_bad_steps_are_refused(tmp_path):
    if not os.access(linkem.LINKEM, os.X_OK):
        pytest.skip("link emulator not built")
    script = tmp_path / "steps"
    script.write_text("# a schedule\ndelay=5ms\nat 2s rate=1mbps\n")
    for args in (["rate=8"], ["loss=2"], ["delay=5"], ["at 1 loss=0.1"], ["speed=1mbit"], ["queue=0p"],
                 ["--script", str(script)], ["--script", str(tmp_path / "none")]):
        r = subprocess.run([linkem.LINKEM, "--a-netns", "x", "--b-netns", "y", *args],
                           capture_output=True, text=True, timeout=10)
        assert r.returncode == 2, (args, r.stderr)


def test_delay_per_direction(make_link):
    link = make_link("ab.delay=10ms", "ba.delay=20ms")
    echo = link.popen_in(link.b_ns, PROBE + ["echo", "10"], stdout=subprocess.PIPE, text=True)
    try:
        ready = echo.stdout.readline().split()
        assert ready[:1] == ["ready"]
        out = link.run_in(link.a_ns, PROBE + ["ping", link.b_addr, ready[1], "60", "10"],
                          capture_output=True, text=True, timeout=30, check=True).stdout
    finally:
        echo.kill()
        echo.wait()
    rows = json.loads(out)
    assert len(rows) == 60
    there = statistics.median((echoed - sent) / 1000 for sent, echoed, _ in rows)
    back = statistics.median((came - echoed) / 1000 for _, echoed, came in rows)
    rtt = statistics.median((came - sent) / 1000 for sent, _, came in rows)
    # The probes' own time (a Python process at each end, on a busy machine) is 0.1 to 0.5 ms.
    assert near(there, 10, slack=0.5), there
    assert near(back, 20, slack=0.5), back
    assert near(rtt, 30, slack=1.0), rtt
    # Packets may leave up to 0.4 ms early each way (so that on average they are on time).
    assert min((came - sent) / 1000 for sent, _, came in rows) >= 29.2


def test_random_loss_per_direction(make_link):
    link = make_link("ab.loss=5%", "delay=1ms")
    r = Receiver(link, 20)
    sent = len(send(link, r, 5000, 100, 2.0))
    rows = r.rows()
    lost = 1 - len(rows) / sent
    # 10000 datagrams: one standard deviation of the measured share is 0.22 points.
    assert abs(lost - 0.05) < 0.008, lost
    # Losses are spread, not bursts: no run of more than a few in a row.
    seqs = sorted(row[0] for row in rows)
    assert max(b - a for a, b in zip(seqs, seqs[1:])) <= 8
    counters = link.stats()
    assert counters["ab"]["lost"] >= len(rows) * 0.04
    assert counters["ba"]["lost"] == 0


def test_rate_and_its_queue_then_a_change(make_link):
    # 8 Mbit/s with a 30 000 byte queue, offered 12 Mbit/s of 1200 byte datagrams (1228 bytes
    # as IP packets); then, while running, 4 Mbit/s.
    link = make_link("rate=8mbit", "queue=30000b", "delay=10ms")
    size, ip_size = 1200, 1228
    r = Receiver(link, 30)
    sent = len(send(link, r, 12e6 / 8 / ip_size, size, 2.0))
    rows = r.rows()

    def rate_of(rows):
        first, last = rows[0][2], rows[-1][2]
        return (len(rows) - 1) * ip_size * 8 / ((last - first) / 1e6)

    assert near(rate_of(rows), 8e6), rate_of(rows)
    assert near(1 - len(rows) / sent, 1 / 3, share=0.1)
    # Once the queue is full, a datagram waits the delay, the queue drained at the rate (30 ms)
    # and its own time on the wire, less at most one datagram's time.
    start = rows[0][2]
    full = [arrived - sent_at for _, sent_at, arrived, _ in rows if arrived > start + 500_000]
    waited = statistics.median(full) / 1000
    assert near(waited, 10 + 30 + 1.228 - 0.6, slack=1.0), waited

    link.set("rate=4mbit")
    r = Receiver(link, 30)
    send(link, r, 6e6 / 8 / ip_size, size, 2.0)
    rows = r.rows()
    assert near(rate_of(rows), 4e6), rate_of(rows)

    # A queue counted in packets: at most 20 in it, the one on the wire included.
    link.set("rate=8mbit queue=20p")
    r = Receiver(link, 30)
    send(link, r, 12e6 / 8 / ip_size, size, 1.5)
    rows = r.rows()
    start = rows[0][2]
    waited = statistics.median(arrived - sent_at for _, sent_at, arrived, _ in rows
                               if arrived > start + 500_000) / 1000
    assert near(waited, 10 + 20 * 1.228 - 0.6, slack=1.0), waited


def test_outage_drops_everything_for_its_span(make_link):
    link = make_link("delay=5ms", "at 1500ms outage=1s")
    r = Receiver(link, 30)
    sent = send(link, r, 1000, 200, 3.5 - 0.5)  # the link started a moment before
    start, _ = link.applied()
    end = start + 1_000_000
    rows = r.rows()
    arrivals = [arrived for _, _, arrived, _ in rows]
    # (The receiver notes an arrival when it runs: a few milliseconds late on a busy machine.)
    assert not [a for a in arrivals if start + 5000 < a < end], "a datagram crossed during the outage"
    gap = max(b - a for a, b in zip(arrivals, arrivals[1:])) / 1000
    assert near(gap, 1005, slack=5), gap
    # Lost are those that entered the link during the span, or that would have left it then
    # (5 ms before it); nothing else (3 ms for a datagram to go from the sender to the link).
    seen = {row[0] for row in rows}
    for seq, at in enumerate(sent):
        if start - 5000 + 3000 <= at < end - 3000:
            assert seq not in seen, seq
        elif at < start - 5000 - 3000 or at > end + 3000:
            assert seq in seen, seq
