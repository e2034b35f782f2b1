#!/usr/bin/env python3
"""Memory per session: two velcord nodes, N devices of the simulator shared
and attached at once, each moving bulk data and then staying attached.
Prints both nodes' resident memory when idle, per live session, and what
they keep once the sessions have ended.

  session_memory.py [--build DIR] [--sessions N] [--settle S]

Run bench/tunnel.sh once first: it builds the release programs this uses.
"""
import argparse
import json
import os
import sys
import tempfile
import time

from tunnel import Bench, read, wait_for


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build",
                    default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build",
                                         "release"))
    ap.add_argument("--sessions", type=int, default=8)
    ap.add_argument("--settle", type=float, default=3.0)
    ap.add_argument("--keep", action="store_true", help="keep the logs in the temporary folder")
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="velcord-memory-")
    b = Bench(args, tmp)
    busids = [f"1-{i + 1}" for i in range(args.sessions)]
    try:
        b.start_sim(busids)
        # One second of bulk, then a few round trips; the holder then keeps
        # the attachment open until it is detached.
        args.seconds, args.iterations = 1, 100
        b.start_velcord(share=busids)
        time.sleep(args.settle)
        idle = b.rss()
        for busid in busids:
            b.cli("bravo", "attach", "alpha", busid)
        paths = [b.path(f"usbip/port-{i + 1}.json") for i in range(len(busids))]

        def done():
            try:
                return [json.loads(read(p)) for p in paths]
            except ValueError:  # not yet (fully) written
                return None

        for r in wait_for("the workloads", done, timeout=120):
            for w in r:
                if "error" in w:
                    sys.exit(f"session_memory: workload: {w['error']}")
        time.sleep(args.settle)
        live = b.rss()
        for busid in busids:
            b.cli("bravo", "detach", "alpha", busid)
        time.sleep(args.settle)
        after = b.rss()
    finally:
        b.finish()
    n = len(busids)
    for k in idle:
        print(f"{k}: idle {idle[k] / 1024:.1f} MiB, per live session "
              f"{(live[k] - idle[k]) / n:.0f} KiB, {args.settle:g} s after {n} sessions "
              f"{after[k] - idle[k]:+d} KiB")


if __name__ == "__main__":
    main()
