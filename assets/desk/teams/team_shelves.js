// The team shelves on the Apps view: one shelf per team this computer is an
// active member of, one tile per app with its badge, and the app's card
// (what it can do, warnings, install, allow an update, remove, open). The
// shelves are drawn again every 15 s while the Apps view is on screen and
// there is at least one shelf.

import { el, morphChildren } from "../lib/dom.js";
import { oneDrawAtATime, teamsCall, roleWord } from "./teams.js";

const SHELF_REDRAW_MS = 15000;
const CAN = ["kv", "files", "ai", "net", "notify", "reminders"];

// The tile's badge: turned off, asks for more, failed update, host offline, or install.
export function tileBadge(app, t) {
  if (app.state === "disabled") return { kind: "off", text: t("teams_badge_off") };
  if (app.state === "consent") return { kind: "consent", text: t("teams_badge_consent") };
  if (app.update_error) return { kind: "error", text: t("teams_badge_failed") };
  if (app.host_offline) return { kind: "offline", text: t("teams_badge_offline") };
  if (app.state === "available") return { kind: "install", text: t("teams_badge_install") };
  return null;
}

// What the app can do, in words.
export function canDo(app, t) {
  const perms = Array.isArray(app.permissions) ? app.permissions : [];
  const out = [];
  for (const p of CAN) {
    if (!perms.includes(p)) continue;
    const hosts = Array.isArray(app.hosts) ? app.hosts.join(", ") : "";
    out.push(p === "net" ? t("teams_can_net", { hosts }) : t("teams_can_" + p));
  }
  if (app.python === "sandboxed") out.push(t("teams_can_py_page"));
  if (app.python === "shared") out.push(t("teams_can_py_host"));
  return out;
}

function appURL(key) {
  return location.protocol + "//" + key + ".localhost" + (location.port ? ":" + location.port : "") + "/app/" + key + "/";
}

export function installTeamShelves(ctx) {
  const { t, ask, toast } = ctx;
  const view = document.querySelector('section[data-view="apps"]');
  const box = el("div", { className: "team-shelves", id: "team-shelves" });
  const dialog = el("dialog", { className: "team-card", id: "team-card" });
  view.append(box);
  document.body.append(dialog);
  const state = { timer: 0, shown: null };
  const call = (op, body) => teamsCall(op, body, t);

  function visible() {
    return !view.hidden && document.visibilityState === "visible";
  }

  function schedule(any) {
    clearTimeout(state.timer);
    state.timer = 0;
    if (any && visible()) state.timer = setTimeout(draw, SHELF_REDRAW_MS);
  }

  async function act(op, shelf, app) {
    const body = { business: shelf.business, id: app.id };
    // An install or an update is allowed for the version the card showed.
    if (op !== "remove" && Number.isInteger(app.version)) body.version = app.version;
    const a = await call(op, body);
    if (a.ok !== true) toast(a.error);
    dialog.close();
    await draw(true);
    return a.ok === true;
  }

  function openCard(shelf, app) {
    const rows = [el("p", {}, t("teams_card_team", { team: shelf.name || "" }))];
    if (app.version) rows.push(el("p", {}, t("teams_card_version", { version: app.version })));
    if (app.installed && app.installed !== app.version) rows.push(el("p", {}, t("teams_card_installed", { version: app.installed })));
    if (app.publisher) rows.push(el("p", {}, t("teams_card_publisher", { publisher: app.publisher })));
    if (app.state === "disabled") rows.push(el("p", { className: "note", dataset: { kind: "error" } }, app.reason || ""));
    if (app.host_offline) rows.push(el("p", { className: "note", dataset: { kind: "error" } }, t("teams_badge_offline")));
    if (app.state === "consent") {
      rows.push(el("p", { className: "note", dataset: { kind: "error" }, id: "team-card-adds" },
        t("teams_card_adds", { adds: (app.adds || []).join(", ") })));
    }
    const can = canDo(app, t);
    if (can.length) rows.push(el("ul", { className: "team-card-can" }, ...can.map((c) => el("li", {}, c))));
    if (typeof app.notes === "string" && app.notes) rows.push(el("p", { className: "team-card-notes" }, app.notes));
    if (app.update_error) rows.push(el("p", { className: "note", dataset: { kind: "error" } }, t("teams_card_failed", { error: app.update_error })));
    const buttons = [];
    const button = (id, text, fn, primary) => {
      const b = el("button", { type: "button", className: "teams-button" + (primary ? " primary" : ""), id }, text);
      b.addEventListener("click", fn);
      buttons.push(b);
    };
    if (app.installed) {
      button("team-card-remove", t("teams_remove"), async () => {
        if (await ask(t("teams_remove_ask", { name: String(app.name || app.id) }))) act("remove", shelf, app);
      });
    }
    if (app.state === "available") button("team-card-install", t("teams_install"), () => act("install", shelf, app), true);
    if (app.state === "consent") button("team-card-update", t("teams_allow_update"), () => act("update", shelf, app), true);
    if (app.state === "installed") button("team-card-open", t("teams_open"), () => window.open(appURL(app.key), "_blank"), true);
    button("team-card-close", t("teams_close"), () => dialog.close());
    dialog.replaceChildren(el("h2", {}, el("span", { className: "team-tile-icon" }, app.icon || "🧩"), " ", String(app.name || app.id)),
      ...rows, el("div", { className: "teams-card-actions" }, ...buttons));
    dialog.dataset.key = app.key;
    if (!dialog.open) dialog.showModal();
  }

  function tile(shelf, app) {
    const badge = tileBadge(app, t);
    // The app's key is also the tile's key across redraws.
    return el("button", { type: "button", className: "team-tile", dataset: { key: app.key, state: app.state, version: String(app.version || "") },
      onclick: () => {
        if (app.state === "installed" && !app.update_error && !app.host_offline) window.open(appURL(app.key), "_blank");
        else openCard(shelf, app);
      },
      oncontextmenu: (e) => {
        e.preventDefault();
        openCard(shelf, app);
      } },
    el("span", { className: "team-tile-icon" }, app.icon || "🧩"),
    el("span", { className: "team-tile-name" }, String(app.name || app.id)),
    badge ? el("span", { className: "team-badge", dataset: { kind: badge.kind } }, badge.text) : "");
  }

  function shelfOf(s) {
    const head = el("div", { className: "team-shelf-head" },
      el("h2", {}, s.name || t("teams_unnamed")), el("span", { className: "teams-role" }, roleWord(s.role, t)));
    const parts = [head];
    if (s.error) parts.push(el("p", { className: "note", dataset: { kind: "error" } }, s.error));
    const apps = Array.isArray(s.apps) ? s.apps : [];
    if (!s.synced) parts.push(el("p", { className: "note" }, t("teams_shelf_unsynced")));
    else if (!apps.length) parts.push(el("p", { className: "note" }, t("teams_shelf_empty")));
    parts.push(el("div", { className: "team-tiles" }, ...apps.map((a) => tile(s, a))));
    return el("section", { className: "team-shelf", dataset: { business: s.business, key: "shelf:" + s.business } }, ...parts);
  }

  // A press's draw asked while a reading is on its way (taken before the
  // press was done) draws once more after it.
  const draw = oneDrawAtATime(async (force) => {
    const a = await call("apps");
    if (a.lost) {
      // The shelves stay as they were, and are looked at again.
      schedule(true);
      return;
    }
    const shelves = a.ok === true && Array.isArray(a.teams) ? a.teams.filter((s) => !s.pending) : [];
    const shown = JSON.stringify(shelves);
    if (force || shown !== state.shown) {
      morphChildren(box, shelves.map(shelfOf));
      state.shown = shown;
    }
    schedule(shelves.length > 0);
  });

  document.addEventListener("visibilitychange", () => {
    if (visible()) draw();
  });
  return {
    shown: () => draw(),
    hidden: () => schedule(false),
  };
}
