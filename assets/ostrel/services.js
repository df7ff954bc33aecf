  // ---- services ----------------------------------------------------------------

  function services(op, extra) {
    if (team) return teamRefuse("services");
    var body = { op: op };
    if (extra) for (var k in extra) body[k] = extra[k];
    return valueOrReject("services", body, "Tessary did not answer");
  }

  var SVC_COLORS = {
    ok: "#16a34a", stale: "#d97706", error: "#dc2626", down: "#dc2626",
    stopped: "#6b7280", undeployed: "#9ca3af", unreached: "#d97706",
  };

  var SVC_CSS =
    ".tessary-svc{font:14px/1.45 system-ui,-apple-system,'Segoe UI',sans-serif}" +
    ".tessary-svc-note{margin:4px 0 8px;color:#6b7280}" +
    ".tessary-svc-failed{margin:4px 0 8px;color:#dc2626}" +
    ".tessary-svc-row{display:grid;grid-template-columns:14px 1fr auto;gap:2px 10px;align-items:center;padding:8px 0;" +
    "border-bottom:1px solid rgba(127,127,127,.2)}" +
    ".tessary-svc-dot{width:10px;height:10px;border-radius:50%}" +
    ".tessary-svc-name{font-weight:600}" +
    ".tessary-svc-line{grid-column:2;color:#6b7280;font-size:13px}" +
    ".tessary-svc-buttons{grid-column:3;grid-row:1/span 2;display:flex;gap:6px}" +
    ".tessary-svc-buttons button{font:inherit;font-size:13px;padding:4px 10px;border-radius:6px;" +
    "border:1px solid rgba(127,127,127,.4);background:transparent;color:inherit;cursor:pointer}" +
    ".tessary-svc-log{grid-column:1/-1;margin:6px 0 0;max-height:240px;overflow:auto;padding:8px;border-radius:6px;" +
    "background:rgba(127,127,127,.12);font:12px/1.4 ui-monospace,monospace;white-space:pre-wrap}";

  function servicesPanel(el, opts) {
    opts = opts || {};
    if (!doc.getElementById("tessary-svc-css")) {
      var css = doc.createElement("style");
      css.id = "tessary-svc-css";
      css.textContent = SVC_CSS;
      (doc.head || root).appendChild(css);
    }
    var lang = langSet(pageLang());
    var logs = {};
    var stopped = false;
    var acting = {};
    // The last press whose answer did not come: the same press again (the
    // service drawn as it was) sends its key, and Tessary does not restart
    // the service a second time. Any other press takes its place.
    var unanswered = null;
    var keyFor = function (words) {
      if (!unanswered || unanswered.words !== words) unanswered = { words: words, key: pageMark() + pageMark() };
      return unanswered.key;
    };
    // Looks run side by side and can answer out of order: only one newer
    // than the last shown (and than the last action) is drawn.
    var asked = 0;
    var shown = 0;
    var floor = 0;
    // A redraw while a press is held would take the button from under it:
    // what arrives then waits for the release.
    var pressed = false;
    var held = false;
    el.addEventListener("pointerdown", function () { pressed = true; }, true);
    var release = function () {
      if (!pressed) return;
      pressed = false;
      // After the click that this release makes.
      setTimeout(function () {
        if (pressed || !held) return;
        held = false;
        paint();
      }, 0);
    };
    doc.addEventListener("pointerup", release, true);
    doc.addEventListener("pointercancel", release, true);
    window.addEventListener("blur", release);
    var whenFree = function () {
      if (pressed) held = true;
      else paint();
    };
    var row = function (svc) {
      var r = doc.createElement("div");
      r.className = "tessary-svc-row";
      r.setAttribute("data-service", String(svc.name || ""));
      var dot = doc.createElement("span");
      dot.className = "tessary-svc-dot";
      dot.style.background = SVC_COLORS[svc.health] || "#9ca3af";
      var name = doc.createElement("span");
      name.className = "tessary-svc-name";
      name.textContent = String(svc.name || "");
      r.append(dot, name);
      var controls = opts.controls !== false && svc.health !== "undeployed" && svc.health !== "unreached";
      if (controls) {
        var buttons = doc.createElement("span");
        buttons.className = "tessary-svc-buttons";
        var act = function (label, action) {
          var b = doc.createElement("button");
          b.type = "button";
          b.textContent = label;
          // One action of a service at a time: a second press while it runs
          // (a double click on Restart) does nothing.
          b.disabled = !!acting[svc.name];
          b.addEventListener("click", function () {
            if (acting[svc.name]) return;
            acting[svc.name] = true;
            buttons.querySelectorAll("button[data-act]").forEach(function (x) { x.disabled = true; });
            var key = keyFor(JSON.stringify([svc.name, action, !!svc.running]));
            var done = function () {
              delete acting[svc.name];
              // Looks begun before the action ended show the service as it was.
              floor = asked;
              return refresh();
            };
            var answered = function () {
              if (unanswered && unanswered.key === key) unanswered = null;
            };
            services("control", { name: svc.name, action: action, key: key }).then(function () {
              answered();
              return done();
            }, function (e) {
              if (!e.lost) answered();
              done();
              alert(e.message);
            });
          });
          b.setAttribute("data-act", action);
          buttons.appendChild(b);
        };
        act(text(lang, svc.running ? "svc_stop" : "svc_start"), svc.running ? "stop" : "start");
        act(text(lang, "svc_restart"), "restart");
        var logButton = doc.createElement("button");
        logButton.type = "button";
        logButton.textContent = text(lang, "svc_log");
        logButton.addEventListener("click", function () {
          if (logs[svc.name] !== undefined) { delete logs[svc.name]; paint(); return; }
          services("log", { name: svc.name }).then(function (t) {
            logs[svc.name] = Array.isArray(t) ? t.join("\n") : String(t == null ? "" : t);
            whenFree();
          }, function (e) { alert(e.message); });
        });
        buttons.appendChild(logButton);
        r.appendChild(buttons);
      }
      var line = doc.createElement("span");
      line.className = "tessary-svc-line";
      line.textContent = serviceLine(svc, lang);
      r.appendChild(line);
      if (logs[svc.name] !== undefined) {
        var pre = doc.createElement("pre");
        pre.className = "tessary-svc-log";
        pre.textContent = logs[svc.name];
        r.appendChild(pre);
      }
      return r;
    };
    var last = [];
    var failed = null;
    var draw = function () {
      var box = doc.createElement("div");
      box.className = "tessary-svc";
      var note = function (cls, t) {
        var p = doc.createElement("p");
        p.className = cls;
        p.textContent = t;
        box.appendChild(p);
      };
      if (!last.length) note("tessary-svc-note", text(lang, "svc_none"));
      if (last.some(function (s) { return s.health === "undeployed"; })) note("tessary-svc-note", text(lang, "svc_not_deployed"));
      var lastFailed = last.find(function (s) { return s.last_failed; });
      if (lastFailed) note("tessary-svc-failed", text(lang, "svc_last_failed") + ": " + lastFailed.last_failed);
      last.forEach(function (s) { box.appendChild(row(s)); });
      el.replaceChildren(box);
    };
    var paint = function () {
      if (failed === null) return draw();
      var p = doc.createElement("p");
      p.className = "tessary-svc-failed";
      p.textContent = failed;
      el.replaceChildren(p);
    };
    var refresh = function () {
      if (stopped) return Promise.resolve();
      var n = ++asked;
      var newest = function () {
        if (n <= shown || n <= floor) return false;
        shown = n;
        return true;
      };
      return services("list").then(function (list) {
        if (!newest()) return;
        failed = null;
        last = Array.isArray(list) ? list : [];
        whenFree();
      }, function (e) {
        if (!newest()) return;
        failed = e.message;
        whenFree();
      });
    };
    refresh();
    var timer = setInterval(refresh, panelEvery(opts.every));
    return {
      refresh: refresh,
      stop: function () {
        stopped = true;
        clearInterval(timer);
        doc.removeEventListener("pointerup", release, true);
        doc.removeEventListener("pointercancel", release, true);
        window.removeEventListener("blur", release);
      },
    };
  }

