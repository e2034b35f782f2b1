// Placeholder page script: shows the node's name once the bridge exists.
(function start() {
  if (!window.native) { setTimeout(start, 50); return; }
  window.native.App.GetOverview().then(function (o) {
    document.getElementById("app").textContent = o.reachable ? o.name : o.error;
  });
})();
