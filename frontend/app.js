// The velcord page: every action is a call of the node's facade through
// window.native.App (a webview binding or the web server's bridge), and the
// page re-reads the whole overview after each action and every 2 seconds.
// Texts from the node only ever reach the page as text nodes, never as HTML.
(function () {
  "use strict";

  var REFRESH_MS = 2000;
  var TOAST_MS = 3500;
  var ERROR_TOAST_MS = 7000;
  // A refresh that has not answered for this long no longer holds back the
  // next one.
  var STALE_MS = 30000;
  // A peer that could not be asked for its devices' names is asked again
  // after this long.
  var ASK_AGAIN_MS = 60000;
  var LOST_TEXT =
    "The page lost contact with the velcord service. It may be stopped or restarting; the page keeps trying.";
  var NO_DRIVER = "The USB/IP sharing driver is missing (usbip-host on Linux, usbipd-win on Windows).";

  var S = {
    view: "overview",
    ov: null, // the last overview record, reachable or not
    good: null, // the last reachable one
    selected: null, // selected peer's name
    busy: false,
    names: {}, // device key -> description learned from peers' lists
    asked: {}, // peers already asked for names: true, or when to ask again
    local: null, // {rows} or null before the first answer
    localLoading: false,
    peerDev: null, // {peer, loading, rows, error}
    peerSeq: 0,
    refreshing: 0, // start time of the refresh in flight
    codeBusy: false,
    toastTimer: 0,
    dialogReturn: null
  };

  function $(id) {
    return document.getElementById(id);
  }
  function App() {
    return window.native.App;
  }

  // el("div", {class: "x", onclick: f, "aria-label": "y"}, "text", child...)
  function el(tag, props) {
    var e = document.createElement(tag);
    if (props) {
      Object.keys(props).forEach(function (k) {
        var v = props[k];
        if (v === null || v === undefined || v === false) return;
        if (k === "class") e.className = v;
        else if (k.slice(0, 2) === "on") e.addEventListener(k.slice(2), v);
        else if (k === "disabled" || k === "checked" || k === "hidden") e[k] = !!v;
        else e.setAttribute(k, v === true ? "" : String(v));
      });
    }
    for (var i = 2; i < arguments.length; i++) add(e, arguments[i]);
    return e;
  }
  function add(parent, kid) {
    if (kid === null || kid === undefined || kid === false) return;
    if (Array.isArray(kid)) kid.forEach(function (k) { add(parent, k); });
    else if (typeof kid === "object") parent.appendChild(kid);
    else parent.appendChild(document.createTextNode(String(kid)));
  }

  // Rebuilds box only when what it shows changed, and keeps the keyboard
  // focus on the control with the same data-fk, so the 2-second refresh does
  // not throw a keyboard user back to the top.
  function patch(box, key, build) {
    if (box._key === key) return;
    box._key = key;
    var a = document.activeElement;
    var fk = a && box.contains(a) ? a.getAttribute("data-fk") : null;
    box.replaceChildren();
    add(box, build());
    if (fk) {
      var again = box.querySelector('[data-fk="' + CSS.escape(fk) + '"]');
      if (again) again.focus();
    }
  }

  // The node's refusals arrive as text; a failed fetch is a TypeError, and
  // an answer that is not JSON (a proxy's error page) a SyntaxError.
  function errText(e) {
    if (typeof e === "string") return e;
    if (e instanceof TypeError) return LOST_TEXT;
    if (e instanceof SyntaxError) return "The page could not read the answer of the velcord service.";
    return (e && e.message) || String(e);
  }

  function sameName(a, b) {
    return String(a).toLowerCase() === String(b).toLowerCase();
  }

  // Control characters as escapes, as the node's own terminals show them;
  // device and peer texts are outside input.
  var ESC = { "\x07": "\\a", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t", "\v": "\\v" };
  function visible(t) {
    return String(t === null || t === undefined ? "" : t).replace(/[\u0000-\u001f\u007f-\u009f]/g, function (c) {
      if (ESC[c]) return ESC[c];
      var h = c.charCodeAt(0).toString(16);
      return c.charCodeAt(0) < 0x80 ? "\\x" + (h.length < 2 ? "0" : "") + h : "\\u00" + h;
    });
  }

  // The names every front end gives devices: "ET-2710 Series
  // (04b8:0005:L3150X)", the key or the description alone when only one is
  // known, else fallback (what the user typed).
  function deviceName(description, key, fallback) {
    var d = visible(String(description || "").trim());
    var k = visible(key || "");
    if (d && k) return d + " (" + k + ")";
    return d || k || visible(fallback || "");
  }
  // An attachment keeps the device it first resolved to; before that (or
  // from a node that does not say) the name learned from the peer's list.
  function attKey(a) {
    return a.key || (S.names[a.device] ? a.device : "");
  }
  function attDevice(a) {
    return deviceName(a.description || S.names[a.key || a.device], attKey(a), a.device);
  }
  function attachmentName(a) {
    return attDevice(a) + " from " + visible(a.peer);
  }
  // "1-2 ET-2710 Series (04b8:0005:L3150X)": the bus id it serves first.
  function sessionName(x) {
    var n = deviceName(x.description, x.key, "");
    return n ? visible(x.busid) + " " + n : visible(x.busid);
  }

  // node2 before node10, letter case aside.
  function natCmp(a, b) {
    var x = String(a).toLowerCase().match(/\d+|\D+/g) || [];
    var y = String(b).toLowerCase().match(/\d+|\D+/g) || [];
    for (var i = 0; i < x.length && i < y.length; i++) {
      if (x[i] === y[i]) continue;
      var dx = /^\d/.test(x[i]), dy = /^\d/.test(y[i]);
      if (dx && dy) {
        var nx = x[i].replace(/^0+(?=\d)/, ""), ny = y[i].replace(/^0+(?=\d)/, "");
        if (nx.length !== ny.length) return nx.length - ny.length;
        if (nx !== ny) return nx < ny ? -1 : 1;
        continue;
      }
      return x[i] < y[i] ? -1 : 1;
    }
    if (x.length !== y.length) return x.length - y.length;
    return a < b ? -1 : a > b ? 1 : 0;
  }
  // A sorted copy; keys gives the texts to compare, in order.
  function sorted(list, keys) {
    return (list || []).slice().sort(function (a, b) {
      var ka = keys(a), kb = keys(b);
      for (var i = 0; i < ka.length; i++) {
        var c = natCmp(ka[i], kb[i]);
        if (c) return c;
      }
      return 0;
    });
  }

  // 1.2 MiB, 40 KiB, 512 B.
  function bytesText(n) {
    n = Number(n) || 0;
    if (n < 1024) return n + " B";
    var units = ["KiB", "MiB", "GiB", "TiB"];
    var i = -1;
    do {
      n /= 1024;
      i++;
    } while (n >= 1024 && i < units.length - 1);
    return (n < 10 ? n.toFixed(1) : String(Math.round(n))) + " " + units[i];
  }
  // "traffic: 1.2 MiB in, 40 KiB out, last 14:02:11"; empty before any
  // traffic, as the terminal interface has it.
  function trafficText(x) {
    if (!x.bytes_in && !x.bytes_out && !x.last_traffic) return "";
    var t = "traffic: " + bytesText(x.bytes_in) + " in, " + bytesText(x.bytes_out) + " out";
    return t + (x.last_traffic ? ", last " + localTime(x.last_traffic) : "");
  }
  // Since when an attachment waits and when it tries next.
  function waitText(a) {
    var parts = [];
    if (a.since) parts.push(a.state + " since " + localTime(a.since));
    if (a.next_try) parts.push("next try " + localTime(a.next_try));
    return parts.join(" · ");
  }
  // A SHA-256 in hex as browsers show a certificate's: "SHA-256 EE:86:...".
  function fingerprintText(fp) {
    if (!/^[0-9a-fA-F]{64}$/.test(fp)) return fp;
    return "SHA-256 " + fp.toUpperCase().match(/../g).join(":");
  }
  function canRetry(a) {
    return a.state === "waiting" || a.state === "lost" || !!a.next_try;
  }
  // When this node last heard from the peer, from a node that says.
  function contactText(p) {
    if (p.online === undefined) return "";
    var heard = p.lastHeard ? "last heard " + localTime(p.lastHeard) : "never heard from";
    return (p.online ? "online" : "offline") + " · " + heard;
  }
  function peerRow(name) {
    var peers = (S.good && S.good.peers) || [];
    for (var i = 0; i < peers.length; i++) if (sameName(peers[i].name, name)) return peers[i];
    return null;
  }
  function statePills(a) {
    return [pill(a.state), a.stalled ? [" ", pill("stalled", "bad")] : null];
  }

  function pillClass(state) {
    state = String(state || "");
    if (state === "attached" || state === "free") return "ok";
    if (state === "connecting" || state === "starting") return "info";
    if (state === "waiting" || state === "lost") return "warn";
    if (state === "unplugged") return "mute";
    if (state.indexOf("in use") === 0) return "warn";
    return "info";
  }
  function pill(text, cls) {
    return el("span", { class: "pill " + (cls || pillClass(text)) }, text);
  }

  function pad2(n) {
    return (n < 10 ? "0" : "") + n;
  }

  // 24-hour and zero-padded like every other time the node gives the page,
  // whatever the browser's locale; with the date when it is not today.
  function localTime(t) {
    var d = new Date(t);
    if (!t || isNaN(d.getTime())) return String(t || "");
    var clock = pad2(d.getHours()) + ":" + pad2(d.getMinutes()) + ":" + pad2(d.getSeconds());
    if (d.toDateString() === new Date().toDateString()) return clock;
    return d.getFullYear() + "-" + pad2(d.getMonth() + 1) + "-" + pad2(d.getDate()) + " " + clock;
  }

  function empty(text) {
    return el("p", { class: "empty" }, text);
  }
  function note(title, text) {
    return el("div", { class: "note" }, el("div", { class: "note-title" }, title), el("div", null, text));
  }
  function button(text, props) {
    var p = props || {};
    p.type = "button";
    p.class = "btn" + (p.class ? " " + p.class : "");
    return el("button", p, text);
  }

  // ----- toast -----

  function toast(text, bad) {
    var t = $("toast");
    t.textContent = text;
    t.className = "toast" + (bad ? " bad" : "");
    t.setAttribute("aria-live", bad ? "assertive" : "polite");
    t.hidden = false;
    clearTimeout(S.toastTimer);
    S.toastTimer = setTimeout(function () {
      t.hidden = true;
    }, bad ? ERROR_TOAST_MS : TOAST_MS);
  }

  // ----- dialogs -----

  function setInert(on) {
    $("side").inert = on;
    $("main").inert = on;
  }

  function openDialog(title, body, buttons, focus) {
    closeDialog(true);
    var host = $("modal-host");
    var id = "dlg-title";
    var d = el(
      "div",
      { class: "dialog", role: "dialog", "aria-modal": "true", "aria-labelledby": id },
      el("h2", { id: id }, title),
      body,
      el("div", { class: "dialog-buttons" }, buttons)
    );
    S.dialogReturn = document.activeElement;
    host.replaceChildren(d);
    host.hidden = false;
    setInert(true);
    // The first field, else the first button: "Cancel" in a confirmation,
    // so that a stray Enter never confirms.
    var f = focus || d.querySelector("input") || d.querySelector("button");
    if (f) f.focus();
    return d;
  }

  function closeDialog(keepFocus) {
    var host = $("modal-host");
    if (host.hidden) return;
    host.hidden = true;
    host.replaceChildren();
    setInert(false);
    var r = S.dialogReturn;
    S.dialogReturn = null;
    if (!keepFocus && r && r.isConnected && r.focus) r.focus();
  }

  function dialogOpen() {
    return !$("modal-host").hidden;
  }

  function confirmDialog(title, text, label, danger, run) {
    openDialog(title, el("p", null, text), [
      button("Cancel", { onclick: function () { closeDialog(); } }),
      button(label, {
        class: danger ? "danger" : "primary",
        onclick: function () {
          closeDialog();
          run();
        }
      })
    ]);
  }

  // ----- actions -----

  // Runs one action at a time; a second request while one runs is dropped.
  function act(call, okText) {
    if (S.busy) return;
    S.busy = true;
    var p;
    try {
      p = Promise.resolve(call());
    } catch (e) {
      p = Promise.reject(e);
    }
    p.then(
      function (r) {
        toast(typeof okText === "function" ? okText(r) : okText);
        return refresh(true).then(function () {
          if (S.view === "peers" && S.selected) loadPeer(S.selected);
        });
      },
      function (e) {
        toast(errText(e), true);
      }
    )
      .catch(function () {})
      .then(function () {
        S.busy = false;
        render();
      });
  }

  // ----- refresh and render -----

  function refresh(force) {
    if (!force && S.refreshing && Date.now() - S.refreshing < STALE_MS) return Promise.resolve();
    var started = Date.now();
    S.refreshing = started;
    return App()
      .GetOverview()
      .then(
        function (o) {
          S.ov = o || { reachable: false, error: LOST_TEXT };
          if (S.ov.reachable) S.good = S.ov;
        },
        function () {
          S.ov = { reachable: false, error: LOST_TEXT };
        }
      )
      .then(function () {
        if (S.refreshing === started) S.refreshing = 0;
        render();
        if (S.ov.reachable) {
          if (S.view === "local") loadLocal();
          learnNames();
        }
      });
  }

  function render() {
    var o = S.ov;
    var banner = $("banner");
    var down = !o || !o.reachable;
    // What is still shown is how the node was when last reached: greyed,
    // so that no green "attached" stays up while nothing is known.
    document.body.classList.toggle("stale", down);
    $("stale-note").hidden = !down || !S.good;
    if (down) {
      banner.textContent = o ? o.error || LOST_TEXT : "Connecting to the velcord service...";
      banner.hidden = false;
      $("node-name").textContent = "";
      $("node-key").textContent = "";
      $("node-version").textContent = "";
      return;
    }
    banner.hidden = true;
    $("node-name").textContent = o.name;
    $("node-key").textContent = "key " + o.key;
    $("node-version").textContent = o.version;
    $("count-peers").textContent = String((o.peers || []).length);
    $("count-shares").textContent = String((o.shares || []).length);
    $("count-sessions").textContent = String((o.sessions || []).length);
    $("count-attachments").textContent = String((o.attachments || []).length);
    renderOverview(o);
    renderLocal();
    renderPeers();
    renderAttachments();
  }

  function canText(can, noteText) {
    if (can) return "yes";
    return noteText ? "no, see below" : "no (driver missing)";
  }

  function sortedSessions(o) {
    return sorted(o.sessions, function (x) {
      return [x.busid, x.peer];
    });
  }
  function sortedAttachments(o) {
    return sorted(o.attachments, function (a) {
      return [a.peer, attDevice(a)];
    });
  }

  function renderOverview(o) {
    var sessions = sortedSessions(o);
    patch($("sessions"), JSON.stringify(sessions), function () {
      if (!sessions.length) return empty("No peer is using a device from this machine.");
      return el(
        "ul",
        { class: "rows" },
        sessions.map(function (x) {
          var traffic = trafficText(x);
          return el(
            "li",
            { class: "row" },
            el(
              "div",
              { class: "grow" },
              el("div", { class: "strong" }, sessionName(x)),
              el("div", { class: "sub" }, "since " + localTime(x.started)),
              traffic ? el("div", { class: "sub traffic" }, traffic) : null
            ),
            pill(x.peer, "warn")
          );
        })
      );
    });

    var atts = sortedAttachments(o);
    patch($("attached"), JSON.stringify([atts, S.names]), function () {
      if (!atts.length) return empty("Nothing attached.");
      return el(
        "ul",
        { class: "rows" },
        atts.map(function (a) {
          var traffic = a.state === "attached" ? trafficText(a) : "";
          var waiting = a.state === "attached" ? "" : waitText(a);
          return el(
            "li",
            { class: "row" },
            el(
              "div",
              { class: "grow" },
              el("div", { class: "strong" }, attachmentName(a)),
              a.where ? el("div", { class: "sub" }, a.where) : null,
              traffic ? el("div", { class: "sub traffic" }, traffic) : null,
              waiting ? el("div", { class: "sub waiting" }, waiting) : null
            ),
            el("span", { class: "pills" }, statePills(a))
          );
        })
      );
    });

    var kv = [
      ["Name", o.name],
      ["Key", o.key],
      ["Listening on", o.listen],
      ["Can share devices", canText(o.canShare, o.shareNote)],
      ["Can use remote devices", canText(o.canAttach, o.attachNote)],
      ["Version", o.version]
    ];
    // For checking the browser's certificate warning against.
    if (o.webFingerprint) kv.push(["Web certificate", fingerprintText(o.webFingerprint)]);
    patch($("machine"), JSON.stringify(kv), function () {
      return kv.map(function (p) {
        return el(
          "div",
          { class: "kv-row" },
          el("dt", null, p[0]),
          el("dd", { class: p[0] === "Web certificate" ? "mono" : null }, p[1])
        );
      });
    });
    var notes = [];
    if (!o.canShare && o.shareNote) notes.push(["Sharing this computer's devices", o.shareNote]);
    if (!o.canAttach && o.attachNote) notes.push(["Using devices from other machines", o.attachNote]);
    patch($("machine-notes"), JSON.stringify(notes), function () {
      return notes.map(function (n) {
        return note(n[0], n[1]);
      });
    });

    if (!S.busy) {
      $("who-paired").checked = !!o.pairedOnly;
      $("who-any").checked = !o.pairedOnly;
    }
    var line = o.pairingOpen
      ? "Pairing is open until " + o.pairingOpen + " (a pairing code is shown)."
      : "Pairing is closed: no pairing code is active.";
    if (o.refused) line += " Refused unpaired connections: " + o.refused + ".";
    $("pairing-line").textContent = line;
  }

  // ----- this machine -----

  function loadLocal() {
    if (!S.good || !S.good.canShare || S.localLoading) return;
    S.localLoading = true;
    App()
      .GetLocal()
      .then(
        function (rows) {
          S.local = { rows: rows || [] };
        },
        function (e) {
          toast(errText(e), true);
        }
      )
      .then(function () {
        S.localLoading = false;
        renderLocal();
      });
  }

  function renderLocal() {
    var o = S.good;
    if (!o) return;
    var local = S.local;
    var shares = o.shares || [];
    patch($("local"), JSON.stringify([o.canShare, o.shareNote, local, shares]), function () {
      if (!o.canShare) return note("Sharing is not available on this computer", o.shareNote || NO_DRIVER);
      if (!local) return empty("Looking for USB devices...");
      if (!local.rows.length) return empty("No USB devices found.");
      var rows = sorted(local.rows, function (d) {
        return [d.busid];
      });
      return table(["Device", "Port", "Class", "Speed", "Status", srOnly("Action")], rows.map(localRow));
    });
    patch($("shares"), JSON.stringify([shares, local, o.peers]), function () {
      if (!shares.length) return empty("Nothing is shared. Share a device above to let paired machines use it.");
      var list = sorted(shares, function (sh) {
        return [shareName(sh)];
      });
      return el("ul", { class: "rows" }, list.map(shareItem));
    });
  }

  // A table with a header row; rows are <tr> elements. Each cell carries
  // its column's name, which the narrow layout shows beside it.
  function table(headers, rows) {
    var heads = headers.map(function (h) {
      return el("th", { scope: "col" }, h);
    });
    rows.forEach(function (tr) {
      Array.prototype.forEach.call(tr.children, function (td, i) {
        if (i > 0 && typeof headers[i] === "string") td.setAttribute("data-label", headers[i]);
      });
    });
    return el(
      "div",
      { class: "table-wrap" },
      el("table", null, el("thead", null, el("tr", null, heads)), el("tbody", null, rows))
    );
  }

  // Whether a device spec as stored (bus id, vid:pid or vid:pid:serial)
  // names the device d.
  function specNames(spec, d) {
    spec = String(spec || "");
    if (!spec) return false;
    if (d.busid && spec === d.busid) return true;
    var k = String(d.key || "").toLowerCase();
    var sp = spec.toLowerCase();
    return !!k && (k === sp || (sp.indexOf(":") > 0 && k.indexOf(sp + ":") === 0));
  }

  // The share that covers a local device, if any.
  function shareOf(d) {
    var shares = (S.good && S.good.shares) || [];
    for (var i = 0; i < shares.length; i++) if (specNames(shares[i].device, d)) return shares[i];
    return null;
  }
  // The local device a share stands for, when it is plugged in.
  function shareDevice(sh) {
    var rows = (S.local && S.local.rows) || [];
    for (var i = 0; i < rows.length; i++) if (specNames(sh.device, rows[i])) return rows[i];
    return null;
  }
  function shareName(sh) {
    var d = shareDevice(sh);
    return d ? deviceName(d.description === d.key ? "" : d.description, d.key, sh.device) : visible(sh.device);
  }
  function allowText(sh) {
    var names = sh.allowList || [];
    return names.length ? "Usable by " + names.join(", ") : "Usable by every paired machine";
  }

  function shareItem(sh) {
    var name = shareName(sh);
    return el(
      "li",
      { class: "row share-row" },
      el(
        "div",
        { class: "grow" },
        el("div", { class: "strong" }, name),
        el("div", { class: "sub allow" }, allowText(sh))
      ),
      button("Who may use it", {
        "data-fk": "allow:" + sh.device,
        "aria-label": "Choose who may use " + name,
        onclick: function () {
          openAllow(sh, name);
        }
      })
    );
  }

  // The allow list as check boxes of the paired machines; names on the
  // list that are no paired machine stay ticked until the user unticks them.
  function openAllow(sh, name) {
    var current = sh.allowList || [];
    var peers = sorted((S.good && S.good.peers) || [], function (p) {
      return [p.name];
    }).map(function (p) {
      return p.name;
    });
    var strangers = current.filter(function (n) {
      return !peers.some(function (p) {
        return sameName(p, n);
      });
    });
    var every = el("input", { type: "radio", name: "allow-mode", id: "allow-every", checked: !current.length });
    var only = el("input", { type: "radio", name: "allow-mode", id: "allow-only", checked: !!current.length });
    var boxes = [];
    var box = function (n, label, i) {
      var cb = el("input", {
        type: "checkbox",
        id: "allow-" + i,
        "data-name": n,
        checked: current.some(function (c) {
          return sameName(c, n);
        })
      });
      cb.addEventListener("change", function () {
        if (cb.checked) only.checked = true;
      });
      boxes.push(cb);
      return el("label", { class: "check", for: "allow-" + i }, cb, el("span", null, label));
    };
    var list = peers.map(function (n, i) {
      return box(n, n, i);
    });
    strangers.forEach(function (n, i) {
      list.push(box(n, n + " (not a paired machine)", peers.length + i));
    });
    var save = function () {
      var names = [];
      if (only.checked)
        boxes.forEach(function (b) {
          if (b.checked) names.push(b.getAttribute("data-name"));
        });
      if (only.checked && !names.length) {
        toast("Tick at least one machine, or choose every paired machine", true);
        return;
      }
      closeDialog();
      act(
        function () {
          return App().Share(sh.device, names.join(","));
        },
        names.length ? "Only " + names.join(", ") + " may use " + name + " now" : "Every paired machine may use " + name + " now"
      );
    };
    openDialog(
      "Who may use " + name + "?",
      [
        el("label", { class: "check", for: "allow-every" }, every, el("span", null, "Every paired machine")),
        el("label", { class: "check", for: "allow-only" }, only, el("span", null, "Only the machines ticked below")),
        el(
          "div",
          { class: "allow-list", role: "group", "aria-label": "Machines that may use it" },
          list.length ? list : el("p", { class: "muted" }, "No machine is paired yet.")
        )
      ],
      [
        button("Cancel", { onclick: function () { closeDialog(); } }),
        button("Save", { class: "primary", onclick: save })
      ]
    );
  }

  function srOnly(text) {
    return el("span", { class: "sr-only" }, text);
  }

  function localRow(d) {
    var status = d.shared
      ? d.state !== "-"
        ? pill(d.state)
        : pill("shared", "info")
      : pill("not shared", "mute");
    var sh = d.shared ? shareOf(d) : null;
    var b = d.shared
      ? button("Stop sharing", {
          "data-fk": "unshare:" + d.busid,
          "aria-label": "Stop sharing " + d.description,
          onclick: function () {
            askUnshare(d);
          }
        })
      : button("Share", {
          class: "primary",
          "data-fk": "share:" + d.busid,
          "aria-label": "Share " + d.description,
          onclick: function () {
            openShare(d);
          }
        });
    return el(
      "tr",
      null,
      el("td", null, el("div", { class: "strong" }, d.description), el("div", { class: "sub mono" }, d.key)),
      el("td", { class: "mono" }, d.busid),
      el("td", null, d.class),
      el("td", null, d.speed),
      el("td", null, status, sh ? el("div", { class: "sub allow" }, allowText(sh)) : null),
      el("td", { class: "act" }, b)
    );
  }

  function openShare(d) {
    var field = el("input", { type: "text", id: "share-allow", autocomplete: "off", spellcheck: "false" });
    var go = function () {
      var allow = field.value;
      closeDialog();
      act(
        function () {
          return App().Share(d.busid, allow);
        },
        function (id) {
          var t = "Shared " + d.description;
          if (String(id || "").indexOf(":") < 0) t += " (no serial number: tied to this USB port)";
          return t;
        }
      );
    };
    field.addEventListener("keydown", function (e) {
      if (e.key !== "Enter") return;
      // Else the key would also press the button that gets the focus back.
      e.preventDefault();
      go();
    });
    openDialog(
      "Share " + d.description,
      [
        el(
          "p",
          null,
          "Paired machines can then attach this device over the network. While one uses it, it is not " +
            "available on this computer."
        ),
        el("label", { for: "share-allow" }, "Only these machines (optional, comma separated)"),
        field
      ],
      [button("Cancel", { onclick: function () { closeDialog(); } }), button("Share", { class: "primary", onclick: go })],
      field
    );
  }

  function askUnshare(d) {
    confirmDialog(
      "Stop sharing " + d.description + "?",
      "Any machine using it loses it now, and it returns to this computer.",
      "Stop sharing",
      true,
      function () {
        act(
          function () {
            return App().Unshare(d.busid);
          },
          "Stopped sharing " + d.description
        );
      }
    );
  }

  // ----- peers -----

  function peerByName(name) {
    var peers = (S.good && S.good.peers) || [];
    for (var i = 0; i < peers.length; i++) if (peers[i].name === name) return peers[i];
    return null;
  }

  function select(name) {
    if (S.selected === name && S.peerDev && S.peerDev.peer === name) return;
    S.selected = name;
    S.peerDev = null;
    var p = peerByName(name);
    if (p && p.canList) loadPeer(name);
    else renderPeers();
  }

  function loadPeer(name) {
    var seq = ++S.peerSeq;
    var before = S.peerDev && S.peerDev.peer === name ? S.peerDev : null;
    if (!before || !before.rows) S.peerDev = { peer: name, loading: true };
    renderPeers();
    App()
      .GetRemote(name)
      .then(
        function (rows) {
          rows = rows || [];
          learn(rows);
          return { peer: name, rows: rows };
        },
        function (e) {
          return { peer: name, error: errText(e) };
        }
      )
      .then(function (r) {
        // A reply for a peer no longer selected (or an older request) is dropped.
        if (seq !== S.peerSeq || S.selected !== name) return;
        S.peerDev = r;
        render();
      });
  }

  function renderPeers() {
    var o = S.good;
    if (!o) return;
    var peers = sorted(o.peers, function (p) {
      return [p.name];
    });
    if (S.selected !== null && !peerByName(S.selected)) {
      S.selected = null;
      S.peerDev = null;
    }
    patch($("peer-list"), JSON.stringify([peers, S.selected]), function () {
      if (!peers.length)
        return empty(
          'No peers yet. Use "Pair with a machine" with a code from the other machine, or "Show pairing ' +
            'code" to let another machine pair with this one.'
        );
      return el("ul", { class: "peers" }, peers.map(peerItem));
    });
    var atts = o.attachments || [];
    patch($("peer-detail"), JSON.stringify([S.selected, S.peerDev, atts]), peerDetail);
  }

  function peerItem(p) {
    var sel = S.selected === p.name;
    var sub = p.relation + (p.addr ? " · " + p.addr : "");
    var contact = contactText(p);
    return el(
      "li",
      {
        class: "peer" + (sel ? " selected" : ""),
        onclick: function (e) {
          if (e.target.closest(".peer-actions")) return;
          select(p.name);
        }
      },
      el(
        "button",
        { type: "button", class: "peer-main", "aria-pressed": sel ? "true" : "false", "data-fk": "sel:" + p.name },
        el(
          "span",
          null,
          el("span", { class: "peer-name" }, p.name),
          p.online === undefined ? null : [" ", pill(p.online ? "online" : "offline", p.online ? "ok" : "mute")]
        ),
        el("span", { class: "sub" }, sub),
        p.link ? el("span", { class: "sub" }, p.link) : null,
        contact ? el("span", { class: "sub contact" }, contact) : null
      ),
      el(
        "div",
        { class: "peer-actions" },
        p.canReverse
          ? button(p.reverse ? "Reverse: on" : "Reverse: off", {
              "data-fk": "rev:" + p.name,
              "aria-label": "Reverse connect to " + p.name + (p.reverse ? ": on" : ": off"),
              class: p.reverse ? "on" : "",
              onclick: function () {
                reverse(p);
              }
            })
          : null,
        button("Unpair", {
          class: "danger-outline",
          "data-fk": "unpair:" + p.name,
          "aria-label": "Unpair " + p.name,
          onclick: function () {
            askUnpair(p);
          }
        })
      )
    );
  }

  function reverse(p) {
    if (p.reverse) {
      act(
        function () {
          return App().SetReverse(p.name, false);
        },
        "Reverse connect to " + p.name + " is off"
      );
      return;
    }
    confirmDialog(
      "Reverse connect to " + p.name + "?",
      "This computer then keeps a connection open to " + p.name + ", so that " + p.name +
        " can reach it even when it cannot connect here by itself. " + p.name +
        " may then use every device shared here, without its own allow list.",
      "Turn on",
      false,
      function () {
        act(
          function () {
            return App().SetReverse(p.name, true);
          },
          "Reverse connect to " + p.name + " is on"
        );
      }
    );
  }

  function askUnpair(p) {
    confirmDialog(
      "Unpair " + p.name + "?",
      "The two machines no longer trust each other: " + p.name +
        " can no longer use the devices shared here, and its devices are no longer attached here. " +
        "Pairing again needs a new code.",
      "Unpair",
      true,
      function () {
        if (S.selected === p.name) {
          S.selected = null;
          S.peerDev = null;
        }
        act(
          function () {
            return App().Unpair(p.name);
          },
          "Unpaired " + p.name
        );
      }
    );
  }

  function peerDetail() {
    var name = S.selected;
    var p = name === null ? null : peerByName(name);
    if (!p)
      return [
        el("h2", null, "Devices"),
        empty("Choose a machine on the left to see the devices it shares with this computer.")
      ];
    if (!p.canList)
      return [
        el("h2", null, p.name),
        el(
          "p",
          null,
          p.name + " paired with this computer to use its devices. This computer has no address for it, " +
            "so it cannot ask for " + p.name + "'s own devices. To use them, show a pairing code on " + p.name +
            ' and choose "Pair with a machine" here.'
        )
      ];
    var head = el("h2", null, "Shared with you by " + p.name);
    var dev = S.peerDev && S.peerDev.peer === p.name ? S.peerDev : { loading: true };
    if (dev.loading) return [head, el("p", { class: "muted" }, "Asking " + p.name + "...")];
    if (dev.error !== undefined) return [head, el("p", { class: "error-text" }, dev.error)];
    if (!dev.rows.length) return [head, empty(p.name + " does not share anything with this computer.")];
    var rows = sorted(dev.rows, function (d) {
      return [d.busid, d.key];
    });
    return [head, el("ul", { class: "rows" }, rows.map(function (d) { return remoteRow(p, d); }))];
  }

  // This computer's attachment of the device, if any: one that resolved to
  // it (its key or bus id), or, before it resolved, one whose spec names it.
  function attachmentOf(peer, d) {
    var atts = (S.good && S.good.attachments) || [];
    for (var i = 0; i < atts.length; i++) {
      var a = atts[i];
      if (!sameName(a.peer, peer)) continue;
      if (a.key || a.busid) {
        if ((a.key && d.key && sameName(a.key, d.key)) || (a.busid && a.busid === d.busid)) return a;
        // Resolved to another device: what the user typed may name this one too.
        continue;
      }
      if (specNames(a.device, d)) return a;
    }
    return null;
  }

  // The peer's list says this node holds the device: the peer calls the
  // asking node "you" (an older one may use its name).
  function heldHere(d) {
    var state = String(d.state).toLowerCase();
    var me = S.good && S.good.name;
    return state === "in use (by you)" || (!!me && state === ("in use (by " + visible(me) + ")").toLowerCase());
  }

  function remoteRow(p, d) {
    var right = null;
    var att = attachmentOf(p.name, d);
    // A device this computer holds is offered for detaching, never for a
    // second attachment; its pill shows the attachment's own state (one
    // still waiting for the device must not look attached).
    if (att || heldHere(d)) {
      var a = att || { peer: p.name, device: d.key || d.busid, key: d.key, description: d.description, state: "attached" };
      right = el(
        "span",
        { class: "held" },
        att ? statePills(att) : pill("attached here", "ok"),
        " ",
        detachButton(a)
      );
    } else if (String(d.state).indexOf("another node") >= 0)
      right = button("In use", { disabled: true, "aria-label": d.description + " is in use by another node" });
    else if (d.present)
      right = button("Attach", {
        class: "primary",
        "data-fk": "attach:" + p.name + ":" + (d.key || d.busid),
        "aria-label": "Attach " + d.description,
        onclick: function () {
          act(
            function () {
              return App().Attach(p.name, d.key || d.busid);
            },
            "Attaching " + d.description + ": see Attachments"
          );
        }
      });
    return el(
      "li",
      { class: "row" },
      el(
        "div",
        { class: "grow" },
        el("div", { class: "strong" }, d.description),
        el("div", { class: "sub" }, el("span", { class: "mono" }, d.key), " · " + d.speed + " ", pill(d.state))
      ),
      right
    );
  }

  // ----- attachments -----

  function renderAttachments() {
    var atts = S.good ? sortedAttachments(S.good) : [];
    patch($("attachments"), JSON.stringify([atts, S.names, S.good && S.good.peers]), function () {
      if (!atts.length) return empty("Nothing attached. Open Peers, choose a machine and attach one of its devices.");
      return table(["Device", "From", "State", "Details", srOnly("Detach")], atts.map(attachRow));
    });
  }

  function attachRow(a) {
    var peer = peerRow(a.peer);
    var contact = peer ? contactText(peer) : "";
    var details = [];
    if (a.state === "attached") {
      if (a.where) details.push(el("div", null, a.where));
      var traffic = trafficText(a);
      if (traffic) details.push(el("div", { class: "sub traffic" }, traffic));
    } else {
      if (a.last_error) details.push(el("div", null, a.last_error));
      var waiting = waitText(a);
      if (waiting) details.push(el("div", { class: "sub waiting" }, waiting));
    }
    return el(
      "tr",
      null,
      el("td", null, el("div", { class: "strong" }, attDevice(a)), a.device !== attKey(a) && attKey(a)
        ? el("div", { class: "sub mono" }, "as " + visible(a.device))
        : null),
      el("td", null, el("div", null, a.peer), contact ? el("div", { class: "sub contact" }, contact) : null),
      el("td", null, statePills(a)),
      el("td", { class: "details" }, details),
      el(
        "td",
        { class: "act" },
        canRetry(a)
          ? button("Retry now", {
              "data-fk": "retry:" + a.peer + ":" + a.device,
              "aria-label": "Retry " + attachmentName(a) + " now",
              onclick: function () {
                retry(a);
              }
            })
          : null,
        detachButton(a)
      )
    );
  }

  function retry(a) {
    act(
      function () {
        return App().Retry(a.peer, a.device);
      },
      "Trying " + attachmentName(a) + " again now"
    );
  }

  function detachButton(a) {
    var name = attachmentName(a);
    return button("Detach", {
      "data-fk": "detach:" + a.peer + ":" + a.device,
      "aria-label": "Detach " + name,
      onclick: function () {
        confirmDialog(
          "Detach " + name + "?",
          "It is unplugged from this computer and no longer reconnected. " + a.peer + " keeps sharing it.",
          "Detach",
          false,
          function () {
            act(
              function () {
                return App().Detach(a.peer, a.device);
              },
              "Detached " + name
            );
          }
        );
      }
    });
  }

  // ----- learned device names -----

  function learn(rows) {
    var changed = false;
    rows.forEach(function (d) {
      if (d.key && d.description && d.description !== d.key && S.names[d.key] !== d.description) {
        S.names[d.key] = d.description;
        changed = true;
      }
    });
    return changed;
  }

  function learnNames() {
    var atts = (S.good && S.good.attachments) || [];
    atts.forEach(function (a) {
      var peer = String(a.peer).toLowerCase();
      var asked = S.asked[peer];
      if (a.description || S.names[a.key || a.device] || asked === true || (asked && Date.now() < asked)) return;
      S.asked[peer] = true;
      App()
        .GetRemote(a.peer)
        .then(
          function (rows) {
            if (learn(rows || [])) render();
          },
          function () {
            // An offline peer is asked again later, not at every refresh.
            S.asked[peer] = Date.now() + ASK_AGAIN_MS;
          }
        );
    });
  }

  // ----- pairing -----

  function showCode() {
    if (S.codeBusy) return;
    S.codeBusy = true;
    App()
      .PairCode()
      .then(
        function (c) {
          openDialog(
            "Pairing code",
            [
              el(
                "p",
                null,
                'On the other machine choose "Pair with a machine" (or run "velcord pair" there) and enter this ' +
                  "code. It works once, until " + c.expires + "."
              ),
              el("div", { class: "code", id: "pair-code-shown" }, c.code),
              el("p", null, "The other machine will be allowed to use the devices this computer shares.")
            ],
            [button("Done", { class: "primary", onclick: function () { closeDialog(); } })]
          );
        },
        function (e) {
          toast(errText(e), true);
        }
      )
      .then(function () {
        S.codeBusy = false;
      });
  }

  function roleText(r) {
    if (r === "share") return "shares devices";
    if (r === "use") return "uses devices";
    return "shares and uses";
  }

  function openPair() {
    var found = el("div", { class: "found", "aria-live": "polite" }, el("p", { class: "muted" }, "Looking..."));
    var addr = el("input", { type: "text", id: "pair-addr", autocomplete: "off", spellcheck: "false" });
    var code = el("input", { type: "text", id: "pair-code", autocomplete: "off", spellcheck: "false" });
    var rev = el("input", { type: "checkbox", id: "pair-reverse" });
    var go = function () {
      var a = addr.value.trim();
      var c = code.value.trim();
      var r = rev.checked;
      if (!a || !c) {
        toast("Enter both the address and the code", true);
        return;
      }
      closeDialog();
      act(
        function () {
          return App().Pair(a, c, r);
        },
        function (name) {
          return r
            ? "Paired with " + name + ". Reverse connect is on: " + name + " can use the devices shared here."
            : "Paired with " + name + ". Open Peers to see what it shares.";
        }
      );
    };
    code.addEventListener("keydown", function (e) {
      if (e.key !== "Enter") return;
      e.preventDefault();
      go();
    });
    openDialog(
      "Pair with a machine",
      [
        el("h3", null, "On this network"),
        found,
        el("label", { for: "pair-addr" }, "Its address"),
        addr,
        el("label", { for: "pair-code" }, "Pairing code"),
        code,
        el(
          "label",
          { class: "check", for: "pair-reverse" },
          rev,
          el(
            "span",
            null,
            "Reverse connect: this computer keeps a connection open to the other machine, so that it can use " +
              "the devices shared here even when it cannot connect here by itself"
          )
        )
      ],
      [button("Cancel", { onclick: function () { closeDialog(); } }), button("Pair", { class: "primary", onclick: go })],
      addr
    );
    App()
      .Discover()
      .then(
        function (list) {
          if (!found.isConnected) return;
          list = sorted(list, function (f) {
            return [f.name, f.addr];
          });
          found.replaceChildren();
          if (!list.length) {
            add(found, el("p", { class: "muted" }, "None found (type the address below)."));
            return;
          }
          add(
            found,
            el(
              "ul",
              { class: "rows" },
              list.map(function (f) {
                var use = function () {
                  addr.value = f.addr;
                  code.focus();
                };
                return el(
                  "li",
                  { class: "row found-row", onclick: use },
                  el(
                    "div",
                    { class: "grow" },
                    el(
                      "div",
                      { class: "strong" },
                      f.name,
                      // Anyone on the network can announce a node's name and key.
                      f.duplicate ? [" ", pill("same name or key as another entry", "warn")] : null
                    ),
                    el("div", { class: "sub" }, f.addr + " · " + roleText(f.role) + " · key " + f.key)
                  ),
                  button("Use", {
                    "aria-label": "Use " + f.name,
                    onclick: function (e) {
                      e.stopPropagation();
                      use();
                    }
                  })
                );
              })
            )
          );
        },
        function () {
          if (!found.isConnected) return;
          found.replaceChildren(el("p", { class: "muted" }, "Could not look (type the address below)."));
        }
      );
  }

  // ----- views and start -----

  function showView(v) {
    S.view = v;
    ["overview", "local", "peers", "attach"].forEach(function (n) {
      $("view-" + n).hidden = n !== v;
    });
    document.querySelectorAll(".nav button").forEach(function (b) {
      var on = b.getAttribute("data-view") === v;
      b.classList.toggle("on", on);
      if (on) b.setAttribute("aria-current", "page");
      else b.removeAttribute("aria-current");
    });
    render();
    if (v === "local" && S.ov && S.ov.reachable) loadLocal();
  }

  // The narrow layout keeps the pairing buttons and the node box behind a
  // menu button, so that the first screen shows the overview itself.
  function setMenu(open) {
    $("side").classList.toggle("open", open);
    $("menu-toggle").setAttribute("aria-expanded", open ? "true" : "false");
  }

  function init() {
    document.querySelectorAll(".nav button").forEach(function (b) {
      b.addEventListener("click", function () {
        setMenu(false);
        showView(b.getAttribute("data-view"));
      });
    });
    $("menu-toggle").addEventListener("click", function () {
      setMenu(!$("side").classList.contains("open"));
    });
    $("side-foot").addEventListener("click", function (e) {
      if (e.target.closest("button")) setMenu(false);
    });
    $("show-code").addEventListener("click", showCode);
    $("pair-open").addEventListener("click", openPair);
    $("who-paired").addEventListener("change", function () {
      act(
        function () {
          return App().SetPairedOnly(true);
        },
        "Only paired machines can connect now"
      );
    });
    $("who-any").addEventListener("change", function () {
      // Stays on "paired only" until the user confirms.
      $("who-paired").checked = true;
      if (S.busy) return;
      confirmDialog(
        "Let any machine connect?",
        "Machines that have not paired with this one may then connect to it. They are refused after " +
          "connecting and cannot use any device, but they learn that this node is here.",
        "Allow any machine",
        false,
        function () {
          act(
            function () {
              return App().SetPairedOnly(false);
            },
            "Any machine can connect now; unpaired ones are refused after connecting"
          );
        }
      );
    });
    var host = $("modal-host");
    host.addEventListener("click", function (e) {
      if (e.target === host) closeDialog();
    });
    document.addEventListener("keydown", function (e) {
      // The web page's login overlay (web.js) covers any dialog and keeps
      // the keyboard until the page reloads.
      if ($("vc-login")) return;
      if (e.key === "Escape" && dialogOpen()) {
        e.preventDefault();
        closeDialog();
      }
    });
    showView("overview");
    refresh();
    setInterval(function () {
      if (!S.busy) refresh();
    }, REFRESH_MS);
  }

  (function start() {
    if (!window.native || !window.native.App) {
      setTimeout(start, 50);
      return;
    }
    init();
  })();
})();
