// The desk's light or dark look. Loaded as a plain script first in the head,
// so the saved choice is on the root before the first paint. With no choice
// the root carries no data-theme and the style sheet follows the system.
// Other scripts reach it as window.deskTheme.
(function () {
  "use strict";
  var KEY = "vellumark-theme";
  var listeners = [];
  var root = document.documentElement;

  function valid(v) {
    return v === "light" || v === "dark" ? v : null;
  }
  function saved() {
    try {
      return valid(window.localStorage.getItem(KEY));
    } catch (e) {
      return null;
    }
  }
  function systemDark() {
    try {
      return window.matchMedia("(prefers-color-scheme: dark)").matches;
    } catch (e) {
      return false;
    }
  }

  // The program's window passes its own choice as ?theme=light|dark|auto;
  // it holds for this page until the person picks a look here.
  var forced = null;
  try {
    forced = valid(new URLSearchParams(window.location.search).get("theme"));
  } catch (e) {}

  function choice() {
    return forced || saved();
  }
  function effective() {
    return choice() || (systemDark() ? "dark" : "light");
  }

  var shown = null;
  function apply(how) {
    var c = choice();
    if (c) root.setAttribute("data-theme", c);
    else root.removeAttribute("data-theme");
    var now = effective();
    if (button) button.setAttribute("data-look", now);
    // Apps hear of every system change too: they may follow it themselves.
    if (now === shown && how !== "chosen" && how !== "system") return;
    shown = now;
    for (var i = 0; i < listeners.length; i++) {
      try {
        listeners[i](now, how);
      } catch (e) {}
    }
  }

  function set(theme) {
    var v = valid(theme);
    forced = null;
    try {
      if (v) window.localStorage.setItem(KEY, v);
      else window.localStorage.removeItem(KEY);
    } catch (e) {}
    apply("chosen");
  }

  var button = null;
  var ICON =
    '<svg viewBox="0 0 24 24" width="18" height="18" aria-hidden="true">' +
    '<path class="sun" d="M12 7a5 5 0 1 0 0 10 5 5 0 0 0 0-10zm0-5v3m0 14v3M2 12h3m14 0h3' +
    'M4.9 4.9 7 7m10 10 2.1 2.1M4.9 19.1 7 17M17 7l2.1-2.1"/>' +
    '<path class="moon" d="M20 14.5A8.5 8.5 0 0 1 9.5 4 8.5 8.5 0 1 0 20 14.5z"/></svg>';

  // Adds the light/dark button to the page's navigation bar (".navbar"),
  // once; a page without one gets none.
  function mountButton() {
    if (button) return button;
    var bar = document.querySelector(".navbar");
    if (!bar) return null;
    button = document.createElement("button");
    button.type = "button";
    button.className = "theme-button";
    button.setAttribute("data-i-title", "theme_toggle");
    button.setAttribute("data-i-aria", "theme_toggle");
    button.setAttribute("aria-label", "Light or dark look");
    button.setAttribute("title", "Light or dark look");
    button.setAttribute("data-look", effective());
    button.innerHTML = ICON;
    button.addEventListener("click", function () {
      set(effective() === "dark" ? "light" : "dark");
    });
    bar.appendChild(button);
    return button;
  }

  apply("start");
  try {
    window.matchMedia("(prefers-color-scheme: dark)").addEventListener("change", function () {
      apply("system");
    });
  } catch (e) {}
  window.addEventListener("storage", function (e) {
    if (e.key === KEY || e.key === null) apply("elsewhere");
  });
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", mountButton);
  } else {
    mountButton();
  }

  window.deskTheme = {
    // "light" or "dark": what the page shows now.
    effective: effective,
    // The saved or passed choice, or null when the system decides.
    choice: choice,
    set: set,
    mountButton: mountButton,
    // fn(theme, how): how is "chosen", "system", "elsewhere" or "start".
    onChange: function (fn) {
      listeners.push(fn);
    },
  };
})();
