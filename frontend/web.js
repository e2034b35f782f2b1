// The web page's login: the login overlay, the default-password banner, the
// account buttons and the password change. Loaded only when the node's web
// server has its login on.
(function () {
  "use strict";

  var MARKER = "velcord";

  function $(id) {
    return document.getElementById(id);
  }

  function el(tag, props) {
    var e = document.createElement(tag);
    Object.keys(props || {}).forEach(function (k) {
      var v = props[k];
      if (v === null || v === undefined || v === false) return;
      if (k === "class") e.className = v;
      else if (k.slice(0, 2) === "on") e.addEventListener(k.slice(2), v);
      else e.setAttribute(k, v === true ? "" : String(v));
    });
    for (var i = 2; i < arguments.length; i++) {
      var kid = arguments[i];
      if (kid === null || kid === undefined) continue;
      e.appendChild(typeof kid === "object" ? kid : document.createTextNode(String(kid)));
    }
    return e;
  }

  function post(path, body) {
    return fetch(path, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Requested-With": MARKER },
      body: JSON.stringify(body || {})
    })
      .then(function (r) {
        return r.text().then(function (t) {
          var j;
          try {
            j = JSON.parse(t);
          } catch (e) {
            // The server's own refusals (403 and the like) are plain text.
            throw t.trim() || "The server answered with status " + r.status + ".";
          }
          if (j && Object.prototype.hasOwnProperty.call(j, "error")) throw j.error;
          return j ? j.result : null;
        });
      });
  }

  function errText(e) {
    if (typeof e === "string") return e;
    return "The velcord service cannot be reached. Try again in a moment.";
  }

  // Keeps the page behind an overlay away from the keyboard.
  function setInert(on) {
    ["side", "main"].forEach(function (id) {
      var n = $(id);
      if (n) n.inert = on;
    });
  }

  var loginShown = false;

  function showLogin() {
    if (loginShown) return;
    loginShown = true;
    var field = el("input", { type: "password", id: "vc-password", autocomplete: "current-password", required: true });
    var err = el("div", { class: "vc-error", id: "vc-login-error", role: "alert" });
    var btn = el("button", { type: "submit", class: "vc-btn vc-primary", id: "vc-login-button" }, "Log in");
    var form = el(
      "form",
      { class: "vc-card", id: "vc-login-form", "aria-labelledby": "vc-login-title" },
      el("div", { class: "vc-brand" }, "velcord"),
      el("h1", { id: "vc-login-title" }, "Log in"),
      el(
        "p",
        null,
        "This page controls the velcord node on this machine. Enter the web page password. On a new install, set one first on the machine itself: sudo velcord web set-password"
      ),
      el("label", { for: "vc-password" }, "Password"),
      field,
      err,
      btn,
      el("p", { class: "vc-small" }, "Forgotten? On the machine itself run: sudo velcord web reset-password")
    );
    form.addEventListener("submit", function (e) {
      e.preventDefault();
      btn.disabled = true;
      err.textContent = "";
      post("auth/login", { password: field.value }).then(
        function () {
          location.reload();
        },
        function (e) {
          err.textContent = errText(e);
          btn.disabled = false;
          field.select();
          field.focus();
        }
      );
    });
    var overlay = el(
      "div",
      { class: "vc-overlay vc-login", id: "vc-login", role: "dialog", "aria-modal": "true", "aria-labelledby": "vc-login-title" },
      form
    );
    document.body.appendChild(overlay);
    setInert(true);
    field.focus();
  }
  window.vcLogin = showLogin;

  function openChange(fromBanner) {
    if ($("vc-change")) return;
    var back = document.activeElement;
    var oldF = el("input", { type: "password", id: "vc-old", autocomplete: "current-password" });
    var newF = el("input", { type: "password", id: "vc-new", autocomplete: "new-password" });
    var againF = el("input", { type: "password", id: "vc-again", autocomplete: "new-password" });
    var err = el("div", { class: "vc-error", id: "vc-change-error", role: "alert" });
    var ok = el("button", { type: "submit", class: "vc-btn vc-primary" }, "Change password");
    var overlay;
    var close = function () {
      document.removeEventListener("keydown", onKey);
      overlay.remove();
      setInert(false);
      if (back && back.isConnected && back.focus) back.focus();
    };
    var onKey = function (e) {
      // A login overlay shown since keeps the keyboard.
      if (e.key === "Escape" && !$("vc-login")) {
        e.preventDefault();
        close();
      }
    };
    var form = el(
      "form",
      { class: "vc-card", "aria-labelledby": "vc-change-title" },
      el("h2", { id: "vc-change-title" }, "Change the web page password"),
      el(
        "p",
        null,
        fromBanner
          ? "The password is still the default, tulip. This page can only show the node until it is changed."
          : "Every other browser is logged out."
      ),
      el("label", { for: "vc-old" }, "Current password"),
      oldF,
      el("label", { for: "vc-new" }, "New password (8 characters or more)"),
      newF,
      el("label", { for: "vc-again" }, "New password again"),
      againF,
      err,
      el(
        "div",
        { class: "vc-buttons" },
        el("button", { type: "button", class: "vc-btn", onclick: close }, "Cancel"),
        ok
      )
    );
    form.addEventListener("submit", function (e) {
      e.preventDefault();
      err.textContent = "";
      if (newF.value !== againF.value) {
        err.textContent = "The new passwords do not match.";
        return;
      }
      ok.disabled = true;
      post("auth/password", { old: oldF.value, new: newF.value }).then(
        function () {
          location.reload();
        },
        function (e) {
          err.textContent = errText(e);
          ok.disabled = false;
        }
      );
    });
    overlay = el(
      "div",
      { class: "vc-overlay vc-dim", id: "vc-change", role: "dialog", "aria-modal": "true", "aria-labelledby": "vc-change-title" },
      form
    );
    overlay.addEventListener("click", function (e) {
      if (e.target === overlay) close();
    });
    document.addEventListener("keydown", onKey);
    document.body.appendChild(overlay);
    setInert(true);
    oldF.focus();
  }

  function addAccount(defaultPassword) {
    var foot = $("side-foot");
    if (foot && !$("vc-account")) {
      var box = el(
        "div",
        { class: "vc-account", id: "vc-account" },
        el("button", { type: "button", class: "side-btn", id: "vc-change-open", onclick: function () { openChange(false); } }, "Change password"),
        el(
          "button",
          {
            type: "button",
            class: "side-btn",
            id: "vc-logout",
            onclick: function () {
              post("auth/logout", {}).then(reload, reload);
            }
          },
          "Log out"
        )
      );
      foot.insertBefore(box, foot.firstChild);
    }
    var main = $("main");
    if (defaultPassword && main && !$("vc-pwbanner")) {
      main.insertBefore(
        el(
          "div",
          { class: "vc-pwbanner", id: "vc-pwbanner", role: "region", "aria-label": "Password warning" },
          el("span", null, "The web page password is still the default, tulip. This page can only show the node until it is changed."),
          el("button", { type: "button", class: "vc-btn", id: "vc-change-now", onclick: function () { openChange(true); } }, "Change it now")
        ),
        main.firstChild
      );
    }
  }

  function reload() {
    location.reload();
  }

  fetch("auth/state", { headers: { "X-Requested-With": MARKER }, cache: "no-store" })
    .then(function (r) {
      return r.json();
    })
    .then(function (s) {
      if (!s.loggedIn) showLogin();
      else addAccount(!!s.defaultPassword);
    })
    .catch(function () {});
})();
