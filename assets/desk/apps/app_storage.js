// An app framed in the desk that the browser keeps from its local storage
// (Chromium refuses it to a frame of another site, sandboxed or not): its
// bridge script says so, and a line above the app tells the person and
// offers the app in a tab of its own, where its storage works. Runs on the
// page's one thread.

import { el } from "../lib/dom.js";
import { openOutside } from "./app_asks.js";

// desk: {t, line (the element), handlers (the app messages' handlers),
// url(id) (the app's own address), inShell}.
export function installNoStorage(desk) {
  const { t, line } = desk;
  // The apps whose frame said it has no storage; a frame loaded again says
  // so again.
  const without = new Set();
  let shown = "";
  const open = el("button", { type: "button", className: "build-tool nostore-open", onclick: () => shown && openOutside(desk.url(shown), desk.inShell) }, t("app_own_tab"));
  line.replaceChildren(el("span", { className: "trouble-mark" }, "⚠"), el("span", { className: "nostore-words" }, t("app_no_storage")), open);

  const draw = () => (line.hidden = !without.has(shown));
  desk.handlers.set("nostorage", (id) => {
    without.add(id);
    draw();
  });

  return {
    // The app now shown (null for none).
    shown(app) {
      shown = app ? app.id : "";
      draw();
    },
  };
}
