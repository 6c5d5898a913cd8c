#!/usr/bin/python3
"""Holds an emulated link for a test written in another language (the browser tests).

    linkem_hold.py [--cc reno] STEP...

Prints one JSON line {"a_ns", "b_ns", "a_addr", "b_addr"} once the link is up (or
{"unavailable": why}), then keeps the link until its standard input ends, and removes it. Each
line of its input is a step applied at once, answered by {"applied": unix_us, "n": line number}.
--cc sets side a's TCP congestion control (the agent's side).
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from linkem import EmulatedLink, Unavailable  # noqa: E402


def main():
    args = sys.argv[1:]
    cc = ""
    if args[:1] == ["--cc"]:
        cc, args = args[1], args[2:]
    try:
        link = EmulatedLink(*args)
    except Unavailable as e:
        print(json.dumps({"unavailable": str(e)}), flush=True)
        return 0
    try:
        if cc:
            link.run_in(link.a_ns, ["sysctl", "-q", f"net.ipv4.tcp_congestion_control={cc}"],
                        check=True, capture_output=True, timeout=10)
        print(json.dumps({"a_ns": link.a_ns, "b_ns": link.b_ns, "a_addr": link.a_addr,
                          "b_addr": link.b_addr}), flush=True)
        # Each line is a step applied now; its time is told back.
        for n, line in enumerate(sys.stdin, 1):
            if line.strip():
                print(json.dumps({"applied": link.set(line.strip()), "n": n}), flush=True)
    finally:
        link.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
