// Three of the desk's views: All apps (every app with its space and where
// it came from), the Gallery (the marketplace's apps to install) and the
// Log (Tessary's log lines, followed while the view is open).

import { el } from "../lib/dom.js";
import { htmlLang, lang, whenText } from "../lib/i18n.js";
import { deskCall, logsAfter, postJSON } from "../lib/op.js";
import { store, stored } from "../lib/storage.js";
import { installGalleryApp } from "./app_asks.js";

export const LOG_EVERY_MS = 2000;
// How often a Gallery page asks after an install it did not start itself
// (it was reloaded, or another tab pressed Install).
export const INSTALL_FOLLOW_MS = 1000;

// The Gallery's last answer, shown at once on the next start, also without
// a network; only shown: an install names the app's id alone.
export const CATALOG_KEY = "desk:catalog";

const galleryApps = (apps) => (Array.isArray(apps) ? apps.filter((a) => a && typeof a.id === "string") : []);
// The kept copy says nothing of installs: they are asked for afresh.
const keptOf = (apps) => apps.map(({ installing, failed, ...rest }) => rest);

// The list kept from the last reading, with its time ({apps, at}; an
// older page kept the bare list, with no time); null when none is kept.
function keptCatalog() {
  try {
    const kept = JSON.parse(stored(CATALOG_KEY) || "null");
    if (Array.isArray(kept)) return { apps: galleryApps(kept), at: 0 };
    if (kept && Array.isArray(kept.apps)) return { apps: galleryApps(kept.apps), at: Number(kept.at) || 0 };
    return null;
  } catch {
    return null;
  }
}

const viewOf = (name) => document.querySelector(`main > .view[data-view="${name}"]`);

// The space of each app id: the first space whose groups hold it.
export function spacesOfApps(spaces) {
  const of = new Map();
  for (const space of Array.isArray(spaces) ? spaces : []) {
    if (!space || typeof space !== "object" || space.archived) continue;
    for (const g of Array.isArray(space.groups) ? space.groups : []) {
      for (const id of Array.isArray(g && g.ids) ? g.ids : []) if (!of.has(String(id))) of.set(String(id), space);
    }
  }
  return of;
}

function spaceName(space, t) {
  if (!space) return "";
  if (typeof space.name === "string" && space.name) return space.name;
  if (space.name && typeof space.name === "object" && space.name.en) return space.name.en;
  return t("space_home");
}

// desk: {t, apps() (the listed apps), open(id), spaceOpen(id)}.
export function installAllApps(desk) {
  const { t } = desk;
  const view = viewOf("all");
  if (!view) return { shown() {} };
  const note = el("p", { className: "note all-note" });
  const body = el("tbody");
  const table = el("table", { className: "all-apps" },
    el("thead", {}, el("tr", {}, el("th", {}, t("all_app")), el("th", {}, t("all_space")), el("th", {}, t("all_source")))),
    body);
  view.append(note, table);

  async function shown() {
    let spaces = [];
    try {
      const { answer } = await postJSON("/api/apps/prefs", {});
      const value = answer && answer.ok && answer.prefs ? answer.prefs["desk:spaces"] : null;
      spaces = value && Array.isArray(value.spaces) ? value.spaces : [];
    } catch {
      // The apps are listed without their spaces.
    }
    const of = spacesOfApps(spaces);
    const apps = [...desk.apps()].sort((a, b) => String(a.name || a.id).localeCompare(String(b.name || b.id)));
    body.replaceChildren(...apps.map((a) => {
      const open = el("a", { href: "#app/" + encodeURIComponent(a.id), title: a.name || a.id }, (a.icon ? a.icon + " " : "") + (a.name || a.id));
      const space = of.get(a.id);
      const where = space
        ? el("a", { href: "#space/" + encodeURIComponent(space.id) }, spaceName(space, t))
        : el("span", { className: "note" }, t("all_no_space"));
      const source = t("all_source_" + a.source);
      return el("tr", { dataset: { app: a.id } }, el("td", {}, open), el("td", {}, where),
        el("td", {}, source === "all_source_" + a.source ? String(a.source || "") : source));
    }));
    note.textContent = apps.length ? t("all_count", { n: apps.length }) : t("all_none");
    table.hidden = apps.length === 0;
  }
  return { shown };
}

// desk: {t, toast, apps() (the listed apps), reload()}.
export function installGallery(desk) {
  const { t } = desk;
  const view = viewOf("gallery");
  if (!view) return { shown() {} };
  const note = el("p", { className: "note gallery-note", role: "status" });
  const list = el("ul", { className: "gallery-list" });
  view.append(note, list);
  let loading = false;
  // The ids whose install this page started or follows.
  const pressed = new Set();
  const following = new Set();
  // The ids the program last said it is installing: the kept copy, which
  // says nothing of installs, is drawn with them.
  const underway = new Set();
  // id → why this page's last install of it failed.
  const failures = new Map();

  // Waits for an install the program has under way to end, then shows the
  // Gallery as it is then. Stops while the view is away; showing it again
  // asks afresh.
  async function follow(id) {
    if (following.has(id)) return;
    following.add(id);
    try {
      for (;;) {
        await new Promise((resolve) => setTimeout(resolve, INSTALL_FOLLOW_MS));
        if (view.hidden) return;
        let a = null;
        try {
          a = await deskCall("gallery_installs", {});
        } catch {
          continue;
        }
        if (!Array.isArray(a.installing) || !a.installing.includes(id)) {
          underway.delete(id);
          break;
        }
      }
    } finally {
      following.delete(id);
    }
    if (pressed.has(id)) return;
    await desk.reload();
    shown();
  }

  function row(app) {
    const have = Number(app.installed) || 0;
    const state = el("span", { className: "gallery-state" });
    const item = el("li", { className: "gallery-app", dataset: { app: app.id } },
      el("b", {}, app.name || app.id), " ", el("span", { className: "note" }, t("gallery_version", { n: app.version })), " ", state);
    if (app.own) {
      state.textContent = t("gallery_own");
      return item;
    }
    if (have >= app.version) {
      state.textContent = t("gallery_installed");
      item.append(el("a", { href: "#app/" + encodeURIComponent(app.id), className: "gallery-open" }, t("gallery_open")));
      return item;
    }
    const install = el("button", { type: "button", className: "build-tool gallery-install" },
      t(have > 0 ? "gallery_update" : "gallery_install"));
    // An install of it under way, asked from here, another tab or before
    // a reload: shown as such until the program says it ended, in a list
    // drawn again from the kept copy meanwhile too.
    if (app.installing || pressed.has(app.id) || underway.has(app.id)) {
      install.disabled = true;
      state.textContent = t("gallery_installing");
      if (!pressed.has(app.id)) follow(app.id);
    } else if (failures.has(app.id) || app.failed) {
      // Also an install that ended while this page was away.
      state.textContent = failures.get(app.id) || app.failed;
    }
    install.addEventListener("click", async () => {
      install.disabled = true;
      state.textContent = t("gallery_installing");
      pressed.add(app.id);
      failures.delete(app.id);
      // By id only: the program installs the bundle its own reading of the
      // index names, whatever this page kept.
      const answer = await installGalleryApp(app).catch((e) => ({ ok: false, error: e.message }));
      pressed.delete(app.id);
      if (answer.ok) {
        desk.toast(t("gallery_done", { name: app.name || app.id }));
        await desk.reload();
        shown();
        return;
      }
      failures.set(app.id, answer.error || t("gallery_failed"));
      if (answer.lost) {
        // It may be installed: the list read again shows whether it is.
        await desk.reload();
        return shown();
      }
      // Drawn again meanwhile: the row drawn now says it.
      if (!state.isConnected) return shown();
      state.textContent = failures.get(app.id);
      install.disabled = false;
    });
    item.append(install);
    return item;
  }

  // The kept copy is older than the listed apps: an app installed since it
  // was kept (from this tab, another or a lost answer) is drawn installed,
  // not offered to be installed again while the Gallery is asked.
  function withListed(apps) {
    const listed = new Map(desk.apps().map((a) => [a.id, a]));
    return apps.map((a) => {
      const mine = listed.get(a.id);
      const have = mine ? Math.max(Number(mine.version) || 0, 1) : 0;
      return have > (Number(a.installed) || 0) ? { ...a, installed: have } : a;
    });
  }

  // Whether the rows drawn are the kept copy's, while the Gallery is asked.
  let drawnKept = false;
  function drawKept() {
    const kept = keptCatalog();
    if (kept) list.replaceChildren(...withListed(kept.apps).map(row));
    drawnKept = Boolean(kept);
    return kept;
  }

  async function shown() {
    if (loading) {
      // Shown again meanwhile, as when the apps are listed: the kept rows
      // drawn again with what is installed now.
      if (drawnKept) drawKept();
      return;
    }
    loading = true;
    const kept = drawKept();
    note.textContent = t("gallery_loading");
    note.dataset.kind = "";
    note.title = "";
    try {
      const { apps } = await deskCall("gallery", {});
      const shownApps = galleryApps(apps);
      underway.clear();
      for (const a of shownApps) if (a.installing) underway.add(a.id);
      store(CATALOG_KEY, JSON.stringify({ apps: keptOf(shownApps), at: Date.now() }));
      drawnKept = false;
      list.replaceChildren(...shownApps.map(row));
      note.textContent = shownApps.length ? "" : t("gallery_empty");
    } catch (e) {
      if (!kept) list.replaceChildren();
      // Plain words; the program's own account of the failure is the note's tooltip.
      let words = t("gallery_unreached");
      if (kept) words += " " + (kept.at ? t("gallery_kept_from", { when: whenText(kept.at, htmlLang(lang())) }) : t("gallery_kept"));
      note.textContent = words;
      note.title = e.message;
      note.dataset.kind = "error";
    } finally {
      loading = false;
    }
  }
  return { shown };
}

// Follows the log through the shell op while the view is open. desk: {t}.
export function installLogView(desk) {
  const view = viewOf("log");
  if (!view) return { shown() {}, hidden() {} };
  const list = el("ol", { className: "computer-log desk-log", "aria-live": "polite" });
  const note = el("p", { className: "note desk-log-note", hidden: true });
  view.append(note, list);
  let seq = 0;
  let ring = "";
  let timer = 0;

  async function more() {
    try {
      const value = await logsAfter(async (n) => (await deskCall("shell", { fn: "LogsAfter", args: [n] })).value, seq, ring);
      const atEnd = list.scrollHeight - list.scrollTop - list.clientHeight < 40;
      for (const line of value.lines) list.append(el("li", {}, String(line)));
      seq = value.seq;
      ring = value.ring;
      if (atEnd) list.scrollTop = list.scrollHeight;
      note.hidden = true;
    } catch (e) {
      note.textContent = desk.t("log_unreached", { error: e.message });
      note.hidden = false;
    }
  }
  async function tick() {
    await more();
    if (timer) timer = setTimeout(tick, LOG_EVERY_MS);
  }
  return {
    shown() {
      if (timer) return;
      timer = -1;
      tick();
    },
    hidden() {
      if (timer > 0) clearTimeout(timer);
      timer = 0;
    },
  };
}

// The three views together; `shown(view)` on every change of view. The
// log is the window's own where the settings module follows it.
export function installDeskViews(desk) {
  const all = installAllApps(desk);
  const gallery = installGallery(desk);
  const log = desk.logFromWindow ? null : installLogView(desk);
  return {
    shown(view) {
      if (view === "all") all.shown();
      if (view === "gallery") gallery.shown();
      if (log) {
        if (view === "log") log.shown();
        else log.hidden();
      }
    },
  };
}
