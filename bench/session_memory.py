#!/usr/bin/env python3
"""Memory per session: two velcord nodes, N devices of the simulator shared
and attached at once, each moving bulk data and then staying attached.
Prints both nodes' memory when idle, per live session, and what they keep
once the sessions have ended: resident (RSS) and proportional (Pss, each
shared page counted at its share), since the resident figure counts whole
the libcrypto pages that every OpenSSL program on the machine shares.

  session_memory.py [--build DIR] [--sessions N] [--settle S]

Run bench/tunnel.sh once first: it builds the release programs this uses.
"""
import argparse
import json
import os
import re
import sys
import tempfile
import time

from tunnel import Bench, read, wait_for


def pss_kib(pid):
    m = re.search(r"^Pss:\s+(\d+) kB", read(f"/proc/{pid}/smaps_rollup"), re.M)
    return int(m.group(1))


def memory(b):
    """Each node's (RSS, Pss) in KiB."""
    rss = b.rss()
    return {name: (rss[name], pss_kib(n[3].pid)) for name, n in b.nodes.items()}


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
        idle = memory(b)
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
        live = memory(b)
        for busid in busids:
            b.cli("bravo", "detach", "alpha", busid)
        time.sleep(args.settle)
        after = memory(b)
    finally:
        b.finish()
    n = len(busids)
    for k in idle:
        for i, what in enumerate(("RSS", "Pss")):
            print(f"{k}: {what} idle {idle[k][i] / 1024:.1f} MiB, per live session "
                  f"{(live[k][i] - idle[k][i]) / n:.0f} KiB, {args.settle:g} s after {n} sessions "
                  f"{after[k][i] - idle[k][i]:+d} KiB")


if __name__ == "__main__":
    main()
