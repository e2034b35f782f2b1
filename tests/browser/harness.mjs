// Real velcord daemons for the browser tests: a USB/IP simulator behind the
// fake usbipd.exe, nodes in temporary state directories, their control
// sockets, and the bounded wait every test uses.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";

export const BUILD = path.resolve(process.env.VELCORD_BUILD_DIR || process.argv[2] || "build/debug");
export const VELCORD = path.join(BUILD, "velcord");
export const TOOLS = path.join(BUILD, "tools", "bin");

const children = new Set();
process.on("exit", () => {
  for (const c of children) c.kill("SIGKILL");
});

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Polls cond every 50 ms until it returns a truthy value (which is returned)
// or the time is up (which throws with what).
export async function waitFor(cond, what, ms = 20000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await cond();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A loopback port that was free a moment ago, for a node that keeps its
// ports across a restart.
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function startProc(argv, logPath, env) {
  const out = fs.openSync(logPath, "w");
  const child = spawn(argv[0], argv.slice(1), { stdio: ["ignore", out, out], env });
  fs.closeSync(out);
  children.add(child);
  child.exited = new Promise((resolve) => child.on("exit", (code, sig) => resolve(code ?? sig)));
  child.exited.then(() => children.delete(child));
  return child;
}

async function stopProc(child) {
  if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
  return child.exited;
}

// The USB/IP simulator with its devices and the state file the fake
// usbipd.exe reports them from.
export class Simulator {
  constructor(devices) {
    this.dir = tempDir("velcord-sim-");
    this.devices = devices;
  }
  async start() {
    const argv = [path.join(TOOLS, "usbip-sim"), "host", "--listen", "127.0.0.1:0"];
    const state = [path.join(TOOLS, "usbip-sim"), "usbipd-state"];
    for (const d of this.devices) {
      argv.push("--device", d);
      state.push("--device", d);
    }
    const log = path.join(this.dir, "sim.log");
    this.proc = startProc(argv, log, process.env);
    this.addr = await waitFor(() => {
      const m = /listening on (127\.0\.0\.1:\d+)/.exec(fs.readFileSync(log, "utf8"));
      return m && m[1];
    }, "the USB/IP simulator");
    const st = spawnSync(state[0], state.slice(1), { encoding: "utf8" });
    if (st.status !== 0) throw new Error(`usbipd-state: ${st.stderr}`);
    fs.writeFileSync(path.join(this.dir, "state.json"), st.stdout);
  }
  // What a node needs to share the simulator's devices through the
  // usbipd-win backend.
  env() {
    return {
      ...process.env,
      VELCORD_BACKEND: "usbipd-win",
      VELCORD_USBIPD_ADDR: this.addr,
      PATH: `${TOOLS}:${process.env.PATH || "/usr/bin:/bin"}`,
      FAKE_USBIPD_STATE: path.join(this.dir, "state.json"),
      FAKE_USBIPD_LOG: path.join(this.dir, "usbipd.log")
    };
  }
  stop() {
    return this.proc ? stopProc(this.proc) : Promise.resolve();
  }
}

// A velcord daemon with --web on fixed loopback ports, so that it comes back
// on the same addresses after a restart.
export class Node {
  constructor(name, env) {
    this.name = name;
    this.env = env;
    this.tmp = tempDir(`velcord-${name}-`);
    this.dir = path.join(this.tmp, "state");
    this.starts = 0;
  }
  async start() {
    if (!this.listenPort) this.listenPort = await freePort();
    if (!this.webPort) this.webPort = await freePort();
    this.logPath = path.join(this.tmp, `daemon${++this.starts}.log`);
    const argv = [VELCORD, "--dir", this.dir, "daemon", "--listen", `127.0.0.1:${this.listenPort}`,
      "--name", this.name, "--no-mdns", "--web", `127.0.0.1:${this.webPort}`];
    this.proc = startProc(argv, this.logPath, this.env);
    this.url = await waitFor(() => {
      const m = /msg="web interface" url=(https?:\/\/\S+)/.exec(this.log());
      if (this.proc.exitCode !== null) throw new Error(`${this.name} ended:\n${this.log()}`);
      return m && this.log().includes("msg=listening") && m[1];
    }, `${this.name} to start`);
    this.addr = `127.0.0.1:${this.listenPort}`;
  }
  log() {
    return fs.existsSync(this.logPath) ? fs.readFileSync(this.logPath, "utf8") : "";
  }
  stop() {
    return stopProc(this.proc);
  }
  // A GET on the control socket, decoded.
  control(p) {
    return new Promise((resolve, reject) => {
      const req = http.get({ socketPath: path.join(this.dir, "ctl.sock"), path: p }, (res) => {
        let body = "";
        res.setEncoding("utf8");
        res.on("data", (c) => (body += c));
        res.on("end", () => {
          try {
            resolve(JSON.parse(body));
          } catch (e) {
            reject(new Error(`${p}: ${e.message}: ${body}`));
          }
        });
      });
      req.on("error", reject);
    });
  }
  status() {
    return this.control("/status");
  }
}
