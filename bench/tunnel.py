#!/usr/bin/env python3
"""The tunnel benchmark: the USB/IP simulator's workloads several ways in one run.

  direct   the simulator's driver role against its host role over loopback
  velcord  through velcord daemons with a real attachment: the sharing node
           exports from the simulator through the usbipd-win backend (the
           fake usbipd.exe), an attaching node attaches through the fake
           usbip.exe, whose holder runs the workload (one attaching node
           for bulk, one for round trips, so that each has its own CPU
           figure)
  stunnel  through an stunnel TLS 1.3 pair with mutual certificates
  ssh      through `ssh -L` with AES-256-GCM to a private sshd on loopback
           (throwaway host and user keys; never the system's sshd)
  socat    through two plain socat relays in series: the floor of a relay

Workloads: bulk with 8 x 64 KiB in flight, each chunk written to the device
and read back (so bulk data flows both ways at once: the full-duplex figure
counts both), and 64-byte round trips one at a time. CPU seconds per GiB
are what the two relays of a path used during the bulk run, per GiB read
back. Rounds interleave the paths; the tables show medians. The last line
gives the ratios. Run it through bench/tunnel.sh, which installs and builds
what it needs.

  tunnel.py [--build DIR] [--compare DIR] [--rounds N] [--seconds S] [--iterations K]

--compare DIR adds a "before" velcord path from another build, interleaved
with the rest.
"""
import argparse
import json
import os
import pwd
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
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


CLK_TCK = os.sysconf("SC_CLK_TCK")


def proc_stat(pid):
    """(ppid, CPU seconds of the process, CPU seconds of its reaped children)."""
    text = read(f"/proc/{pid}/stat")
    if not text:
        return None
    f = text[text.rindex(")") + 2:].split()
    return int(f[1]), (int(f[11]) + int(f[12])) / CLK_TCK, (int(f[13]) + int(f[14])) / CLK_TCK


def cpu_seconds(pids, tree):
    """CPU seconds used so far by pids, and with tree by all their
    descendants too (those that ended count once their parent reaped them)."""
    stats = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            st = proc_stat(int(d))
            if st:
                stats[int(d)] = st
    want = set(p for p in pids if p in stats)
    if tree:
        grew = True
        while grew:
            grew = False
            for pid, st in stats.items():
                if pid not in want and st[0] in want:
                    want.add(pid)
                    grew = True
    return sum(stats[p][1] + (stats[p][2] if tree else 0) for p in want)


class Switches:
    """Counts the context switches of every thread of pids (and with tree of
    their descendants) while it runs: threads that end during the run are
    sampled every 50 ms, so each loses at most its last 50 ms."""

    def __init__(self, pids, tree):
        self.pids, self.tree = list(pids), tree
        self.first, self.last = {}, {}
        self.stop = threading.Event()
        self.sample()
        self.first = dict(self.last)
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while not self.stop.wait(0.05):
            self.sample()

    def sample(self):
        want = set(self.pids)
        if self.tree:
            ppid = {}
            for d in os.listdir("/proc"):
                if d.isdigit():
                    st = proc_stat(int(d))
                    if st:
                        ppid[int(d)] = st[0]
            grew = True
            while grew:
                grew = False
                for pid, pp in ppid.items():
                    if pid not in want and pp in want:
                        want.add(pid)
                        grew = True
        for pid in want:
            try:
                tids = os.listdir(f"/proc/{pid}/task")
            except FileNotFoundError:
                continue
            for tid in tids:
                n = sum(int(m.group(1)) for m in re.finditer(
                    r"ctxt_switches:\s+(\d+)", read(f"/proc/{pid}/task/{tid}/status")))
                if n:
                    self.last[(pid, tid)] = n

    def done(self):
        self.stop.set()
        self.thread.join()
        self.sample()
        return sum(n - self.first.get(k, 0) for k, n in self.last.items())


def loadavg():
    return read("/proc/loadavg").split()[0]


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

    def driver(self, addr, busid, workload, cpu=None, ctx=None):
        argv = [os.path.join(self.bin, "usbip-sim"), "driver", "--connect", addr, "--busid", busid]
        argv += workload
        # The host frees the device when it sees the last driver's end: a
        # quick retry covers the moment in between. The driver runs in a
        # session of its own, as the fake usbip.exe's holder does on the
        # velcord path: with the scheduler's autogroups, sharing the
        # relays' session costs the driver CPU on a busy machine.
        for _ in range(50):
            before = cpu() if cpu else 0
            sw = ctx() if ctx else None
            r = subprocess.run(argv, capture_output=True, text=True, start_new_session=True)
            if r.returncode == 0:
                out = json.loads(r.stdout)
                if cpu:
                    out["cpu_s"] = cpu() - before
                if sw:
                    out["switches"] = sw.done()
                return out
            time.sleep(0.1)
        sys.exit(f"tunnel: driver against {addr} failed: {r.stderr.strip()}")

    def run_driver(self, addr, busid, cpu=None, ctx=None):
        tp = self.driver(addr, busid, ["--throughput", str(self.args.seconds)], cpu, ctx)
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
        self.stunnel_pids = [p.pid for p in self.procs[-2:]]
        for port in (sport, cport):
            wait_for("stunnel", lambda: self.listening(port))
        self.stunnel_addr = f"127.0.0.1:{cport}"

    def stunnel_cpu(self):
        return cpu_seconds(self.stunnel_pids, tree=False)

    # ssh -L: a private sshd on a free loopback port with a throwaway host
    # key, and a client that logs in with a throwaway user key and forwards
    # a local port to the simulator, AES-256-GCM both ways.
    def start_ssh(self):
        sshd, ssh = shutil.which("sshd") or "/usr/sbin/sshd", shutil.which("ssh")
        if not os.path.exists(sshd) or not ssh:
            sys.exit("tunnel: openssh-server and openssh-client are not installed "
                     "(bench/tunnel.sh installs them)")
        d = self.path("ssh")
        os.makedirs(d, mode=0o700)
        for key in ("host", "user"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", f"bench-{key}",
                            "-f", os.path.join(d, key)], check=True)
        shutil.copy(os.path.join(d, "user.pub"), os.path.join(d, "authorized_keys"))
        port, lport = free_port(), free_port()
        user = pwd.getpwuid(os.getuid()).pw_name
        with open(os.path.join(d, "sshd_config"), "w") as f:
            f.write(f"Port {port}\nListenAddress 127.0.0.1\nHostKey {d}/host\n"
                    f"PidFile {d}/sshd.pid\nAuthorizedKeysFile {d}/authorized_keys\n"
                    f"AllowUsers {user}\nPermitRootLogin prohibit-password\n"
                    "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
                    "StrictModes no\nAllowTcpForwarding local\nX11Forwarding no\n"
                    "AllowAgentForwarding no\nPermitTTY no\nPrintMotd no\nCompression no\n"
                    "Ciphers aes256-gcm@openssh.com\n")
        if os.getuid() == 0:
            # sshd running as root insists on its privilege separation folder.
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.start([sshd, "-D", "-e", "-f", os.path.join(d, "sshd_config")], "sshd.log")
        self.sshd_pid = self.procs[-1].pid
        wait_for("sshd", lambda: self.listening(port))
        with open(os.path.join(d, "host.pub")) as f:
            hostkey = " ".join(f.read().split()[:2])
        with open(os.path.join(d, "known_hosts"), "w") as f:
            f.write(f"[127.0.0.1]:{port} {hostkey}\n")
        self.start([ssh, "-N", "-F", "/dev/null", "-p", str(port), "-i", os.path.join(d, "user"),
                    "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
                    "-o", f"UserKnownHostsFile={d}/known_hosts", "-o", "StrictHostKeyChecking=yes",
                    "-o", "ExitOnForwardFailure=yes", "-o", "Compression=no",
                    "-c", "aes256-gcm@openssh.com",
                    "-L", f"127.0.0.1:{lport}:{self.sim_addr}", f"{user}@127.0.0.1"], "ssh.log")
        self.ssh_pid = self.procs[-1].pid
        wait_for("ssh -L", lambda: self.listening(lport))
        self.ssh_addr = f"127.0.0.1:{lport}"

    def ssh_cpu(self):
        # The connection's sshd processes are children of the listening one.
        return cpu_seconds([self.sshd_pid, self.ssh_pid], tree=True)

    # Two socat relays in series in front of the simulator.
    def start_socat(self):
        p1, p2 = free_port(), free_port()
        pids = []
        for listen, target in ((p2, self.sim_addr), (p1, f"127.0.0.1:{p2}")):
            self.start(["socat", "-b", "131072", f"TCP-LISTEN:{listen},bind=127.0.0.1,reuseaddr,fork,nodelay",
                        f"TCP:{target},nodelay"], f"socat-{listen}.log")
            pids.append(self.procs[-1].pid)
            wait_for("socat", lambda: self.listening(listen))
        self.socat_pids = pids
        self.socat_addr = f"127.0.0.1:{p1}"

    def socat_cpu(self):
        return cpu_seconds(self.socat_pids, tree=True)

    @staticmethod
    def listening(port):
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", port)) == 0

    # velcord daemons: one shares the simulator's device, two attach it (one
    # runs the bulk workload, one the round trips), all paired with the
    # first. prog is the velcord program; tag names this set of nodes.
    def start_velcord(self, prog, tag):
        base = dict(os.environ)
        base.update({
            "VELCORD_BACKEND": "usbipd-win",
            "VELCORD_USBIPD_ADDR": self.sim_addr,
            "PATH": self.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
            "FAKE_USBIPD_STATE": self.path("usbipd-state.json"),
            "FAKE_USBIPD_LOG": self.path(f"usbipd-{tag}.log"),
            # As the service unit runs the node.
            "GLIBC_TUNABLES": "glibc.pthread.stack_cache_size=0",
        })
        workloads = {
            "bulk": f"throughput:{self.args.seconds}:65536:8",
            "rtt": f"roundtrip:64:{self.args.iterations}",
        }
        nodes = {}
        for role in ("share", "bulk", "rtt"):
            env = dict(base)
            if role != "share":
                env["FAKE_USBIP_STATE_DIR"] = self.path(f"usbip-{tag}-{role}")
                env["FAKE_USBIP_WORKLOAD"] = workloads[role]
                os.makedirs(env["FAKE_USBIP_STATE_DIR"])
            name = f"{tag}-{role}"
            d = self.path(name)
            p = self.start([prog, "--dir", d, "daemon", "--listen", "127.0.0.1:0", "--name",
                            name, "--no-mdns"], f"{name}.log", env)
            m = wait_for(f"velcord {name}",
                         lambda: re.search(r"msg=listening.*addr=([0-9.]+:\d+)",
                                           read(self.path(f"{name}.log"))))
            nodes[role] = Node(prog, d, m.group(1), env, p, name)
        nodes["share"].cli("share", BUSID_SHARED)
        for role in ("bulk", "rtt"):
            code = re.search(r"Pairing code: (\S+)\n", nodes["share"].cli("pair-code")).group(1)
            nodes[role].cli("pair", nodes["share"].addr, code)
        return nodes

    def run_velcord(self, nodes):
        relays = [nodes["share"].proc.pid, nodes["bulk"].proc.pid]
        before = cpu_seconds(relays, tree=False)
        sw = Switches(relays, tree=False)
        tp = self.attach_once(nodes, "bulk")
        tp["cpu_s"] = cpu_seconds(relays, tree=False) - before
        tp["switches"] = sw.done()
        return tp, self.attach_once(nodes, "rtt")

    def attach_once(self, nodes, role):
        node, share = nodes[role], nodes["share"].name
        result = os.path.join(node.env["FAKE_USBIP_STATE_DIR"], "port-1.json")

        def done():
            try:
                return json.loads(read(result))
            except ValueError:
                return None

        node.cli("attach", share, BUSID_SHARED)
        out = wait_for("the attachment's workload", done, timeout=120 + 2 * self.args.seconds)
        os.remove(result)
        node.cli("detach", share, BUSID_SHARED)
        if isinstance(out, list):
            out = out[0]
        if "error" in out:
            sys.exit(f"tunnel: workload through velcord: {out['error']}")
        return out


class Node:
    def __init__(self, prog, d, addr, env, proc, name):
        self.prog, self.dir, self.addr, self.env, self.proc, self.name = prog, d, addr, env, proc, name

    def cli(self, *args):
        r = subprocess.run([self.prog, "--dir", self.dir] + list(args), capture_output=True,
                           text=True, env=self.env)
        if r.returncode != 0:
            sys.exit(f"tunnel: velcord {' '.join(args)}: {r.stderr.strip()}")
        return r.stdout


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--compare", help="a build of velcord to measure beside it, as \"before\"")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=3)
    ap.add_argument("--iterations", type=int, default=5000)
    ap.add_argument("--settle", type=float, default=3.0,
                    help="seconds to wait after the last session before measuring memory")
    ap.add_argument("--keep", action="store_true", help="keep the logs in the temporary folder")
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="velcord-tunnel-")
    b = Bench(args, tmp)
    paths = ["direct", "velcord"] + (["before"] if args.compare else []) + ["stunnel", "ssh",
                                                                             "socat"]
    rows = {k: [] for k in paths}
    loads = [loadavg()]
    try:
        b.start_sim()
        b.start_stunnel()
        b.start_ssh()
        b.start_socat()
        velcord = b.start_velcord(b.velcord, "now")
        before = None
        if args.compare:
            before = b.start_velcord(os.path.join(os.path.abspath(args.compare), "velcord"), "was")
        idle = {k: rss_kib(n.proc.pid) for k, n in velcord.items()}
        run = {
            "direct": lambda: b.run_driver(b.sim_addr, BUSID_DIRECT),
            "velcord": lambda: b.run_velcord(velcord),
            "before": lambda: b.run_velcord(before),
            "stunnel": lambda: b.run_driver(b.stunnel_addr, BUSID_DIRECT, b.stunnel_cpu,
                                            lambda: Switches(b.stunnel_pids, tree=False)),
            # The connection's sshd lives as long as the ssh client does.
            "ssh": lambda: b.run_driver(b.ssh_addr, BUSID_DIRECT, b.ssh_cpu,
                                        lambda: Switches([b.sshd_pid, b.ssh_pid], tree=True)),
            "socat": lambda: b.run_driver(b.socat_addr, BUSID_DIRECT, b.socat_cpu,
                                          lambda: Switches(b.socat_pids, tree=True)),
        }
        for i in range(args.rounds):
            # A different order each round, so that no path always follows
            # the same one on a machine whose load changes.
            order = paths[i % len(paths):] + paths[:i % len(paths)]
            for k in order:
                rows[k].append(run[k]())
            loads.append(loadavg())
            print(f"round {i + 1} (load {loads[-1]}): " + ", ".join(
                f"{k} {v[-1][0]['mb_per_s']:.0f} MB/s {v[-1][1]['rtt_us']['p50']:.0f} us"
                for k, v in rows.items()), file=sys.stderr)
        # What the nodes keep once their sessions have ended.
        time.sleep(args.settle)
        after = {k: rss_kib(n.proc.pid) for k, n in velcord.items()}
    finally:
        b.finish()

    med = statistics.median
    print(f"{'path':<10}{'MB/s':>8}{'duplex':>8}{'p50 us':>9}{'p99 us':>9}{'CPU s/GiB':>11}"
          f"{'cs/MiB':>8}"
          f"   (medians of {args.rounds} rounds, {os.cpu_count()} processors visible, "
          f"load average {' '.join(loads)})")
    for k, v in rows.items():
        cpu = [tp["cpu_s"] / (tp["bytes"] / 2**30) for tp, _ in v if "cpu_s" in tp]
        cs = [tp["switches"] / (tp["bytes"] / 2**20) for tp, _ in v if "switches" in tp]
        print(f"{k:<10}{med(tp['mb_per_s'] for tp, _ in v):>8.0f}"
              f"{med(2 * tp['mb_per_s'] for tp, _ in v):>8.0f}"
              f"{med(rt['rtt_us']['p50'] for _, rt in v):>9.1f}"
              f"{med(rt['rtt_us']['p99'] for _, rt in v):>9.1f}"
              f"{(f'{med(cpu):.2f}' if cpu else '-'):>11}"
              f"{(f'{med(cs):.1f}' if cs else '-'):>8}")
    print("duplex: bytes per second both ways (each chunk is written and read back); "
          "CPU s/GiB: both relays of the path, per GiB read back; cs/MiB: their context "
          "switches per MiB read back")

    def ratio(path, f):
        return med(f(r, s, d) for r, s, d in zip(rows[path], rows["stunnel"], rows["direct"]))

    def added(p, d):
        return p[1]["rtt_us"]["p50"] - d[1]["rtt_us"]["p50"]

    tput = ratio("velcord", lambda v, s, d: v[0]["mb_per_s"] / s[0]["mb_per_s"])
    vs_ssh = med(v[0]["mb_per_s"] / h[0]["mb_per_s"] for v, h in zip(rows["velcord"], rows["ssh"]))
    rtt = ratio("velcord", lambda v, s, d: added(v, d) / max(added(s, d), 1e-9))
    gbit = med(v[0]["mb_per_s"] * 8 / 1000 for v in rows["velcord"])
    headroom = med(d[0]["mb_per_s"] / v[0]["mb_per_s"] for d, v in zip(rows["direct"],
                                                                          rows["velcord"]))
    if args.compare:
        print(f"velcord/before: throughput "
              f"{med(v[0]['mb_per_s'] / w[0]['mb_per_s'] for v, w in zip(rows['velcord'], rows['before'])):.2f}"
              f", CPU per GiB "
              f"{med(v[0]['cpu_s'] / w[0]['cpu_s'] * w[0]['bytes'] / v[0]['bytes'] for v, w in zip(rows['velcord'], rows['before'])):.2f}")
    print("velcord RSS: idle " + ", ".join(f"{k} {v / 1024:.1f} MiB" for k, v in idle.items()) +
          f"; {args.settle:g} s after {args.rounds} sessions " +
          ", ".join(f"{k} {after[k] - idle[k]:+d} KiB" for k in idle))
    if headroom < 3:
        print(f"warning: the direct figure is only {headroom:.1f}x the velcord figure: "
              "the simulator may be the limit")
    print(f"tunnel: throughput velcord/stunnel {tput:.2f}, velcord/ssh {vs_ssh:.2f}, "
          f"added round trip velcord/stunnel {rtt:.2f}, velcord Gbit/s {gbit:.2f}")


if __name__ == "__main__":
    main()
