  // ======================================================================
  // Start.
  // ======================================================================

  function viewOnlyPill() {
    if (!doc.body || doc.getElementById("ostrel-view-only")) return;
    var lang = langSet(browserLang());
    var pill = doc.createElement("div");
    pill.id = "ostrel-view-only";
    pill.setAttribute("role", "status");
    pill.style.cssText = "position:fixed;left:50%;bottom:16px;transform:translateX(-50%);z-index:2147483645;" +
      "display:flex;align-items:center;gap:10px;background:#1f2329;color:#fff;border-radius:999px;" +
      "padding:8px 8px 8px 16px;font:13px/1.3 system-ui,sans-serif;box-shadow:0 6px 20px rgba(0,0,0,.3);max-width:90vw";
    var label = doc.createElement("span");
    label.textContent = text(lang, "view_only");
    var x = doc.createElement("button");
    x.type = "button";
    x.textContent = "×";
    x.setAttribute("aria-label", text(lang, "close"));
    x.style.cssText = "border:0;background:rgba(255,255,255,.15);color:#fff;width:24px;height:24px;border-radius:50%;" +
      "font:16px/24px system-ui,sans-serif;cursor:pointer;padding:0";
    x.addEventListener("click", function () { pill.remove(); });
    pill.append(label, x);
    doc.body.appendChild(pill);
  }

  function whenReady(fn) {
    if (doc.readyState === "loading") doc.addEventListener("DOMContentLoaded", fn, { once: true });
    else fn();
  }

  stepLook();
  // A page without local storage goes on without it, but an app that keeps
  // its work there would lose it: a page framed in the desk (where Chromium
  // refuses a frame of another site its storage) tells the desk, which
  // offers the app in a tab of its own.
  if (!store) tell("nostorage", {});
  applyTheme();
  w.addEventListener("storage", function (ev) { if (ev.key === "desk:theme") applyTheme(); });
  try {
    matchMedia("(prefers-color-scheme: dark)").addEventListener("change", applyTheme);
  } catch (e) { /* an old browser: the theme is read at start only */ }

  w.addEventListener("message", onDeskMessage);
  capturing.forEach(function (t) { w.addEventListener(t, onCapture, true); });
  w.addEventListener("click", onLinkOut);
  w.addEventListener("click", onDeskLink);
  w.addEventListener("scroll", placeMarks, true);
  w.addEventListener("resize", function () { placeMarks(); centre(); });

  if (preview && mode.style) {
    var css = base64urlText(mode.style);
    if (css) setTryStyle(tryStyleOK(css));
  }

  installRecorder();

  whenReady(function () {
    setTimeout(centre, 120);
    if (view) viewOnlyPill();
    if (team && team.shared) watchHost();
  });
  if (doc.readyState === "complete") {
    afterLoad();
  } else {
    w.addEventListener("load", function () {
      centre();
      setTimeout(centre, 800);
      afterLoad();
    }, { once: true });
  }
})(typeof window !== "undefined" ? window : globalThis);
