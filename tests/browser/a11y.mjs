// Accessibility basics measured in the page: every visible control has a
// label, Tab reaches each one with a visible focus ring, and every visible
// text has at least 4.5:1 contrast against what is painted behind it.

const MIN_CONTRAST = 4.5;

// Marks the visible, enabled controls with data-a11y and returns the
// labelling and contrast findings.
function inspect(min) {
  const visible = (e) => e.checkVisibility({ visibilityProperty: true }) && !e.closest("[inert]");
  const controls = [...document.querySelectorAll("button, input, select, textarea, a[href], [tabindex]")].filter(
    (e) => visible(e) && !e.disabled && e.getAttribute("tabindex") !== "-1" && e.type !== "hidden"
  );
  document.querySelectorAll("[data-a11y]").forEach((e) => e.removeAttribute("data-a11y"));
  controls.forEach((e, i) => e.setAttribute("data-a11y", String(i)));
  const describe = (e) => `${e.tagName.toLowerCase()}${e.id ? "#" + e.id : ""} "${(e.textContent || "").trim().slice(0, 40)}"`;

  const unlabelled = [];
  for (const e of document.querySelectorAll("button, input, select, textarea")) {
    if (!visible(e) || e.type === "hidden") continue;
    const named =
      (e.getAttribute("aria-label") || "").trim() ||
      e.getAttribute("aria-labelledby") ||
      (e.tagName === "BUTTON" ? e.textContent.trim() : "") ||
      (e.labels && [...e.labels].some((l) => l.textContent.trim()));
    if (!named) unlabelled.push(describe(e));
  }

  const parse = (c) => {
    const m = c.match(/rgba?\(([^)]+)\)/);
    if (!m) return [0, 0, 0, 0];
    const p = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  };
  const over = (top, under) => {
    const a = top[3];
    return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1);
  };
  const lum = (c) => {
    const ch = c.slice(0, 3).map((v) => {
      v /= 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * ch[0] + 0.7152 * ch[1] + 0.0722 * ch[2];
  };
  const background = (e) => {
    const layers = [];
    for (let n = e; n; n = n.parentElement) {
      const c = parse(getComputedStyle(n).backgroundColor);
      if (c[3] > 0) layers.push(c);
      if (c[3] >= 1) break;
    }
    let bg = [255, 255, 255, 1];
    for (let i = layers.length - 1; i >= 0; i--) bg = over(layers[i], bg);
    return bg;
  };
  const lowContrast = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const seen = new Set();
  for (let t = walker.nextNode(); t; t = walker.nextNode()) {
    const e = t.parentElement;
    if (!t.textContent.trim() || seen.has(e) || !visible(e)) continue;
    seen.add(e);
    const bg = background(e);
    const fg = over(parse(getComputedStyle(e).color), bg);
    const l1 = lum(fg), l2 = lum(bg);
    const ratio = (Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05);
    if (ratio < min) lowContrast.push(`${describe(e)} ${ratio.toFixed(2)}:1 (${fg.slice(0, 3)} on ${bg.slice(0, 3)})`);
  }
  return {
    controls: controls.map((e) => ({ id: String(controls.indexOf(e)), what: describe(e), radio: e.type === "radio" ? e.name : null })),
    unlabelled,
    lowContrast
  };
}

function focused() {
  const e = document.activeElement;
  if (!e || e === document.body) return null;
  const s = getComputedStyle(e);
  // The page marks focus with an outline; a box shadow could be a selection mark.
  const ring = s.outlineStyle !== "none" && parseFloat(s.outlineWidth) >= 2 && !/rgba\(0, 0, 0, 0\)/.test(s.outlineColor);
  return { id: e.getAttribute("data-a11y"), ring, what: `${e.tagName.toLowerCase()} "${(e.textContent || e.id || "").trim().slice(0, 40)}"` };
}

export async function a11yReport(page) {
  const r = await page.evaluate(inspect, MIN_CONTRAST);
  await page.evaluate(() => {
    document.activeElement?.blur();
    window.scrollTo(0, 0);
  });
  const reached = new Set();
  const noFocusRing = [];
  let first = null;
  for (let i = 0; i < r.controls.length + 6; i++) {
    await page.keyboard.press("Tab");
    const f = await page.evaluate(focused);
    if (!f) continue;
    if (f.id !== null && f.id === first) break;
    if (first === null) first = f.id;
    if (f.id !== null) reached.add(f.id);
    if (!f.ring) noFocusRing.push(f.what);
  }
  // One radio button per group takes part in the Tab order.
  const groups = new Set(r.controls.filter((c) => c.radio && reached.has(c.id)).map((c) => c.radio));
  const unreached = r.controls.filter((c) => !reached.has(c.id) && !(c.radio && groups.has(c.radio))).map((c) => c.what);
  return { unlabelled: r.unlabelled, lowContrast: r.lowContrast, unreached, noFocusRing, reached: reached.size };
}
