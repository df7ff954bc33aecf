  // ======================================================================
  // Sheets, the phone, dictation, the services panel, shared rooms,
  // sharing and the recorder fallback.
  // ======================================================================

  function noop() {}

  var SHEET_CSS =
    ":host{all:initial}" +
    ".back{position:fixed;inset:0;background:rgba(15,18,22,.45);display:flex;align-items:center;justify-content:center;" +
    "font:15px/1.45 system-ui,-apple-system,'Segoe UI',sans-serif}" +
    ".card{box-sizing:border-box;width:min(420px,calc(100vw - 32px));max-height:calc(100vh - 32px);overflow:auto;" +
    "background:var(--bg);color:var(--fg);border-radius:14px;padding:20px 22px;box-shadow:0 18px 60px rgba(0,0,0,.35)}" +
    "h2{margin:0 0 8px;font-size:18px;font-weight:650}" +
    ".line{margin:6px 0;color:var(--muted)}" +
    ".heard{min-height:48px;margin:10px 0;padding:10px;border-radius:8px;background:var(--soft);white-space:pre-wrap}" +
    "textarea{box-sizing:border-box;width:100%;min-height:90px;margin:10px 0;padding:8px 10px;border-radius:8px;" +
    "border:1px solid var(--line);background:var(--bg);color:var(--fg);font:inherit;resize:vertical}" +
    ".row{display:flex;flex-wrap:wrap;gap:8px;justify-content:flex-end;margin-top:12px}" +
    "button{font:inherit;padding:7px 14px;border-radius:8px;border:1px solid var(--line);background:var(--soft);" +
    "color:var(--fg);cursor:pointer}" +
    "button.primary{background:#2563eb;border-color:#2563eb;color:#fff}" +
    ".qr{display:flex;flex-direction:column;align-items:center;gap:4px;margin-top:12px;color:var(--muted);font-size:13px}" +
    ".qr img,.qr canvas,.qr svg{width:160px;height:160px}" +
    ".count{font-weight:600;margin:6px 0}";

  // A full-window sheet above everything; Escape acts as its `cancel`.
  function makeSheet(name, cancel) {
    var host = doc.createElement("div");
    host.setAttribute("data-ostrel-sheet", name);
    host.style.cssText = "position:fixed;inset:0;z-index:2147483646;";
    var sr = host.attachShadow ? host.attachShadow({ mode: "open" }) : host;
    var dark = currentTheme() === "dark";
    var style = doc.createElement("style");
    style.textContent = SHEET_CSS;
    sr.appendChild(style);
    var back = doc.createElement("div");
    back.className = "back";
    back.style.cssText = dark
      ? "--bg:#1f242b;--fg:#e8eaed;--muted:#a9b0b8;--soft:#2b3139;--line:#3a414a"
      : "--bg:#fff;--fg:#1b1f24;--muted:#5b636d;--soft:#f1f3f5;--line:#d5d9de";
    var card = doc.createElement("div");
    card.className = "card";
    card.setAttribute("role", "dialog");
    card.setAttribute("aria-modal", "true");
    back.appendChild(card);
    sr.appendChild(back);
    var buttons = null;
    var onKey = function (e) {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopImmediatePropagation();
      cancel();
    };
    w.addEventListener("keydown", onKey, true);
    (doc.body || root).appendChild(host);
    var s = {
      host: host,
      add: function (tag, cls, t) {
        var el = doc.createElement(tag);
        if (cls) el.className = cls;
        if (t != null) el.textContent = t;
        card.appendChild(el);
        return el;
      },
      button: function (label, fn, primary) {
        if (!buttons) { buttons = doc.createElement("div"); buttons.className = "row"; }
        card.appendChild(buttons);
        var b = doc.createElement("button");
        b.type = "button";
        b.textContent = label;
        if (primary) b.className = "primary";
        b.addEventListener("click", fn);
        buttons.appendChild(b);
        return b;
      },
      close: function () {
        w.removeEventListener("keydown", onKey, true);
        host.remove();
      },
    };
    return s;
  }

  // ---- dictation -------------------------------------------------------------

  // Windows and macOS type what is said into the focused box themselves.
  function systemDictation() {
    var p = (navigator.userAgentData && navigator.userAgentData.platform) || navigator.platform || "";
    if (/win/i.test(p)) return "win";
    if (/mac/i.test(p)) return "mac";
    return null;
  }

  function typingSheet(o, sys) {
    return new Promise(function (resolve) {
      var lang = langSet(o.lang || browserLang());
      var over = false;
      var finish = function (r) { if (over) return; over = true; s.close(); resolve(r); };
      var cancel = function () { finish({ ok: false, cancelled: true }); };
      var s = makeSheet("typing", cancel);
      s.add("h2", "", text(lang, "say_it"));
      s.add("p", "line", text(lang, sys === "mac" ? "dictate_mac" : "dictate_win"));
      var box = s.add("textarea");
      box.placeholder = text(lang, "or_type");
      s.button(text(lang, "cancel"), cancel);
      s.button(text(lang, "done"), function () {
        var t = box.value.trim();
        finish(t ? { ok: true, text: t } : { ok: false, cancelled: true });
      }, true);
      setTimeout(function () { box.focus(); }, 0);
    });
  }

  function listeningSheet(o, SR, sys) {
    return new Promise(function (resolve) {
      var lang = langSet(o.lang || browserLang());
      var heard = "";
      var over = false;
      var r;
      var finish = function (res) {
        if (over) return;
        over = true;
        try { r.abort(); } catch (e) {}
        s.close();
        resolve(res);
      };
      var cancel = function () { finish({ ok: false, cancelled: true }); };
      var fail = function (why) {
        if (over) return;
        if (!sys) return finish({ ok: false, error: "speech recognition: " + why });
        over = true;
        try { r.abort(); } catch (e) {}
        s.close();
        resolve(typingSheet(o, sys));
      };
      var s = makeSheet("listening", cancel);
      s.add("h2", "", text(lang, "listening"));
      var line = s.add("div", "heard", "");
      s.button(text(lang, "cancel"), cancel);
      s.button(text(lang, "done"), function () {
        var t = heard.trim();
        finish(t ? { ok: true, text: t } : { ok: false, cancelled: true });
      }, true);
      try {
        r = new SR();
        r.continuous = true;
        r.interimResults = true;
        r.lang = o.lang || navigator.language || "en-US";
        r.onresult = function (e) {
          heard = Array.prototype.map.call(e.results, function (x) { return x[0] ? x[0].transcript : ""; }).join("");
          line.textContent = heard;
        };
        r.onerror = function (e) {
          var why = e && e.error ? e.error : "error";
          if (why === "no-speech" || why === "aborted") return;
          fail(why);
        };
        r.start();
      } catch (e) {
        fail(e && e.message ? e.message : String(e));
      }
    });
  }

  function dictate(o) {
    o = o || {};
    return async("can", { perm: "microphone" }).then(function (a) { return value(a, false) === true; }, function () { return false; })
      .then(function (allowed) {
        if (!allowed) return { ok: false, error: 'plugin.json does not declare the "microphone" permission' };
        var SR = w.SpeechRecognition || w.webkitSpeechRecognition;
        var sys = systemDictation();
        if (o.probe) return { ok: true, available: !!SR || !!sys };
        if (!SR) {
          return sys ? typingSheet(o, sys) : { ok: false, unsupported: true, error: "speech recognition is not available here" };
        }
        return listeningSheet(o, SR, sys);
      });
  }

