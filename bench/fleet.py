#!/usr/bin/env python3
"""A lab of velcord nodes in network namespaces: one hub and LAN nodes on one
bridge (no default route, no multicast route), and nodes behind a
masquerading router that keep reverse links to the hub. Measures discovery
completeness, the time until every NAT'd node waits at the hub again after
a hub restart, and the hub's memory with its reverse peers; with --check
it also checks what a user of such a lab relies on, and exits 1 when a
check fails (tests/fleet_netns_linux_test.cc runs it so).

  fleet.py [--build DIR] [--lan N] [--nat M] [--runs R] [--check]

Needs root, ip and nft. Namespaces are named with --prefix (default
"vlab<pid>") and removed at the end.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HUB_IP = "10.88.0.1"
ROUTER_LAN_IP = "10.88.0.254"
ROUTER_NAT_IP = "192.168.77.1"


def sh(*argv, check=True, ns=None, **kw):
    if ns:
        argv = ("ip", "netns", "exec", ns) + argv
    r = subprocess.run(argv, capture_output=True, text=True, **kw)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: {r.stderr.strip()}")
    return r


def wait_for(what, cond, limit, every=0.1):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        v = cond()
        if v:
            return v
        time.sleep(every)
    raise TimeoutError(f"timed out after {limit:.0f} s waiting for {what}")


def lan_ip(i):
    return f"10.88.{1 + i // 250}.{1 + i % 250}"


def nat_ip(j):
    return f"192.168.77.{10 + j}"


class Net:
    """The namespaces: a LAN bridge, the hub, LAN nodes, a router with a
    second bridge, NAT'd nodes behind it."""

    def __init__(self, prefix):
        self.p = prefix
        self.made = []
        self.br = prefix + "br"
        self.rt = prefix + "rt"
        self.hub = prefix + "hub"

    def ns(self, name):
        sh("ip", "netns", "add", name)
        self.made.append(name)
        sh("ip", "link", "set", "lo", "up", ns=name)

    def plug(self, node_ns, ifname, bridge_ns, bridge, side, cidr):
        sh("ip", "-n", node_ns, "link", "add", ifname, "type", "veth", "peer", "name", side,
           "netns", bridge_ns)
        sh("ip", "-n", node_ns, "addr", "add", cidr, "dev", ifname)
        sh("ip", "-n", node_ns, "link", "set", ifname, "multicast", "on", "up")
        sh("ip", "-n", bridge_ns, "link", "set", side, "master", bridge, "up")

    def up(self, lan, nat):
        self.ns(self.br)
        sh("ip", "-n", self.br, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0")
        sh("ip", "-n", self.br, "link", "set", "br0", "up")
        self.ns(self.hub)
        self.plug(self.hub, "eth0", self.br, "br0", "hub", HUB_IP + "/16")
        for i in range(lan):
            n = f"{self.p}n{i}"
            self.ns(n)
            self.plug(n, "eth0", self.br, "br0", f"n{i}", lan_ip(i) + "/16")
        if nat == 0:
            return
        self.ns(self.rt)
        self.plug(self.rt, "lan0", self.br, "br0", "rt", ROUTER_LAN_IP + "/16")
        sh("ip", "-n", self.rt, "link", "add", "br1", "type", "bridge")
        sh("ip", "-n", self.rt, "addr", "add", ROUTER_NAT_IP + "/24", "dev", "br1")
        sh("ip", "-n", self.rt, "link", "set", "br1", "up")
        sh("sysctl", "-qw", "net.ipv4.ip_forward=1", ns=self.rt)
        for rule in (["add", "table", "ip", "nat"],
                     ["add", "chain", "ip", "nat", "post",
                      "{ type nat hook postrouting priority 100; }"],
                     ["add", "rule", "ip", "nat", "post", "oifname", "lan0", "masquerade"]):
            sh("nft", *rule, ns=self.rt)
        for j in range(nat):
            m = f"{self.p}m{j}"
            self.ns(m)
            self.plug(m, "eth0", self.rt, "br1", f"m{j}", nat_ip(j) + "/24")
            sh("ip", "-n", m, "route", "add", "default", "via", ROUTER_NAT_IP)

    def down(self):
        for n in reversed(self.made):
            sh("ip", "netns", "del", n, check=False)


class Node:
    def __init__(self, velcord, root, ns, name, ip, env=None, extra=()):
        self.velcord, self.ns, self.name, self.ip = velcord, ns, name, ip
        self.dir = os.path.join(root, ns)
        self.env = env
        self.extra = list(extra)
        self.proc = None
        self.logs = []

    def start(self, extra=()):
        log = os.path.join(self.dir + f".{len(self.logs)}.log")
        self.logs.append(log)
        argv = ["ip", "netns", "exec", self.ns, self.velcord, "--dir", self.dir, "daemon",
                "--name", self.name, "--listen", f"{self.ip}:3241"] + self.extra + list(extra)
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=open(log, "w"),
                                     env=self.env)
        wait_for(f"{self.name} to listen", lambda: "msg=listening" in self.log(), 30)

    def log(self):
        try:
            with open(self.logs[-1]) as f:
                return f.read()
        except OSError:
            return ""

    def all_logs(self):
        out = ""
        for l in self.logs:
            with open(l) as f:
                out += f.read()
        return out

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def cli(self, *args, check=True):
        r = sh(self.velcord, "--dir", self.dir, *args, check=False, ns=self.ns)
        if check and r.returncode != 0:
            raise RuntimeError(f"{self.name}: velcord {' '.join(args)}: {r.stderr.strip()}")
        return r

    def code(self):
        out = self.cli("pair-code").stdout
        return re.search(r"[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}", out).group(0)

    def status(self):
        return json.loads(self.cli("status", "--json").stdout)

    def memory_kib(self):
        """Resident and proportional memory of the daemon process."""
        pid = int(sh("pgrep", "-P", str(self.proc.pid), "-x", "velcord").stdout.split()[0]) \
            if not self._is_velcord(self.proc.pid) else self.proc.pid
        text = open(f"/proc/{pid}/smaps_rollup").read()
        rss = int(re.search(r"^Rss:\s+(\d+) kB", text, re.M).group(1))
        pss = int(re.search(r"^Pss:\s+(\d+) kB", text, re.M).group(1))
        return rss, pss

    @staticmethod
    def _is_velcord(pid):
        try:
            return os.path.basename(os.readlink(f"/proc/{pid}/exe")) == "velcord"
        except OSError:
            return False


def waiting_at_hub(hub, names):
    """Names of the given peers with two connections waiting at the hub."""
    links = hub.status().get("links") or []
    return {l["peer"] for l in links
            if l["direction"] == "in" and l["waiting"] >= 2 and l["peer"] in names}


class Checks:
    def __init__(self):
        self.failed = []

    def ok(self, cond, what):
        print(("ok    " if cond else "FAIL  ") + what, flush=True)
        if not cond:
            self.failed.append(what)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(here, "..", "build", "release"))
    ap.add_argument("--lan", type=int, default=24, help="nodes on the hub's network")
    ap.add_argument("--nat", type=int, default=24, help="nodes behind the router, reverse on")
    ap.add_argument("--runs", type=int, default=10, help="discover runs")
    ap.add_argument("--check", action="store_true", help="also check the lab's behaviour")
    ap.add_argument("--prefix", default=f"vlab{os.getpid() % 100000}")
    a = ap.parse_args()
    velcord = os.path.abspath(os.path.join(a.build, "velcord"))
    tools = os.path.abspath(os.path.join(a.build, "tools", "bin"))
    if os.geteuid() != 0:
        print("fleet: needs root (network namespaces)", file=sys.stderr)
        return 77
    for prog in ("ip", "nft"):
        if not shutil.which(prog):
            print(f"fleet: {prog} is not installed", file=sys.stderr)
            return 77

    root = tempfile.mkdtemp(prefix="vc-fleet-")
    net = Net(a.prefix)
    nodes = []
    checks = Checks()
    try:
        net.up(a.lan, a.nat)
        # NAT'd nodes share (nothing yet) through the tool-driven backend, so
        # that they have a share backend and offer reverse connections.
        state = os.path.join(root, "usbipd-state.json")
        with open(state, "w") as f:
            f.write(sh(os.path.join(tools, "usbip-sim"), "usbipd-state").stdout)
        share_env = dict(os.environ, VELCORD_BACKEND="usbipd-win",
                         VELCORD_USBIPD_ADDR="127.0.0.1:1",
                         PATH=tools + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                         FAKE_USBIPD_STATE=state, FAKE_USBIPD_LOG=os.path.join(root, "usbipd.log"))
        # Room for all but one NAT'd node: the last ones are turned away.
        first_limit = max(2, 2 * a.nat - 2)
        hub = Node(velcord, root, net.hub, "hub", HUB_IP, extra=["--link-timeout", "20"])
        hub.start(["--max-waiting", str(first_limit)])
        nodes.append(hub)
        lan = []
        for i in range(a.lan):
            # Two boards made from one image share a name.
            name = "board" if a.check and i < 2 else f"lan{i}"
            n = Node(velcord, root, f"{net.p}n{i}", name, lan_ip(i))
            n.start()
            lan.append(n)
            nodes.append(n)
        nat = []
        for j in range(a.nat):
            n = Node(velcord, root, f"{net.p}m{j}", f"nat{j}", nat_ip(j), env=share_env,
                     extra=["--no-mdns"])
            n.start()
            nat.append(n)
            nodes.append(n)

        # Pairing: the hub types every LAN node's code; NAT'd nodes type the
        # hub's, with reverse on.
        t0 = time.monotonic()
        clone_refusal = None
        for i, n in enumerate(lan):
            code = n.code()
            r = hub.cli("pair", n.ip, code, check=False)
            if a.check and i == 1:
                clone_refusal = (r, code)
                continue
            if r.returncode != 0:
                raise RuntimeError(f"hub: pair {n.name}: {r.stderr.strip()}")
        for n in nat:
            n.cli("pair", HUB_IP, hub.code(), "--reverse")
        pair_ms = (time.monotonic() - t0) * 1000 / max(1, a.lan + a.nat)

        if a.check:
            r, code = clone_refusal
            clone = lan[1]
            checks.ok(r.returncode == 1 and
                      "a different node is already paired as \"board\" (unpair it first)" in r.stderr,
                      "a second node named board is refused with the name clash")
            checks.ok("--as NAME" in r.stderr, "the refusal points to --as")
            peers = clone.status().get("peers") or []
            checks.ok(not peers, "the refused node stores nothing")
            r2 = hub.cli("pair", clone.ip, code, "--as", "board-2", check=False)
            checks.ok(r2.returncode == 0 and "Paired with board-2" in r2.stdout,
                      "the same code pairs it as board-2: " + r2.stderr.strip())

        # Item: offers beyond the hub's limit are refused, visibly.
        nat_names = {n.name for n in nat}
        if a.check and a.nat >= 2:
            wait_for("the hub to refuse an offer",
                     lambda: "reverse connection refused: too many waiting connections" in hub.log(),
                     60)
            m = re.search(r'msg="reverse connection refused: too many waiting connections" '
                          r'peer=(\S+)', hub.log())
            refused = m.group(1) if m else ""
            checks.ok(refused in nat_names, f"the hub's warning names the peer ({refused})")
            why = (f"this node already holds {first_limit} waiting connections: allow more with "
                   f"'velcord daemon --max-waiting {first_limit * 2}' (saved)")
            row = wait_for("the hub's row for the refused peer", lambda: [
                l for l in (hub.status().get("links") or [])
                if l["peer"] == refused and l.get("last_error") == why], 60)
            checks.ok(bool(row), "the hub's link row says why and what to change")
            st = hub.cli("status").stdout
            checks.ok(why in st, "status on the hub shows it")
            peer = next(n for n in nat if n.name == refused)
            own = wait_for("the refused peer's own row", lambda: [
                l for l in (peer.status().get("links") or [])
                if l["direction"] == "out" and "too many waiting connections" in
                l.get("last_error", "")], 60)
            checks.ok(bool(own), "the refused peer's row says it too")

        # Discovery from the hub: every LAN node and the hub itself.
        want = {HUB_IP} | {n.ip for n in lan}
        found_counts = []
        for _ in range(a.runs):
            r = hub.cli("discover", "--seconds", "3", "--json")
            found = json.loads(r.stdout) or []
            found_counts.append(len({ip for f in found for ip in (f.get("addrs") or [])} & want))
        if a.check:
            checks.ok(all(c == len(want) for c in found_counts),
                      f"discover finds all {len(want)} nodes in every run: {found_counts}")

        # Hub restart with room for everyone: time until every NAT'd node
        # waits again.
        back_s = None
        if a.nat:
            hub.stop()
            for n in nat:
                wait_for(f"{n.name} to notice", lambda: "waiting connection lost" in n.log()
                         or "reverse connect" in n.log(), 60)
            t0 = time.monotonic()
            hub.start(["--max-waiting", str(max(64, 2 * a.nat + 8))])
            wait_for("every NAT'd node to wait at the hub again",
                     lambda: waiting_at_hub(hub, nat_names) == nat_names, 120, every=0.2)
            back_s = time.monotonic() - t0
            if a.check:
                wrong = [n.name for n in nat if "does not answer as a velcord node" in n.all_logs()]
                checks.ok(not wrong, f"no NAT'd node blames another program: {wrong}")
                cfg = json.load(open(os.path.join(hub.dir, "config.json")))
                checks.ok(cfg.get("max_waiting") == max(64, 2 * a.nat + 8),
                          "the limit is saved in config.json")
        time.sleep(2)
        rss, pss = hub.memory_kib()

        print(json.dumps({
            "lan_nodes": a.lan, "nat_nodes": a.nat,
            "pairing_ms_each": round(pair_ms, 1),
            "discover_found": found_counts, "discover_wanted": len(want),
            "discover_complete_runs": sum(1 for c in found_counts if c == len(want)),
            "nat_all_waiting_after_restart_s": round(back_s, 2) if back_s is not None else None,
            "hub_rss_kib": rss, "hub_pss_kib": pss,
        }))
    finally:
        for n in nodes:
            n.stop()
        net.down()
        shutil.rmtree(root, ignore_errors=True)
    if checks.failed:
        print(f"{len(checks.failed)} check(s) failed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
