#!/usr/bin/env python3
"""The tunnel benchmark: the USB/IP simulator's workloads three ways in one run.

  direct   the simulator's driver role against its host role over loopback
  velcord  through two velcord daemons with a real attachment: the sharing
           node exports from the simulator through the usbipd-win backend
           (the fake usbipd.exe), the attaching node attaches through the
           fake usbip.exe, whose holder runs the workloads
  stunnel  through an stunnel TLS 1.3 pair with mutual certificates

Workloads: bulk with 8 x 64 KiB in flight, and 64-byte round trips one at a
time. Prints a table of medians over the rounds and, as its last line, the
ratios. Run it through bench/tunnel.sh, which installs and builds what it
needs.

  tunnel.py [--build DIR] [--rounds N] [--seconds S] [--iterations K]
"""
import argparse
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

BUSID_DIRECT = "1-1"  # direct and stunnel
BUSID_SHARED = "1-2"  # the one the velcord nodes share


def wait_for(what, cond, timeout=30.0):
    """Polls cond until it gives a true value, for at most timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() > deadline:
            sys.exit(f"tunnel: timed out waiting for {what}")
        time.sleep(0.02)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    m = re.search(r"VmRSS:\s+(\d+) kB", read(f"/proc/{pid}/status"))
    return int(m.group(1)) if m else 0


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Bench:
    def __init__(self, args, tmp):
        self.args = args
        self.tmp = tmp
        build = os.path.abspath(args.build)
        self.bin = os.path.join(build, "tools", "bin")
        self.velcord = os.path.join(build, "velcord")
        self.procs = []

    def path(self, name):
        return os.path.join(self.tmp, name)

    def start(self, argv, log, env=None):
        f = open(self.path(log), "w")
        p = subprocess.Popen(argv, stdout=f, stderr=subprocess.STDOUT, env=env)
        f.close()
        self.procs.append(p)
        return p

    def finish(self):
        """Stops every process and removes the temporary folder unless --keep."""
        self.stop_all()
        if self.args.keep:
            print(f"logs in {self.tmp}", file=sys.stderr)
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def stop_all(self):
        for p in reversed(self.procs):
            p.terminate()
        for p in self.procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    # The simulator's host role, with one device for the direct and stunnel
    # paths and one the velcord nodes share.
    def start_sim(self, busids=(BUSID_DIRECT, BUSID_SHARED)):
        devs = [a for busid in busids for a in ("--device", busid)]
        self.start([os.path.join(self.bin, "usbip-sim"), "host", "--listen", "127.0.0.1:0"] + devs,
                   "sim.log")
        m = wait_for("the simulator",
                     lambda: re.search(r"listening on (127\.0\.0\.1:\d+)", read(self.path("sim.log"))))
        self.sim_addr = m.group(1)
        state = subprocess.run([os.path.join(self.bin, "usbip-sim"), "usbipd-state"] + devs,
                               check=True, capture_output=True, text=True).stdout
        with open(self.path("usbipd-state.json"), "w") as f:
            f.write(state)

    def driver(self, addr, busid, workload):
        argv = [os.path.join(self.bin, "usbip-sim"), "driver", "--connect", addr, "--busid", busid]
        argv += workload
        # The host frees the device when it sees the last driver's end: a
        # quick retry covers the moment in between. The driver runs in a
        # session of its own, as the fake usbip.exe's holder does on the
        # velcord path: with the scheduler's autogroups, sharing the
        # relays' session costs the driver CPU on a busy machine.
        for _ in range(50):
            r = subprocess.run(argv, capture_output=True, text=True, start_new_session=True)
            if r.returncode == 0:
                return json.loads(r.stdout)
            time.sleep(0.1)
        sys.exit(f"tunnel: driver against {addr} failed: {r.stderr.strip()}")

    def run_driver(self, addr, busid):
        tp = self.driver(addr, busid, ["--throughput", str(self.args.seconds)])
        rt = self.driver(addr, busid, ["--roundtrip", "64", "--iterations", str(self.args.iterations)])
        return tp, rt

    # stunnel: client end on one port, server end on another in front of the
    # simulator, TLS 1.3 with each side checking the other's certificate.
    def start_stunnel(self):
        for side in ("server", "client"):
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj",
                            f"/CN=bench-{side}", "-keyout", self.path(f"{side}.key"), "-out",
                            self.path(f"{side}.pem")], check=True, capture_output=True)
        sport, cport = free_port(), free_port()
        common = ("foreground = yes\npid =\ndebug = 3\nsocket = l:TCP_NODELAY=1\n"
                  "socket = r:TCP_NODELAY=1\n")
        confs = {
            "server": f"[s]\naccept = 127.0.0.1:{sport}\nconnect = {self.sim_addr}\n"
                      "cert = {d}/server.pem\nkey = {d}/server.key\nCAfile = {d}/client.pem\n",
            "client": f"[c]\nclient = yes\naccept = 127.0.0.1:{cport}\n"
                      f"connect = 127.0.0.1:{sport}\n"
                      "cert = {d}/client.pem\nkey = {d}/client.key\nCAfile = {d}/server.pem\n",
        }
        stunnel = shutil.which("stunnel4") or shutil.which("stunnel")
        if not stunnel:
            sys.exit("tunnel: stunnel4 is not installed (bench/tunnel.sh installs it)")
        for side, conf in confs.items():
            text = common + conf.replace("{d}", self.tmp)
            text += "verifyPeer = yes\nsslVersionMin = TLSv1.3\n"
            with open(self.path(f"stunnel-{side}.conf"), "w") as f:
                f.write(text)
            self.start([stunnel, self.path(f"stunnel-{side}.conf")], f"stunnel-{side}.log")
        for port in (sport, cport):
            wait_for("stunnel", lambda: self.listening(port))
        self.stunnel_addr = f"127.0.0.1:{cport}"

    @staticmethod
    def listening(port):
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", port)) == 0

    # Two velcord daemons, paired, the second attaching the first's device.
    def start_velcord(self, share=(BUSID_SHARED,)):
        base = dict(os.environ)
        base.update({
            "VELCORD_BACKEND": "usbipd-win",
            "VELCORD_USBIPD_ADDR": self.sim_addr,
            "PATH": self.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
            "FAKE_USBIPD_STATE": self.path("usbipd-state.json"),
            "FAKE_USBIPD_LOG": self.path("usbipd.log"),
            # As the service unit runs the node.
            "GLIBC_TUNABLES": "glibc.pthread.stack_cache_size=0",
        })
        os.makedirs(self.path("usbip"))
        attach = dict(base)
        attach.update({
            "FAKE_USBIP_STATE_DIR": self.path("usbip"),
            "FAKE_USBIP_WORKLOAD":
                f"throughput:{self.args.seconds}:65536:8+roundtrip:64:{self.args.iterations}",
        })
        self.nodes = {}
        for name, env in (("alpha", base), ("bravo", attach)):
            d = self.path(name)
            p = self.start([self.velcord, "--dir", d, "daemon", "--listen", "127.0.0.1:0", "--name",
                            name, "--no-mdns"], f"{name}.log", env)
            m = wait_for(f"velcord {name}",
                         lambda: re.search(r"msg=listening.*addr=([0-9.]+:\d+)",
                                           read(self.path(f"{name}.log"))))
            self.nodes[name] = (d, m.group(1), env, p)
        for busid in share:
            self.cli("alpha", "share", busid)
        code = re.search(r"Pairing code: (\S+)\n", self.cli("alpha", "pair-code")).group(1)
        self.cli("bravo", "pair", self.nodes["alpha"][1], code)

    def rss(self):
        return {name: rss_kib(n[3].pid) for name, n in self.nodes.items()}

    def cli(self, node, *args):
        d, _, env, _ = self.nodes[node]
        r = subprocess.run([self.velcord, "--dir", d] + list(args), capture_output=True, text=True,
                           env=env)
        if r.returncode != 0:
            sys.exit(f"tunnel: velcord {' '.join(args)}: {r.stderr.strip()}")
        return r.stdout

    def run_velcord(self):
        result = self.path("usbip/port-1.json")

        def done():
            try:
                return json.loads(read(result))
            except ValueError:
                return None

        self.cli("bravo", "attach", "alpha", BUSID_SHARED)
        out = wait_for("the attachment's workloads", done, timeout=120 + 2 * self.args.seconds)
        os.remove(result)
        self.cli("bravo", "detach", "alpha", BUSID_SHARED)
        for r in out:
            if "error" in r:
                sys.exit(f"tunnel: workload through velcord: {r['error']}")
        return out[0], out[1]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=3)
    ap.add_argument("--iterations", type=int, default=5000)
    ap.add_argument("--settle", type=float, default=3.0,
                    help="seconds to wait after the last session before measuring memory")
    ap.add_argument("--keep", action="store_true", help="keep the logs in the temporary folder")
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="velcord-tunnel-")
    b = Bench(args, tmp)
    rows = {"direct": [], "velcord": [], "stunnel": []}
    try:
        b.start_sim()
        b.start_stunnel()
        b.start_velcord()
        idle = b.rss()
        for i in range(args.rounds):
            rows["direct"].append(b.run_driver(b.sim_addr, BUSID_DIRECT))
            rows["velcord"].append(b.run_velcord())
            rows["stunnel"].append(b.run_driver(b.stunnel_addr, BUSID_DIRECT))
            print(f"round {i + 1}: " + ", ".join(
                f"{k} {v[-1][0]['mb_per_s']:.0f} MB/s {v[-1][1]['rtt_us']['p50']:.0f} us"
                for k, v in rows.items()), file=sys.stderr)
        # What the nodes keep once their sessions have ended.
        time.sleep(args.settle)
        after = b.rss()
    finally:
        b.finish()

    med = statistics.median
    print(f"{'path':<10}{'MB/s':>10}{'p50 us':>10}{'p99 us':>10}   (medians of {args.rounds} rounds)")
    for k, v in rows.items():
        print(f"{k:<10}{med(tp['mb_per_s'] for tp, _ in v):>10.0f}"
              f"{med(rt['rtt_us']['p50'] for _, rt in v):>10.1f}"
              f"{med(rt['rtt_us']['p99'] for _, rt in v):>10.1f}")
    tput, added, gbit, headroom = [], [], [], []
    for (dt, dr), (vt, vr), (st, sr) in zip(rows["direct"], rows["velcord"], rows["stunnel"]):
        tput.append(vt["mb_per_s"] / st["mb_per_s"])
        base = dr["rtt_us"]["p50"]
        added.append((vr["rtt_us"]["p50"] - base) / max(sr["rtt_us"]["p50"] - base, 1e-9))
        gbit.append(vt["mb_per_s"] * 8 / 1000)
        headroom.append(dt["mb_per_s"] / vt["mb_per_s"])
    print("velcord RSS: idle " + ", ".join(f"{k} {v / 1024:.1f} MiB" for k, v in idle.items()) +
          f"; {args.settle:g} s after {args.rounds} sessions " +
          ", ".join(f"{k} {after[k] - idle[k]:+d} KiB" for k in idle))
    if med(headroom) < 3:
        print(f"warning: the direct figure is only {med(headroom):.1f}x the velcord figure: "
              "the simulator may be the limit")
    print(f"tunnel: throughput velcord/stunnel {med(tput):.2f}, added round trip velcord/stunnel "
          f"{med(added):.2f}, velcord Gbit/s {med(gbit):.2f}")


if __name__ == "__main__":
    main()
