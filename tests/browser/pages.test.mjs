// The front end pages in Debian's headless chromium against two real
// velcord daemons (alpha shares the simulator's devices, bravo attaches
// them), every action driven through the page and checked on the nodes'
// control sockets afterwards. Exits 77 (skipped) without chromium or
// playwright-core. Screenshots go to browser-shots/ in the build directory.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { BUILD, Node, Simulator, VELCORD, waitFor } from "./harness.mjs";

const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
const SKIP = 77;
if (!fs.existsSync(CHROMIUM)) {
  console.log(`SKIP: no chromium at ${CHROMIUM} (apt-get install chromium)`);
  process.exit(SKIP);
}
let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch {
  console.log("SKIP: playwright-core is not installed (npm ci in tests/browser)");
  process.exit(SKIP);
}
if (!fs.existsSync(VELCORD)) {
  console.error(`no velcord program at ${VELCORD}`);
  process.exit(1);
}

const { test, before, after } = await import("node:test");
const { a11yReport } = await import("./a11y.mjs");

const SHOTS = path.join(BUILD, "browser-shots");
const XSS = "<img src=x onerror=window.__vcXss=1>";
const SERIAL = "Serial Adapter";
const SERIAL_KEY = "0403:6001:DEMO42";
const PASSWORD = "correct-horse-7";
const VIEWS = ["overview", "local", "peers", "attach"];

let sim, alpha, bravo, browser, pageA, pageB, ctxA, ctxB;
const pageErrors = [];

// ----- page helpers -----

async function openPage(ctx, url) {
  const page = await ctx.newPage();
  page.on("pageerror", (e) => pageErrors.push(`${url}: ${e.message}`));
  page.setDefaultTimeout(20000);
  await page.goto(url);
  return page;
}

async function logIn(page, password) {
  await page.waitForSelector("#vc-login", { state: "visible" });
  await page.fill("#vc-password", password);
  await Promise.all([page.waitForEvent("load"), page.click("#vc-login-button")]);
  await page.waitForSelector("#vc-account");
}

async function changePassword(page, oldPw, newPw) {
  await page.click("#vc-change-now");
  await page.fill("#vc-old", oldPw);
  await page.fill("#vc-new", newPw);
  await page.fill("#vc-again", newPw);
  await Promise.all([page.waitForEvent("load"), page.click("#vc-change button[type=submit]")]);
  await page.waitForSelector("#vc-account");
}

async function showView(page, v) {
  await page.click(`.nav button[data-view="${v}"]`);
  await page.waitForSelector(`#view-${v}:not([hidden])`);
}

// Waits for the toast to show exactly text, red or not as bad says.
async function expectToast(page, text, bad = false) {
  try {
    await page.waitForFunction(
      ([t, b]) => {
        const e = document.getElementById("toast");
        return !e.hidden && e.textContent === t && e.classList.contains("bad") === b;
      },
      [text, bad],
      { timeout: 20000 }
    );
  } catch (e) {
    const shown = await page.evaluate(() => {
      const t = document.getElementById("toast");
      return `${t.hidden ? "hidden" : "shown"} ${t.className}: ${t.textContent}`;
    });
    throw new Error(`toast ${JSON.stringify(text)} did not show; the toast is ${shown}`);
  }
}

const dialog = (page) => page.locator("#modal-host .dialog");
const text = (page, sel) => page.locator(sel).textContent();

async function counters(page) {
  return page.evaluate(() =>
    ["peers", "shares", "sessions", "attachments"].map((n) => document.getElementById(`count-${n}`).textContent)
  );
}

async function waitCounters(page, want) {
  await waitFor(async () => JSON.stringify(await counters(page)) === JSON.stringify(want), `counters ${want}`);
}

// The table row of the "This machine" view that holds busid.
const localRow = (page, busid) => page.locator("#local tbody tr", { has: page.locator(`td.mono:text-is("${busid}")`) });

// The test's own window size, a phone's and a wide screen's.
const SIZES = [null, [390, 844], [2560, 1200]];

async function screenshots(page, prefix) {
  fs.mkdirSync(SHOTS, { recursive: true });
  const own = page.viewportSize();
  for (const size of SIZES) {
    if (size) await page.setViewportSize({ width: size[0], height: size[1] });
    const tag = size ? `-${size[0]}x${size[1]}` : "";
    for (const scheme of ["light", "dark"]) {
      await palette(page, scheme);
      for (const v of VIEWS) {
        await showView(page, v);
        // Away from the side bar, which would show a hover.
        await page.mouse.move((size ? size[0] : own.width) - 5, (size ? size[1] : own.height) - 5);
        await page.waitForFunction(() => document.getAnimations().length === 0);
        await page.screenshot({ path: path.join(SHOTS, `${prefix}-${v}-${scheme}${tag}.png`), fullPage: true });
      }
    }
  }
  await page.setViewportSize(own);
  await page.emulateMedia({ colorScheme: "light" });
}

// Switches the palette and waits for the colour transitions to end.
async function palette(page, scheme) {
  await page.emulateMedia({ colorScheme: scheme });
  await page.waitForFunction(() => document.getAnimations().length === 0);
}

// Labels, contrast, Tab order and focus rings of what the page shows now,
// in both palettes.
async function checkA11y(page, where, minReached = 1) {
  for (const scheme of ["light", "dark"]) {
    await palette(page, scheme);
    const r = await a11yReport(page);
    const w = `${where} ${scheme}`;
    assert.deepEqual(r.unlabelled, [], `${w}: controls without a label`);
    assert.deepEqual(r.lowContrast, [], `${w}: text below 4.5:1`);
    assert.deepEqual(r.unreached, [], `${w}: controls Tab does not reach`);
    assert.deepEqual(r.noFocusRing, [], `${w}: focus without a visible ring`);
    assert.ok(r.reached >= minReached, `${w}: Tab reached only ${r.reached} controls`);
  }
  await page.emulateMedia({ colorScheme: "light" });
}

function shortFP(fp) {
  const hex = fp.replace(/^sha256:/, "").slice(0, 16);
  return hex.match(/.{4}/g).join("-");
}

// ----- the nodes and the browser -----

before(async () => {
  sim = new Simulator([
    `1-2,vid=0403,pid=6001,serial=DEMO42,product=${SERIAL}`,
    `1-3,vid=1234,pid=5678,product=${XSS}`
  ]);
  await sim.start();
  alpha = new Node("alpha", sim.env());
  const usbip = path.join(sim.dir, "usbip");
  fs.mkdirSync(usbip);
  bravo = new Node("bravo", {
    ...sim.env(),
    FAKE_USBIP_STATE_DIR: usbip,
    FAKE_USBIP_LOG: path.join(usbip, "calls.log")
  });
  await Promise.all([alpha.start(), bravo.start()]);
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ["--no-sandbox"] });
  const opts = { ignoreHTTPSErrors: true, viewport: { width: 1280, height: 860 } };
  // Cookies are per host, not per port: one context per node.
  ctxA = await browser.newContext(opts);
  ctxB = await browser.newContext(opts);
});

after(async () => {
  if (browser) await browser.close();
  await Promise.all([alpha?.stop(), bravo?.stop(), sim?.stop()]);
  if (!process.exitCode) {
    for (const d of [alpha?.tmp, bravo?.tmp, sim?.dir]) if (d) fs.rmSync(d, { recursive: true, force: true });
  } else {
    console.log(`daemon logs kept in ${alpha?.tmp} and ${bravo?.tmp}`);
  }
});

// ----- the cases, in order: each builds on the state the last one left -----

// After a failure the later cases would only fail on the state it left.
let broken = null;
function step(name, fn) {
  test(name, async (t) => {
    if (broken) {
      t.skip(`after the failure of "${broken}"`);
      return;
    }
    try {
      await fn(t);
    } catch (e) {
      broken = name;
      throw e;
    }
  });
}

step("login overlay, default password banner and password change", async () => {
  pageA = await openPage(ctxA, alpha.url);
  await pageA.waitForSelector("#vc-login", { state: "visible" });
  const overlay = await text(pageA, "#vc-login");
  for (const t of [
    "velcord",
    "Log in",
    "This page controls the velcord node on this machine. Enter the web page password. On a new install, set one first on the machine itself: sudo velcord web set-password",
    "Forgotten? On the machine itself run: sudo velcord web reset-password"
  ])
    assert.ok(overlay.includes(t), `overlay lacks ${t}: ${overlay}`);

  await checkA11y(pageA, "login overlay", 2);
  fs.mkdirSync(SHOTS, { recursive: true });
  await pageA.screenshot({ path: path.join(SHOTS, "login-light.png") });

  // A wrong password shows the server's text, enables the button again and
  // selects the field for the next try.
  await pageA.fill("#vc-password", "not-it");
  await pageA.click("#vc-login-button");
  await pageA.waitForFunction(() => document.getElementById("vc-login-error").textContent === "wrong password");
  assert.equal(await pageA.isEnabled("#vc-login-button"), true);
  assert.equal(await pageA.evaluate(() => document.activeElement.id), "vc-password");

  await logIn(pageA, "tulip");
  assert.equal(
    await text(pageA, "#vc-pwbanner span"),
    "The web page password is still the default, tulip. This page can only show the node until it is changed."
  );
  assert.equal(await text(pageA, "#vc-change-open"), "Change password");
  assert.equal(await text(pageA, "#vc-logout"), "Log out");

  // Pairing stays off until the password is changed.
  await pageA.click("#show-code");
  await expectToast(
    pageA,
    "change the web page password from the default first (the banner at the top): pairing and sharing are off until then",
    true
  );

  // Different new passwords never reach the server; Escape closes the card.
  let posts = 0;
  pageA.on("request", (r) => r.url().endsWith("/auth/password") && posts++);
  await pageA.click("#vc-change-now");
  assert.ok(
    (await text(pageA, "#vc-change")).includes(
      "The password is still the default, tulip. This page can only show the node until it is changed."
    )
  );
  await pageA.fill("#vc-old", "tulip");
  await pageA.fill("#vc-new", PASSWORD);
  await pageA.fill("#vc-again", PASSWORD + "x");
  await pageA.click("#vc-change button[type=submit]");
  assert.equal(await text(pageA, "#vc-change-error"), "The new passwords do not match.");
  assert.equal(posts, 0);
  await pageA.keyboard.press("Escape");
  await pageA.waitForSelector("#vc-change", { state: "detached" });

  // A wrong current password is refused by the server.
  await pageA.click("#vc-change-now");
  await pageA.fill("#vc-old", "tulip2");
  await pageA.fill("#vc-new", PASSWORD);
  await pageA.fill("#vc-again", PASSWORD);
  await pageA.click("#vc-change button[type=submit]");
  await pageA.waitForFunction(
    () => document.getElementById("vc-change-error").textContent === "the current password is wrong"
  );
  await pageA.click("#vc-change button:text-is('Cancel')");

  await changePassword(pageA, "tulip", PASSWORD);
  assert.equal(await pageA.locator("#vc-pwbanner").count(), 0);
  assert.ok(fs.existsSync(path.join(alpha.dir, "web-password")));
  // The page under "Change password" (not the banner) says what happens to others.
  await pageA.click("#vc-change-open");
  assert.ok((await text(pageA, "#vc-change")).includes("Every other browser is logged out."));
  await pageA.mouse.click(5, 5);
  await pageA.waitForSelector("#vc-change", { state: "detached" });

  pageB = await openPage(ctxB, bravo.url);
  await logIn(pageB, "tulip");
  await changePassword(pageB, "tulip", PASSWORD);
});

step("overview of a fresh node", async () => {
  const st = await alpha.status();
  await pageA.waitForFunction(() => document.getElementById("node-name").textContent === "alpha");
  assert.equal(await pageA.isHidden("#banner"), true);
  assert.equal(await text(pageA, "#node-key"), `key ${shortFP(st.fingerprint)}`);
  assert.equal(await text(pageA, "#node-version"), st.version);
  await waitCounters(pageA, ["0", "0", "0", "0"]);
  const kv = await pageA.$$eval("#machine .kv-row", (rows) =>
    rows.map((r) => [r.querySelector("dt").textContent, r.querySelector("dd").textContent])
  );
  assert.deepEqual(kv, [
    ["Name", "alpha"],
    ["Key", shortFP(st.fingerprint)],
    ["Listening on", st.listen],
    ["Can share devices", "yes"],
    ["Can use remote devices", "yes"],
    ["Version", st.version],
    ...(st.web_fingerprint ? [["Web certificate", kv[6]?.[1]]] : [])
  ]);
  // The web certificate's, as browsers show it, so that their warning can
  // be checked against it.
  if (st.web_fingerprint) {
    assert.match(kv[6][1], /^SHA-256 ([0-9A-F]{2}:){31}[0-9A-F]{2}$/);
    assert.equal(kv[6][1].slice(8).replaceAll(":", "").toLowerCase(), st.web_fingerprint.toLowerCase());
  }
  assert.equal(await text(pageA, "#sessions"), "No peer is using a device from this machine.");
  assert.equal(await text(pageA, "#attached"), "Nothing attached.");
  assert.equal(await text(pageA, "#pairing-line"), "Pairing is closed: no pairing code is active.");
  assert.equal(await pageA.isChecked("#who-paired"), true);
  for (const [sel, want] of [
    [".card:nth-child(1) .card-label", "Peers"],
    [".card:nth-child(2) .card-label", "Shared devices"],
    [".card:nth-child(3) .card-label", "In use by peers"],
    [".card:nth-child(4) .card-label", "Attached here"]
  ])
    assert.equal(await text(pageA, sel), want);
});

step("sharing from the device table, its dialog closed by Escape and by the backdrop", async () => {
  await showView(pageA, "local");
  await localRow(pageA, "1-2").waitFor();
  const serial = localRow(pageA, "1-2");
  assert.equal(await serial.locator("td:nth-child(1) .strong").textContent(), SERIAL);
  assert.equal(await serial.locator("td:nth-child(1) .sub").textContent(), SERIAL_KEY);
  assert.equal(await serial.locator(".pill").textContent(), "not shared");
  assert.ok(await serial.locator(".pill.mute").count());
  const heads = await pageA.$$eval("#local thead th", (t) => t.map((h) => h.textContent));
  assert.deepEqual(heads, ["Device", "Port", "Class", "Speed", "Status", "Action"]);

  const shareButton = serial.locator("button:text-is('Share')");
  await shareButton.click();
  assert.equal(await dialog(pageA).locator("h2").textContent(), `Share ${SERIAL}`);
  assert.equal(await text(pageA, "label[for=share-allow]"), "Only these machines (optional, comma separated)");
  await pageA.keyboard.press("Escape");
  await pageA.waitForSelector("#modal-host", { state: "hidden" });
  // Focus returns to the button that opened the dialog.
  assert.equal(await pageA.evaluate(() => document.activeElement.getAttribute("data-fk")), "share:1-2");
  await shareButton.click();
  await dialog(pageA).waitFor();
  await pageA.mouse.click(260, 10);
  await pageA.waitForSelector("#modal-host", { state: "hidden" });
  assert.deepEqual((await alpha.status()).shares ?? [], []);

  await shareButton.click();
  await dialog(pageA).locator("button:text-is('Share')").click();
  await expectToast(pageA, `Shared ${SERIAL}`);
  assert.deepEqual((await alpha.status()).shares.map((s) => s.device), [SERIAL_KEY]);
  await waitFor(async () => (await serial.locator(".pill").textContent()) === "shared", "the shared pill");
  assert.ok(await serial.locator(".pill.info").count());

  // A device without a serial number is tied to its port; its HTML name
  // stays text.
  const odd = localRow(pageA, "1-3");
  assert.equal(await odd.locator("td:nth-child(1) .strong").textContent(), XSS);
  await odd.locator("button:text-is('Share')").click();
  assert.equal(await dialog(pageA).locator("h2").textContent(), `Share ${XSS}`);
  await pageA.fill("#share-allow", "bravo");
  await dialog(pageA).locator("button:text-is('Share')").click();
  await expectToast(pageA, `Shared ${XSS} (no serial number: tied to this USB port)`);
  const shares = (await alpha.status()).shares;
  assert.equal(shares.length, 2);
  assert.deepEqual(shares[1].allow, ["bravo"]);
  await waitFor(async () => (await odd.locator(".pill").textContent()) === "shared", "the second shared pill");

  await showView(pageA, "overview");
  await waitCounters(pageA, ["0", "2", "0", "0"]);
  assert.equal(await pageA.evaluate(() => window.__vcXss), undefined);
  assert.equal(await pageA.locator("img").count(), 0);
});

let code;
step("pairing code dialog and pairing from the other node's page", async () => {
  await pageA.click("#show-code");
  await dialog(pageA).waitFor();
  assert.equal(await dialog(pageA).locator("h2").textContent(), "Pairing code");
  code = (await text(pageA, "#pair-code-shown")).trim();
  assert.match(code, /\S{4,}/);
  const body = await dialog(pageA).textContent();
  assert.ok(body.includes('choose "Pair with a machine" (or run "velcord pair" there)'), body);
  assert.match(body, /It works once, until \d\d:\d\d:\d\d\./);
  assert.ok(body.includes("The other machine will be allowed to use the devices this computer shares."));
  assert.ok((await alpha.status()).pairing_until, "no pairing code is active on alpha");
  await dialog(pageA).locator("button:text-is('Done')").click();
  await pageA.waitForSelector("#modal-host", { state: "hidden" });
  await waitFor(
    async () => /^Pairing is open until \d\d:\d\d:\d\d \(a pairing code is shown\)\.$/.test(await text(pageA, "#pairing-line")),
    "the open pairing line"
  );

  await pageB.click("#pair-open");
  await dialog(pageB).waitFor();
  assert.equal(await dialog(pageB).locator("h3").textContent(), "On this network");
  assert.equal(await text(pageB, "label[for=pair-addr]"), "Its address");
  assert.equal(await text(pageB, "label[for=pair-code]"), "Pairing code");
  // The nodes here do not announce themselves; the browse ends in one of
  // its three outcomes.
  await waitFor(async () => {
    const t = await dialog(pageB).locator(".found").textContent();
    return t !== "Looking..." && t;
  }, "the network browse", 15000);
  await checkA11y(pageB, "pair dialog", 5);
  await pageB.click("#modal-host button:text-is('Pair')");
  await expectToast(pageB, "Enter both the address and the code", true);
  assert.equal(await dialog(pageB).count(), 1);

  await pageB.fill("#pair-addr", `  ${alpha.addr} `);
  await pageB.fill("#pair-code", code);
  await pageB.press("#pair-code", "Enter");
  await pageB.waitForSelector("#modal-host", { state: "hidden" });
  await expectToast(pageB, "Paired with alpha. Open Peers to see what it shares.");
  const peers = (await bravo.status()).peers;
  assert.deepEqual(
    peers.map((p) => [p.name, p.addr]),
    [["alpha", alpha.addr]]
  );
  await waitCounters(pageB, ["1", "0", "0", "0"]);
});

step("who may use a share: check boxes of the paired machines", async () => {
  // bravo, paired a moment ago.
  await waitCounters(pageA, ["1", "2", "0", "0"]);
  await showView(pageA, "local");
  const item = (name) => pageA.locator("#shares li", { has: pageA.locator(`.strong:text-is(${JSON.stringify(name)})`) });
  const serial = item(`${SERIAL} (${SERIAL_KEY})`);
  await waitFor(async () => (await serial.count()) === 1 && (await serial.locator(".allow").textContent()), "the share list");
  assert.equal(await serial.locator(".allow").textContent(), "Usable by every paired machine");
  assert.equal(await item(`${XSS} (1234:5678)`).locator(".allow").textContent(), "Usable by bravo");
  // The device table says it too.
  assert.equal(await localRow(pageA, "1-3").locator(".allow").textContent(), "Usable by bravo");

  await serial.locator("button").click();
  assert.equal(await dialog(pageA).locator("h2").textContent(), `Who may use ${SERIAL} (${SERIAL_KEY})?`);
  assert.equal(await pageA.isChecked("#allow-every"), true);
  const boxes = dialog(pageA).locator(".allow-list label");
  assert.deepEqual(await boxes.allTextContents(), ["bravo"]);
  await checkA11y(pageA, "allow dialog", 4);
  // Ticking a machine chooses "only these".
  await boxes.first().click();
  assert.equal(await pageA.isChecked("#allow-only"), true);
  await dialog(pageA).locator("button:text-is('Save')").click();
  await expectToast(pageA, `Only bravo may use ${SERIAL} (${SERIAL_KEY}) now`);
  const allowOf = async () => (await alpha.status()).shares.find((x) => x.device === SERIAL_KEY).allow ?? [];
  assert.deepEqual(await allowOf(), ["bravo"]);
  await waitFor(async () => (await serial.locator(".allow").textContent()) === "Usable by bravo", "the new list");

  // "Only these" with nothing ticked is refused on the page.
  await serial.locator("button").click();
  await boxes.first().click();
  assert.equal(await pageA.isChecked("#allow-only"), true);
  await dialog(pageA).locator("button:text-is('Save')").click();
  await expectToast(pageA, "Tick at least one machine, or choose every paired machine", true);
  await pageA.check("#allow-every");
  await dialog(pageA).locator("button:text-is('Save')").click();
  await expectToast(pageA, `Every paired machine may use ${SERIAL} (${SERIAL_KEY}) now`);
  assert.deepEqual(await allowOf(), []);
  assert.equal((await alpha.status()).shares.length, 2);
});

step("peers view: device list, attach with a double click, attachments", async () => {
  let attachCalls = 0;
  pageB.on("request", (r) => r.url().endsWith("/api/Attach") && attachCalls++);
  await showView(pageB, "peers");
  const peer = pageB.locator("#peer-list .peer");
  await peer.waitFor();
  assert.equal(await peer.count(), 1);
  assert.equal(await peer.locator(".peer-name").textContent(), "alpha");
  assert.ok((await peer.locator(".sub").first().textContent()).endsWith(` · ${alpha.addr}`));
  assert.equal(await peer.locator("button.btn").first().textContent(), "Reverse: off");
  assert.equal(await text(pageB, "#peer-detail h2"), "Devices");

  await peer.locator(".peer-main").click();
  await pageB.waitForFunction(() => document.querySelector(".peer.selected") !== null);
  await waitFor(async () => (await text(pageB, "#peer-detail h2")) === "Shared with you by alpha", "the device list");
  const row = pageB.locator("#peer-detail li", { has: pageB.locator(`.strong:text-is("${SERIAL}")`) });
  await row.waitFor();
  assert.ok((await row.locator(".sub").textContent()).startsWith(SERIAL_KEY));
  await pageB.locator(`#peer-detail li .strong:text-is("${XSS}")`).waitFor();

  await row.locator("button:text-is('Attach')").dblclick();
  await expectToast(pageB, `Attaching ${SERIAL}: see Attachments`);
  await row.locator(".pill.ok:text-is('attached')").waitFor({ timeout: 30000 });
  assert.equal(attachCalls, 1, "a double click attached twice");
  // A device this node holds is offered for detaching, never a second time.
  assert.equal(await row.locator("button:text-is('Attach')").count(), 0);
  assert.equal(await row.locator("button:text-is('Detach')").count(), 1);
  const att = await waitFor(async () => {
    const a = (await bravo.status()).attachments || [];
    return a.length === 1 && a[0].state === "attached" && a[0];
  }, "the attachment on bravo", 30000);
  assert.deepEqual([att.peer, att.device], ["alpha", SERIAL_KEY]);

  await showView(pageB, "attach");
  const heads = await pageB.$$eval("#attachments thead th", (t) => t.map((h) => h.textContent));
  assert.deepEqual(heads, ["Device", "From", "State", "Details", "Detach"]);
  assert.ok(att.where);
  const cells = await waitFor(async () => {
    const c = await pageB.$$eval("#attachments tbody td", (t) => t.map((e) => e.textContent));
    return c[2] === "attached" && c;
  }, "the attached row");
  assert.equal(cells[0], `${SERIAL} (${SERIAL_KEY})`);
  assert.match(cells[1], /^alpha/);
  assert.equal(cells[3].slice(0, att.where.length), att.where);
  assert.equal(cells[4], "Detach");
  assert.equal(await pageB.locator("#attachments .pill.ok").count(), 1);

  await showView(pageB, "overview");
  await waitCounters(pageB, ["1", "0", "0", "1"]);
  assert.equal(await text(pageB, "#attached .strong"), `${SERIAL} (${SERIAL_KEY}) from alpha`);
  assert.equal(await pageB.locator("#attached .sub").first().textContent(), att.where);

  await waitCounters(pageA, ["1", "2", "1", "0"]);
  const session = pageA.locator("#sessions li");
  assert.match(await session.locator(".strong").textContent(), /^1-2( |$)/);
  // The clock as everywhere else, whatever the browser's locale.
  assert.match(await session.locator(".sub").first().textContent(), /^since (\d{4}-\d\d-\d\d )?\d\d:\d\d:\d\d$/);
  assert.equal(await session.locator(".pill.warn").textContent(), "bravo");
  await showView(pageA, "local");
  await waitFor(
    async () => (await localRow(pageA, "1-2").locator(".pill.warn").textContent()) === "in use by bravo",
    "the in-use pill"
  );
});

step("screenshots of every view in both palettes", async () => {
  await screenshots(pageA, "alpha");
  await screenshots(pageB, "bravo");
  for (const f of ["alpha-overview-light.png", "bravo-attach-dark.png", "bravo-attach-dark-390x844.png", "alpha-local-light-2560x1200.png"])
    assert.ok(fs.statSync(path.join(SHOTS, f)).size > 5000, f);
});

step("a phone-sized window: a compact menu and card rows", async () => {
  const own = pageB.viewportSize();
  await pageB.setViewportSize({ width: 390, height: 844 });
  try {
    await showView(pageB, "overview");
    // The first screen shows the overview itself, not only navigation.
    const top = await pageB.evaluate(() => document.querySelector("#view-overview .cards").getBoundingClientRect().top);
    assert.ok(top < 300, `the overview starts ${top} px down`);
    assert.equal(await pageB.isVisible("#menu-toggle"), true);
    assert.equal(await pageB.isVisible("#show-code"), false);
    await pageB.click("#menu-toggle");
    assert.equal(await pageB.getAttribute("#menu-toggle", "aria-expanded"), "true");
    await pageB.locator("#show-code").waitFor();
    assert.equal(await pageB.isVisible("#vc-logout"), true);
    await checkA11y(pageB, "phone menu", 8);
    await pageB.click("#menu-toggle");
    await pageB.locator("#show-code").waitFor({ state: "hidden" });

    // Each table row is a card whose cells run the full width with their
    // column's name beside them, not a column one word wide.
    await showView(pageB, "attach");
    await pageB.locator("#attachments tbody tr").waitFor();
    const cells = await pageB.$$eval("#attachments tbody td", (tds) =>
      tds.map((td) => ({ label: td.getAttribute("data-label"), width: td.getBoundingClientRect().width }))
    );
    assert.deepEqual(cells.map((c) => c.label), [null, "From", "State", "Details", null]);
    for (const c of cells) assert.ok(c.width > 300, JSON.stringify(cells));
    const state = await pageB.evaluate(() => {
      const td = document.querySelector('#attachments td[data-label="State"]');
      return { height: td.getBoundingClientRect().height, page: document.documentElement.scrollWidth };
    });
    assert.ok(state.height < 40, `the state cell is ${state.height} px high`);
    assert.ok(state.page <= 390, `the page is ${state.page} px wide`);
    await checkA11y(pageB, "phone attachments", 4);
  } finally {
    await pageB.setViewportSize(own);
  }
});

// What the nodes' newer records carry, seen through the page: plain tests,
// so that a node without them fails only here and leaves the state as the
// next steps need it.
function newer(name, fn) {
  test(name, async (t) => {
    if (broken) {
      t.skip(`after the failure of "${broken}"`);
      return;
    }
    await fn(t);
  });
}

newer("the sharing side names the device beside the bus id", async () => {
  await showView(pageA, "overview");
  await waitFor(
    async () => (await text(pageA, "#sessions .strong")) === `1-2 ${SERIAL} (${SERIAL_KEY})`,
    "the session's device name"
  );
});

newer("a peer shows when this node last heard from it", async () => {
  await showView(pageB, "peers");
  await pageB.locator("#peer-list .peer .pill.ok:text-is('online')").waitFor();
  assert.match(await text(pageB, "#peer-list .contact"), /^online · last heard \d\d:\d\d:\d\d$/);
});

newer("a waiting attachment tries again at once on Retry now", async () => {
  const cli = (...a) => spawnSync(VELCORD, ["--dir", bravo.dir, ...a], { encoding: "utf8" });
  assert.equal(cli("attach", "alpha", "9-9").status, 0);
  try {
    await showView(pageB, "attach");
    const row = pageB.locator("#attachments tbody tr", { has: pageB.locator('.strong:text-is("9-9")') });
    await row.locator("button:text-is('Retry now')").waitFor();
    assert.match(await row.locator(".waiting").textContent(), /since \d\d:\d\d:\d\d/);
    await row.locator("button:text-is('Retry now')").click();
    await expectToast(pageB, "Trying 9-9 from alpha again now");
  } finally {
    assert.equal(cli("detach", "alpha", "9-9").status, 0);
  }
});

newer("with its peer gone an attachment still shows its device's name", async () => {
  await alpha.stop();
  try {
    // A fresh page: nothing learned from alpha's list.
    await pageB.reload();
    await showView(pageB, "overview");
    await waitFor(
      async () => (await text(pageB, "#attached .strong")) === `${SERIAL} (${SERIAL_KEY}) from alpha`,
      "the attachment's name while alpha is down"
    );
  } finally {
    await alpha.start();
    await logIn(pageA, PASSWORD);
    await waitFor(async () => {
      const a = (await bravo.status()).attachments || [];
      return a.length === 1 && a[0].state === "attached";
    }, "the attachment back on bravo", 30000);
    // As the later steps knew it.
    await pageB.reload();
    await pageB.waitForFunction(() => document.getElementById("node-name").textContent === "bravo");
  }
});

step("keyboard, labels and contrast in both palettes", async () => {
  for (const [page, who] of [
    [pageA, "alpha"],
    [pageB, "bravo"]
  ]) {
    for (const v of VIEWS) {
      await showView(page, v);
      // The side bar alone holds eight controls.
      await checkA11y(page, `${who} ${v}`, 8);
    }
  }
});

step("reverse connect on and off", async () => {
  await showView(pageB, "peers");
  const peer = pageB.locator("#peer-list .peer");
  await peer.locator("button:text-is('Reverse: off')").click();
  assert.equal(await dialog(pageB).locator("h2").textContent(), "Reverse connect to alpha?");
  assert.ok((await dialog(pageB).textContent()).includes("without its own allow list"));
  await dialog(pageB).locator("button:text-is('Turn on')").click();
  await expectToast(pageB, "Reverse connect to alpha is on");
  assert.equal((await bravo.status()).peers[0].reverse, true);
  await peer.locator("button:text-is('Reverse: on')").click();
  await expectToast(pageB, "Reverse connect to alpha is off");
  assert.equal((await bravo.status()).peers[0].reverse ?? false, false);
  await peer.locator("button:text-is('Reverse: off')").waitFor();
});

step("who can connect: any machine only after confirming, and back", async () => {
  await showView(pageA, "overview");
  await pageA.click("label:has(#who-any)");
  assert.equal(await dialog(pageA).locator("h2").textContent(), "Let any machine connect?");
  assert.equal(await pageA.isChecked("#who-paired"), true);
  await dialog(pageA).locator("button:text-is('Cancel')").click();
  assert.equal((await alpha.status()).paired_only, true);
  assert.equal(await pageA.isChecked("#who-paired"), true);

  await pageA.click("label:has(#who-any)");
  await dialog(pageA).locator("button:text-is('Allow any machine')").click();
  await expectToast(pageA, "Any machine can connect now; unpaired ones are refused after connecting");
  assert.equal((await alpha.status()).paired_only, false);
  await waitFor(() => pageA.isChecked("#who-any"), "the any machine radio");

  await pageA.click("label:has(#who-paired)");
  await expectToast(pageA, "Only paired machines can connect now");
  assert.equal((await alpha.status()).paired_only, true);
});

step("detach and stop sharing after confirming", async () => {
  await showView(pageB, "attach");
  await pageB.click("#attachments button:text-is('Detach')");
  assert.equal(await dialog(pageB).locator("h2").textContent(), `Detach ${SERIAL} (${SERIAL_KEY}) from alpha?`);
  assert.equal(
    await dialog(pageB).locator("p").textContent(),
    "It is unplugged from this computer and no longer reconnected. alpha keeps sharing it."
  );
  await dialog(pageB).locator("button:text-is('Detach')").click();
  await expectToast(pageB, `Detached ${SERIAL} (${SERIAL_KEY}) from alpha`);
  assert.deepEqual((await bravo.status()).attachments ?? [], []);
  await waitFor(
    async () => (await text(pageB, "#attachments")) === "Nothing attached. Open Peers, choose a machine and attach one of its devices.",
    "the empty attachments text"
  );

  // Attached by vendor and product only, from the command line: the page
  // still knows the device as held, and detaches it by what was typed.
  const cli = spawnSync(VELCORD, ["--dir", bravo.dir, "attach", "alpha", "0403:6001"], { encoding: "utf8" });
  assert.equal(cli.status, 0, cli.stderr);
  await showView(pageB, "peers");
  await pageB.locator("#peer-list .peer-main").click();
  const row = pageB.locator("#peer-detail li", { has: pageB.locator(`.strong:text-is("${SERIAL}")`) });
  await row.locator("button:text-is('Detach')").waitFor();
  assert.equal(await row.locator("button:text-is('Attach')").count(), 0);
  await row.locator("button:text-is('Detach')").click();
  assert.match(await dialog(pageB).locator("h2").textContent(), /^Detach .*0403:6001.* from alpha\?$/);
  await dialog(pageB).locator("button:text-is('Detach')").click();
  // The first detach's toast may still be up: the node tells.
  await waitFor(async () => ((await bravo.status()).attachments ?? []).length === 0, "the detach on bravo");
  await row.locator("button:text-is('Attach')").waitFor();

  await showView(pageA, "local");
  await localRow(pageA, "1-2").locator("button:text-is('Stop sharing')").click();
  assert.equal(await dialog(pageA).locator("h2").textContent(), `Stop sharing ${SERIAL}?`);
  assert.equal(
    await dialog(pageA).locator("p").textContent(),
    "Any machine using it loses it now, and it returns to this computer."
  );
  assert.equal(await dialog(pageA).locator("button.danger").textContent(), "Stop sharing");
  await dialog(pageA).locator("button.danger").click();
  await expectToast(pageA, `Stopped sharing ${SERIAL}`);
  assert.deepEqual((await alpha.status()).shares.map((s) => s.device), ["1-3"]);
});

step("unpair after a red confirmation", async () => {
  await showView(pageB, "peers");
  await pageB.locator("#peer-list .peer-main").click();
  await pageB.click("#peer-list button:text-is('Unpair')");
  assert.equal(await dialog(pageB).locator("h2").textContent(), "Unpair alpha?");
  await dialog(pageB).locator("button.danger:text-is('Unpair')").click();
  await expectToast(pageB, "Unpaired alpha");
  assert.deepEqual((await bravo.status()).peers ?? [], []);
  await waitFor(async () => (await text(pageB, "#peer-list")).startsWith("No peers yet."), "the empty peer list");
  assert.equal(await text(pageB, "#peer-detail h2"), "Devices");
});

// Every session ends (the password is set on the machine itself), so the
// page's next call brings the login overlay over whatever is open.
async function endSessions(page, node) {
  const r = spawnSync(VELCORD, ["--dir", node.dir, "web", "set-password"], { input: PASSWORD + "\n", encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
  await page.waitForSelector("#vc-login", { state: "visible" });
}

async function keysState(page) {
  return page.evaluate(() => ({
    focus: document.activeElement.id,
    inert: [document.getElementById("side").inert, document.getElementById("main").inert]
  }));
}

step("the login overlay keeps the keys over an open dialog or password card", async () => {
  const held = { focus: "vc-password", inert: [true, true] };
  await pageB.click("#pair-open");
  await dialog(pageB).waitFor();
  await endSessions(pageB, bravo);
  assert.deepEqual(await keysState(pageB), held);
  await pageB.keyboard.press("Escape");
  assert.deepEqual(await keysState(pageB), held);
  assert.equal(await dialog(pageB).count(), 1);
  // What is typed next is the password, and Enter logs in.
  await pageB.keyboard.type(PASSWORD);
  assert.equal(await pageB.inputValue("#vc-password"), PASSWORD);
  await Promise.all([pageB.waitForEvent("load"), pageB.keyboard.press("Enter")]);
  await pageB.waitForSelector("#vc-account");

  await pageB.click("#vc-change-open");
  await endSessions(pageB, bravo);
  await pageB.keyboard.press("Escape");
  assert.deepEqual(await keysState(pageB), held);
  assert.equal(await pageB.locator("#vc-change").count(), 1);
  await logIn(pageB, PASSWORD);
});

step("banner while the node is down, login again when it is back", async () => {
  await showView(pageA, "overview");
  const before = await counters(pageA);
  await alpha.stop();
  await pageA.waitForSelector("#banner", { state: "visible" });
  assert.match(await text(pageA, "#banner"), /lost contact with the velcord service/);
  assert.equal(await text(pageA, "#node-name"), "");
  assert.deepEqual(await counters(pageA), before);

  // The restarted node has forgotten the session: the next call shows the
  // login overlay, and logging in brings the page back.
  await alpha.start();
  await logIn(pageA, PASSWORD);
  await pageA.waitForFunction(() => document.getElementById("node-name").textContent === "alpha");
  assert.equal(await pageA.isHidden("#banner"), true);

  // Logging out ends the session: the reloaded page asks for the password.
  await Promise.all([pageA.waitForEvent("load"), pageA.click("#vc-logout")]);
  await pageA.waitForSelector("#vc-login", { state: "visible" });
  assert.equal(await pageA.locator("#vc-account").count(), 0);
});

// A bridge of the page's own, defined before the page loads (the server's
// bridge then stays out): it answers with records a node could not easily be
// made to send, names made of HTML among them, and counts the calls.
function stubBridge(x) {
  const calls = (window.__calls = {});
  let release;
  const first = new Promise((r) => (release = r));
  window.__release = release;
  window.__down = false;
  const remote = [
    { busid: "1-1", key: "dead:beef", description: x, class: "-", speed: "12M", shared: false, state: "in use (by another node)", present: true },
    { busid: "1-4", key: "aaaa:bbbb", description: "Gone Disk", class: "-", speed: "-", shared: false, state: "unplugged", present: false },
    { busid: "1-5", key: "cccc:dddd", description: "Free Pad", class: "-", speed: "12M", shared: false, state: "free", present: true }
  ];
  const overview = {
    reachable: true, name: x, key: "abcd-ef01-2345-6789", version: x, listen: x,
    canShare: true, canAttach: false, attachNote: x, pairedOnly: true, accepts: x,
    pairingOpen: "12:00:00", refused: "5 since the service started",
    peers: [
      { name: x, addr: "10.0.0.2:7373", key: "1111-2222-3333-4444", relation: x, canList: true, reverse: false, canReverse: true, link: x },
      { name: "quiet", addr: "", key: "5555-6666-7777-8888", relation: "Uses this machine's devices", canList: false, reverse: false, canReverse: false, link: "" },
      { name: "slow", addr: "10.0.0.3:7373", key: "9999-aaaa-bbbb-cccc", relation: "Both ways", canList: true, reverse: true, canReverse: true, link: "" }
    ],
    shares: [{ device: x, allow: x }],
    sessions: [{ peer: x, busid: "1-1", started: "2026-01-01T10:00:00Z" }],
    attachments: [{ peer: x, device: "dead:beef", state: "lost", last_error: x, since: "2026-01-01T10:00:00Z", attempts: 3 }]
  };
  const ops = {
    GetOverview: async (n) => {
      if (n === 1) await first;
      if (window.__down) return { reachable: false, error: "The velcord service is starting or has stopped. Check the log." };
      if (window.__key) {
        const att = { peer: "alpha", device: window.__key, state: "attached", where: "vhci port 3", since: "2026-01-01T10:00:00Z", attempts: 0 };
        return { ...overview, attachments: [att] };
      }
      return window.__noShare ? { ...overview, canShare: false, shareNote: x } : overview;
    },
    GetLocal: async () => [
      window.__key
        ? { busid: "3-1", key: window.__key, description: window.__name, class: "Mass Storage", speed: "5G", shared: false, state: "-", present: true }
        : { busid: "1-1", key: "dead:beef", description: x, class: x, speed: "480M", shared: true, state: "in use by " + x, present: true }
    ],
    // "slow" answers only when the test says so, with a list of its own.
    GetRemote: async (n, peer) => {
      if (peer !== "slow") return remote;
      await new Promise((r) => (window.__releaseSlow = r));
      return [{ busid: "9-9", key: "9999:9999", description: "Slow Thing", class: "-", speed: "-", shared: false, state: "free", present: true }];
    },
    Discover: async () => [
      { name: x, addr: "10.0.0.9:7373", role: "share", key: "aaaa-bbbb-cccc-dddd", web: "", duplicate: true },
      { name: "both", addr: "10.0.0.10:7373", role: "both", key: "eeee-ffff-0000-1111", web: "", duplicate: false }
    ],
    PairCode: async () => ({ code: x, expires: "12:00:00" }),
    Attach: () => new Promise((r) => setTimeout(r, 150)),
    Unpair: async () => {
      throw "peer: " + x;
    }
  };
  window.native = {
    App: new Proxy({}, {
      get: (_, m) => (...args) => {
        calls[m] = (calls[m] || 0) + 1;
        return ops[m] ? ops[m](calls[m], ...args) : Promise.reject(`no ${String(m)} in this test`);
      }
    })
  };
}

step("texts from the node are shown as text, never run", async () => {
  const page = await ctxB.newPage();
  page.on("pageerror", (e) => pageErrors.push(`stub: ${e.message}`));
  await page.addInitScript(stubBridge, XSS);
  await page.goto(bravo.url);
  // Before the first overview only the banner speaks.
  await page.waitForSelector("#banner", { state: "visible" });
  assert.equal(await text(page, "#banner"), "Connecting to the velcord service...");
  await page.evaluate(() => window.__release());
  await page.waitForSelector("#banner", { state: "hidden" });
  assert.equal(await text(page, "#node-name"), XSS);
  assert.equal(await text(page, "#node-version"), XSS);
  await waitCounters(page, ["3", "1", "1", "1"]);
  const kv = await page.$$eval("#machine dd", (d) => d.map((e) => e.textContent));
  assert.deepEqual(kv, [XSS, "abcd-ef01-2345-6789", XSS, "yes", "no, see below", XSS]);
  assert.equal(await text(page, "#machine-notes .note-title"), "Using devices from other machines");
  assert.equal(
    await text(page, "#pairing-line"),
    "Pairing is open until 12:00:00 (a pairing code is shown). Refused unpaired connections: 5 since the service started."
  );
  assert.equal(await text(page, "#sessions .pill.warn"), XSS);
  // The attachment's name is learned from the peer's list, once.
  await waitFor(async () => (await text(page, "#attached .strong")) === `${XSS} (dead:beef) from ${XSS}`, "the learned name");
  assert.equal(await text(page, "#attached .pill.warn"), "lost");

  // The node going away: the banner with its text, nothing else changes.
  await page.evaluate(() => (window.__down = true));
  await waitFor(
    async () => (await text(page, "#banner")) === "The velcord service is starting or has stopped. Check the log.",
    "the node's error in the banner"
  );
  assert.equal(await text(page, "#node-name"), "");
  assert.deepEqual(await counters(page), ["3", "1", "1", "1"]);
  await page.evaluate(() => (window.__down = false));
  await page.waitForSelector("#banner", { state: "hidden" });

  await showView(page, "local");
  await page.locator("#local tbody tr").waitFor();
  assert.equal(await text(page, "#local .pill.warn"), `in use by ${XSS}`);
  // A node that cannot share shows why instead of the table.
  await page.evaluate(() => (window.__noShare = true));
  await page.locator("#local .note").waitFor();
  assert.equal(await text(page, "#local .note-title"), "Sharing is not available on this computer");
  assert.equal(await text(page, "#local .note div:nth-child(2)"), XSS);
  assert.equal(await page.locator("#local table").count(), 0);
  await page.evaluate(() => (window.__noShare = false));
  await page.locator("#local tbody tr").waitFor();
  await showView(page, "attach");
  const cells = await page.$$eval("#attachments tbody td", (t) => t.map((c) => c.textContent));
  assert.deepEqual([cells[0], cells[1], cells[2], cells[4]], [`${XSS} (dead:beef)`, XSS, "lost", "Retry nowDetach"]);
  assert.ok(cells[3].startsWith(XSS + "lost since "), cells[3]);

  await showView(page, "peers");
  assert.equal(await page.locator("#peer-list .peer").count(), 3);
  const quiet = page.locator("#peer-list .peer", { has: page.locator('.peer-name:text-is("quiet")') });
  assert.equal(await quiet.locator("button:text-matches('^Reverse')").count(), 0);
  await quiet.locator(".peer-main").click();
  assert.match(await text(page, "#peer-detail"), /quiet paired with this computer to use its devices/);

  // A list that arrives after another peer was chosen is dropped.
  const slow = page.locator("#peer-list .peer", { has: page.locator('.peer-name:text-is("slow")') });
  await slow.locator(".peer-main").click();
  await waitFor(async () => (await text(page, "#peer-detail")).endsWith("Asking slow..."), "the question to slow");
  const odd = page.locator("#peer-list .peer").first();
  assert.equal(await odd.locator(".peer-name").textContent(), XSS);
  await odd.click({ position: { x: 5, y: 5 } });
  await waitFor(async () => (await text(page, "#peer-detail h2")) === `Shared with you by ${XSS}`, "the stub's list");
  await page.evaluate(() => window.__releaseSlow());
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.equal(await text(page, "#peer-detail h2"), `Shared with you by ${XSS}`);
  assert.equal(await page.locator('#peer-detail .strong:text-is("Slow Thing")').count(), 0);
  assert.equal(await page.locator('#peer-detail .strong:text-is("Free Pad")').count(), 1);
  const item = (name) => page.locator("#peer-detail li", { has: page.locator(`.strong:text-is(${JSON.stringify(name)})`) });
  // The device this computer attaches shows its attachment's state (lost
  // here: not the green "attached") and can be detached, not attached
  // again; another node's device cannot be attached; an absent one has no
  // button.
  assert.equal(await item(XSS).locator(".pill").last().textContent(), "lost");
  assert.equal(await item(XSS).locator(".pill.ok").count(), 0);
  assert.deepEqual(await item(XSS).locator("button").allTextContents(), ["Detach"]);
  assert.equal(await item("Gone Disk").locator("button").count(), 0);
  assert.equal(await item("Free Pad").locator("button").textContent(), "Attach");

  await item("Free Pad").locator("button").dblclick();
  await expectToast(page, "Attaching Free Pad: see Attachments");
  assert.equal(await page.evaluate(() => window.__calls.Attach), 1);

  // A refused action shows the node's words in a red toast.
  await odd.locator("button:text-is('Unpair')").click();
  assert.equal(await dialog(page).locator("h2").textContent(), `Unpair ${XSS}?`);
  await dialog(page).locator("button.danger").click();
  await expectToast(page, `peer: ${XSS}`, true);

  await page.click("#pair-open");
  const rows = page.locator("#modal-host .found-row");
  await rows.first().waitFor();
  assert.deepEqual(await rows.locator(".sub").allTextContents(), [
    "10.0.0.9:7373 · shares devices · key aaaa-bbbb-cccc-dddd",
    "10.0.0.10:7373 · shares and uses · key eeee-ffff-0000-1111"
  ]);
  // An entry whose name or key another entry announces too is marked.
  assert.deepEqual(await rows.locator(".strong").allTextContents(), [
    XSS + " same name or key as another entry",
    "both"
  ]);
  assert.equal(await rows.first().locator(".pill.warn").count(), 1);
  await rows.first().click({ position: { x: 5, y: 5 } });
  assert.equal(await page.inputValue("#pair-addr"), "10.0.0.9:7373");
  assert.equal(await page.evaluate(() => document.activeElement.id), "pair-code");
  await page.keyboard.press("Escape");

  await page.click("#show-code");
  assert.equal(await text(page, "#pair-code-shown"), XSS);
  await page.keyboard.press("Escape");

  assert.equal(await page.evaluate(() => window.__vcXss), undefined);
  assert.equal(await page.locator("img").count(), 0);
  await page.close();
});

step("toasts last 3.5 seconds, error toasts 7", async () => {
  const page = await ctxB.newPage();
  await page.clock.install();
  await page.addInitScript(stubBridge, XSS);
  await page.goto(bravo.url);
  await page.clock.runFor(100);
  await page.evaluate(() => window.__release());
  await page.waitForFunction(() => document.getElementById("node-name").textContent !== "");
  await showView(page, "peers");
  const odd = page.locator("#peer-list .peer").first();
  await odd.locator("button:text-is('Unpair')").click();
  await dialog(page).locator("button.danger").click();
  await expectToast(page, `peer: ${XSS}`, true);
  await page.clock.runFor(6900);
  assert.equal(await page.isVisible("#toast"), true);
  await page.clock.runFor(200);
  assert.equal(await page.isHidden("#toast"), true);

  await odd.locator(".peer-main").click();
  await page.locator("#peer-detail button:text-is('Attach')").click();
  await page.clock.runFor(200);
  await expectToast(page, "Attaching Free Pad: see Attachments");
  await page.clock.runFor(3300);
  assert.equal(await page.isVisible("#toast"), true);
  await page.clock.runFor(200);
  assert.equal(await page.isHidden("#toast"), true);
  await page.close();
});

step("a long device name or key keeps the row's button in the table", async () => {
  const page = await ctxB.newPage();
  page.on("pageerror", (e) => pageErrors.push(`long names: ${e.message}`));
  // The desktop window's default size.
  await page.setViewportSize({ width: 1100, height: 720 });
  await page.addInitScript(stubBridge, XSS);
  // A real memory stick's key, and a product name without spaces.
  await page.addInitScript(() => {
    window.__key = "0781:5583:" + "4C530001230101119482".repeat(3).slice(0, 48);
    window.__name = "UltraFitFlashDriveWithAVeryLongProductNameAndNoSpaces";
  });
  await page.goto(bravo.url);
  await page.evaluate(() => window.__release());
  for (const v of ["local", "attach"]) {
    await showView(page, v);
    await page.locator(`#view-${v} td.act button`).waitFor();
    const box = await page.evaluate((v) => {
      const b = document.querySelector(`#view-${v} td.act button`).getBoundingClientRect();
      const w = document.querySelector(`#view-${v} .table-wrap`).getBoundingClientRect();
      return { button: [b.left, b.right], wrap: [w.left, w.right], page: document.documentElement.scrollWidth };
    }, v);
    assert.ok(box.button[0] >= box.wrap[0] && box.button[1] <= box.wrap[1], `${v}: ${JSON.stringify(box)}`);
    assert.ok(box.page <= 1100, `${v}: ${JSON.stringify(box)}`);
  }
  await page.close();
});

// A node's records with everything the page shows beside a device: the
// device a row resolved to, traffic, stalls, waiting and next tries, peers'
// contact, allow lists and the web certificate. Records each call's
// arguments.
function richBridge() {
  const args = (window.__args = []);
  const ago = (s) => new Date(Date.now() - s * 1000).toISOString();
  const soon = new Date(Date.now() + 30000).toISOString();
  window.__down = false;
  const overview = {
    reachable: true, name: "desk", key: "abcd-ef01-2345-6789", version: "0.2.1", listen: "0.0.0.0:3241",
    canShare: true, canAttach: true, pairedOnly: true, accepts: "paired machines only",
    webFingerprint: "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
    peers: ["pi", "node10", "lab", "node2", "old"].map((name) => ({
      name, addr: name === "old" ? "" : "10.0.0.2:3241", key: "1111-2222-3333-4444", relation: "Both ways",
      canList: name !== "old", reverse: false, canReverse: name !== "old", link: "",
      ...(name === "pi" ? { online: true, lastHeard: ago(2) } : {}),
      ...(name === "lab" ? { online: false, lastHeard: ago(600) } : {}),
      ...(name === "node2" ? { online: false } : {})
    })),
    shares: [
      { device: "04b8:0005", allow: "node2, ghost", allowList: ["node2", "ghost"] },
      { device: "0403:6001:A10K3", allow: "all trusted peers", allowList: [] }
    ],
    sessions: [
      { peer: "node10", busid: "1-4", started: ago(300), key: "0403:6001:A10K3", description: "FT232R USB UART", bytes_in: 1258291, bytes_out: 40960, last_traffic: ago(1) },
      { peer: "node2", busid: "1-2", started: ago(100) }
    ],
    attachments: [
      { peer: "pi", device: "1-3", key: "04b8:0005:L3150X", description: "ET-2710 Series", busid: "1-3", state: "attached", where: "vhci port 2",
        since: ago(900), attempts: 0, bytes_in: 512, bytes_out: 3 << 20, last_traffic: ago(5), stalled: true },
      { peer: "pi", device: "0483:374b", state: "waiting", since: ago(60), next_try: soon, attempts: 3,
        last_error: "pi refused the import: it does not share 0483:374b with this node" },
      { peer: "lab", device: "0403:6001", key: "0403:6001:A10K3", description: "FT232R USB UART", busid: "2-1", state: "lost", since: ago(30), next_try: soon, attempts: 1 }
    ]
  };
  const dev = (busid, key, description, state) => ({ busid, key, description, class: "-", speed: "12M", shared: false, state, present: true });
  const ops = {
    GetOverview: async () => (window.__down ? { reachable: false, error: "The velcord service is starting or has stopped. Check the log." } : overview),
    GetRemote: async (peer) =>
      peer !== "pi"
        ? []
        : [
            dev("1-10", "dddd:0010", "Board", "free"),
            dev("1-3", "04b8:0005:L3150X", "ET-2710 Series", "in use (by desk)"),
            dev("1-5", "0483:374b:066DFF", "STLink", "free"),
            dev("1-7", "1a86:7523", "CH340", "in use (by you)"),
            dev("1-9", "dddd:0009", "Board", "free")
          ],
    GetLocal: async () => [
      { ...dev("3-1", "04b8:0005:L3150X", "ET-2710 Series", "-"), shared: true },
      { ...dev("1-10", "aaaa:0010", "Hub 10", "-") },
      { ...dev("1-4", "0403:6001:A10K3", "FT232R USB UART", "in use by node10"), shared: true },
      { ...dev("1-2", "aaaa:0002", "Hub 2", "-") }
    ]
  };
  window.native = {
    App: new Proxy({}, {
      get: (_, m) => (...a) => {
        args.push([m, ...a]);
        return ops[m] ? ops[m](...a) : Promise.resolve(m === "Share" ? a[0] : null);
      }
    })
  };
}

step("device names, traffic, stalls, waiting rows and peers' contact", async () => {
  const page = await ctxB.newPage();
  page.on("pageerror", (e) => pageErrors.push(`rich: ${e.message}`));
  await page.addInitScript(richBridge);
  await page.goto(bravo.url);
  const calls = (m) => page.evaluate((m) => window.__args.filter((c) => c[0] === m).map((c) => c.slice(1)), m);
  const CLOCK = "\\d\\d:\\d\\d:\\d\\d";

  await page.waitForFunction(() => document.getElementById("node-name").textContent === "desk");
  // Natural order: node2 before node10; the names as every front end gives them.
  const rows = async (sel) => page.locator(sel).allTextContents();
  assert.deepEqual(await rows("#sessions .strong"), ["1-2", "1-4 FT232R USB UART (0403:6001:A10K3)"]);
  assert.match((await rows("#sessions .traffic"))[0], new RegExp(`^traffic: 1\\.2 MiB in, 40 KiB out, last ${CLOCK}$`));
  assert.deepEqual(await rows("#attached .strong"), [
    "FT232R USB UART (0403:6001:A10K3) from lab",
    "0483:374b from pi",
    "ET-2710 Series (04b8:0005:L3150X) from pi"
  ]);
  const et = page.locator("#attached li").nth(2);
  assert.match(await et.locator(".traffic").textContent(), new RegExp(`^traffic: 512 B in, 3\\.0 MiB out, last ${CLOCK}$`));
  assert.deepEqual(await et.locator(".pill").allTextContents(), ["attached", "stalled"]);
  assert.equal(await et.locator(".pill.bad").textContent(), "stalled");
  assert.match(
    await page.locator("#attached li").nth(1).locator(".waiting").textContent(),
    new RegExp(`^waiting since ${CLOCK} · next try ${CLOCK}$`)
  );
  const kv = await page.$$eval("#machine .kv-row", (r) => r.map((e) => [e.firstChild.textContent, e.lastChild.textContent]));
  assert.deepEqual(kv[kv.length - 1], [
    "Web certificate",
    "SHA-256 9F:86:D0:81:88:4C:7D:65:9A:2F:EA:A0:C5:5A:D0:15:A3:BF:4F:1B:2B:0B:82:2C:D1:5D:6C:15:B0:F0:0A:08"
  ]);

  await showView(page, "attach");
  const table = await page.$$eval("#attachments tbody tr", (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
  assert.equal(table.length, 3);
  assert.deepEqual(table.map((r) => r[0]), ["FT232R USB UART (0403:6001:A10K3)as 0403:6001", "0483:374b", "ET-2710 Series (04b8:0005:L3150X)as 1-3"]);
  assert.match(table[0][1], new RegExp(`^laboffline · last heard ${CLOCK}$`));
  assert.match(table[2][1], new RegExp(`^pionline · last heard ${CLOCK}$`));
  assert.deepEqual(table.map((r) => r[4]), ["Retry nowDetach", "Retry nowDetach", "Detach"]);
  assert.ok(table[1][3].startsWith("pi refused the import: it does not share 0483:374b with this node"), table[1][3]);
  await page.locator("#attachments tbody tr").nth(1).locator("button:text-is('Retry now')").click();
  await expectToast(page, "Trying 0483:374b from pi again now");
  assert.deepEqual(await calls("Retry"), [["pi", "0483:374b"]]);

  await showView(page, "peers");
  assert.deepEqual(await rows("#peer-list .peer-name"), ["lab", "node2", "node10", "old", "pi"]);
  assert.deepEqual(
    await page.locator("#peer-list .peer").evaluateAll((ps) => ps.map((p) => p.querySelector(".pill")?.textContent ?? "")),
    ["offline", "offline", "", "", "online"]
  );
  const contact = await rows("#peer-list .contact");
  assert.equal(contact.length, 3, JSON.stringify(contact));
  assert.match(contact[0], new RegExp(`^offline · last heard ${CLOCK}$`));
  assert.equal(contact[1], "offline · never heard from");
  assert.match(contact[2], new RegExp(`^online · last heard ${CLOCK}$`));
  assert.equal(await page.locator("#peer-list .peer").nth(4).locator(".pill.ok").textContent(), "online");
  await page.locator("#peer-list .peer").nth(4).locator(".peer-main").click();
  await waitFor(async () => (await page.locator("#peer-detail li").count()) === 5, "pi's devices");
  const remote = await page.$$eval("#peer-detail li", (lis) =>
    lis.map((li) => [li.querySelector(".strong").textContent, [...li.querySelectorAll("button")].map((b) => b.textContent).join(",")])
  );
  // What this node holds is offered for detaching only: attached by bus id,
  // waiting for a vendor:product spec, or in use by this node by the
  // peer's own list.
  // By bus id: 1-9 before 1-10.
  assert.deepEqual(remote, [
    ["ET-2710 Series", "Detach"],
    ["STLink", "Detach"],
    ["CH340", "Detach"],
    ["Board", "Attach"],
    ["Board", "Attach"]
  ]);
  assert.deepEqual(await page.$$eval("#peer-detail li .mono", (m) => m.map((e) => e.textContent)), [
    "04b8:0005:L3150X", "0483:374b:066DFF", "1a86:7523", "dddd:0009", "dddd:0010"
  ]);
  const stlink = page.locator("#peer-detail li").nth(1);
  assert.equal(await stlink.locator(".held .pill").textContent(), "waiting");
  await stlink.locator("button:text-is('Detach')").click();
  assert.equal(await dialog(page).locator("h2").textContent(), "Detach 0483:374b from pi?");
  await dialog(page).locator("button:text-is('Detach')").click();
  await expectToast(page, "Detached 0483:374b from pi");
  await page.locator("#peer-detail li").nth(2).locator("button:text-is('Detach')").click();
  await dialog(page).locator("button:text-is('Detach')").click();
  await expectToast(page, "Detached CH340 (1a86:7523) from pi");
  assert.deepEqual(await calls("Detach"), [["pi", "0483:374b"], ["pi", "1a86:7523"]]);

  // Shares: who may use each, edited with check boxes; a name that is no
  // paired machine stays on the list until it is unticked.
  await showView(page, "local");
  assert.deepEqual(await page.$$eval("#local tbody td.mono", (t) => t.map((e) => e.textContent)), ["1-2", "1-4", "1-10", "3-1"]);
  assert.deepEqual(await rows("#shares .strong"), ["ET-2710 Series (04b8:0005:L3150X)", "FT232R USB UART (0403:6001:A10K3)"]);
  assert.deepEqual(await rows("#shares .allow"), ["Usable by node2, ghost", "Usable by every paired machine"]);
  await page.locator("#shares li").first().locator("button").click();
  const labels = dialog(page).locator(".allow-list label");
  assert.deepEqual(await labels.allTextContents(), ["lab", "node2", "node10", "old", "pi", "ghost (not a paired machine)"]);
  assert.deepEqual(
    await dialog(page).locator(".allow-list input").evaluateAll((b) => b.map((e) => e.checked)),
    [false, true, false, false, false, true]
  );
  await labels.nth(5).click();
  await labels.nth(4).click();
  await dialog(page).locator("button:text-is('Save')").click();
  await expectToast(page, "Only node2, pi may use ET-2710 Series (04b8:0005:L3150X) now");
  assert.deepEqual(await calls("Share"), [["04b8:0005", "node2,pi"]]);

  // While the node cannot be reached nothing keeps its colours.
  await showView(page, "overview");
  const look = () =>
    page.evaluate(() => {
      const p = document.querySelector("#attached .pill.ok");
      return { bg: getComputedStyle(p).backgroundColor, filter: getComputedStyle(document.getElementById("view-overview")).filter };
    });
  const live = await look();
  await page.evaluate(() => (window.__down = true));
  await page.waitForSelector("#banner", { state: "visible" });
  assert.equal(await page.isVisible("#stale-note"), true);
  const down = await look();
  assert.notEqual(down.bg, live.bg);
  assert.match(down.filter, /grayscale/);
  assert.equal(await page.evaluate(() => document.body.classList.contains("stale")), true);
  await page.evaluate(() => (window.__down = false));
  await page.waitForSelector("#banner", { state: "hidden" });
  assert.deepEqual(await look(), live);
  assert.equal(await page.isVisible("#stale-note"), false);

  await screenshots(page, "rich");
  await page.close();
});

test("no page script error", () => {
  assert.deepEqual(pageErrors, []);
});
