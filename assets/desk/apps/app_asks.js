// What the desk does with the asks and tells of its framed apps: links out,
// opening another app, toasts, notifications, and the questions an app may
// ask (the Gallery, reminders, a build). The rules are pure functions, so
// node's test runner checks them without a page; installAppAsks wires them
// to the page. Everything runs on the page's one thread.

import { appOrigin } from "../lib/frames.js";
import { answerJSON, lostAnswer, postJSON } from "../lib/op.js";

// The maker's catalogue of ready apps; the Gallery view reads the same.
export const GALLERY_INDEX = "https://vellumark.com/desk/market/index.json";
const GALLERY_LIMIT_MS = 8000;

const TEAM_ID = /^([a-z0-9][a-z0-9-]{0,29})--t-([a-f0-9]{24})$/;

// The team of a team app's id, or null for a personal app.
export function teamOf(id) {
  const m = TEAM_ID.exec(String(id));
  return m ? m[2] : null;
}

// Whether the app `from` may open the app `to` through "open": a team app
// only its own team's apps, a personal app no team app.
export function mayOpen(from, to) {
  return teamOf(from) === teamOf(to);
}

// The address a "link" tell may open, or null.
export function linkTarget(data) {
  if (typeof data !== "string") return null;
  let u;
  try {
    u = new URL(data);
  } catch {
    return null;
  }
  return u.protocol === "http:" || u.protocol === "https:" ? u.href : null;
}

function twoDigits(n) {
  return String(n).padStart(2, "0");
}

// When a reminder goes off, in words: "every day at 08:05" or "once, at …".
export function reminderWhen(data, t, lang) {
  const daily = data && data.daily;
  if (daily && typeof daily === "object") {
    const h = Number(daily.hour) || 0;
    const m = Number(daily.minute) || 0;
    return t("remind_daily", { t: twoDigits(h) + ":" + twoDigits(m) });
  }
  let at = data ? data.at : null;
  let shown = String(at ?? "");
  const when = typeof at === "number" ? new Date(at) : typeof at === "string" ? new Date(at) : null;
  if (when && !Number.isNaN(when.getTime())) {
    shown = when.toLocaleString(lang || undefined, { dateStyle: "medium", timeStyle: "short" });
  }
  return t("remind_once", { t: shown });
}

// The question asked before an app may set reminders.
export function reminderQuestion(appName, data, t, lang) {
  const title = String((data && data.title) ?? "").slice(0, 80);
  return t("remind_allow_q", { name: appName, title, when: reminderWhen(data, t, lang) });
}

// The Gallery's entries that install on this computer, each marked
// installed or not.
export function galleryEntries(index, installed) {
  const apps = index && Array.isArray(index.apps) ? index.apps : [];
  return apps
    .filter((e) => e && e.kind === "local" && e.plugin && e.bundle && e.bundle.url)
    .map((e) => ({
      id: e.id,
      plugin: e.plugin,
      name: e.name || e.plugin,
      version: e.version,
      installed: installed.has(e.plugin),
    }));
}

// The Gallery entry an app asks for, by its own id or the app id it installs as.
export function galleryEntry(index, id) {
  const apps = index && Array.isArray(index.apps) ? index.apps : [];
  return apps.find((e) => e && (e.plugin === id || e.id === id)) || null;
}

export function unknownAsk(kind) {
  return "unknown ask " + String(kind).slice(0, 40);
}

// Installs an app of the program's Gallery list by its id alone: the
// program takes the bundle from its own reading of the index. {ok} or {ok
// false, error}.
export async function installGalleryApp(app) {
  let r, answer;
  try {
    r = await fetch("/api/install", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ id: app.id, gallery: true }),
    });
    answer = await answerJSON(r);
  } catch {
    const e = lostAnswer();
    return { ok: false, lost: true, error: e.message };
  }
  return answer && answer.ok ? { ok: true } : { ok: false, error: (answer && answer.error) || "HTTP " + r.status };
}

// Installs a Gallery entry of the maker's index that installs on this
// computer: {ok} or {ok false, error}.
export function installEntry(entry) {
  return installGalleryApp({ id: entry.plugin });
}

async function fetchJSON(url, ms, init = {}) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), ms);
  try {
    const r = await fetch(url, { ...init, signal: ctl.signal });
    if (!r.ok) throw new Error("HTTP " + r.status);
    return await r.json();
  } finally {
    clearTimeout(timer);
  }
}

async function deskOp(op, body) {
  const { status, answer } = await postJSON("/api/apps/" + op, body);
  if (answer === null) throw new Error((status === 200 ? "" : "HTTP " + status + ": ") + "Tessary gave no answer");
  return answer;
}

// Opens an http(s) address outside the desk: in the person's browser when
// the desk is in the program's window, else in a new tab without an opener.
export function openOutside(url, inShell) {
  if (inShell && window.parent !== window) {
    window.parent.postMessage({ ns: "desk-shell", type: "open", url }, "*");
  } else {
    window.open(url, "_blank", "noopener");
  }
}

// ctx: {handlers, t, lang(), toast, ask, appByID, installedIDs, current, open, markApp,
// reload, startBuild, inShell, port}.
export function installAppAsks(ctx) {
  const { handlers, t } = ctx;

  handlers.set("link", (id, data) => {
    const url = linkTarget(data);
    if (url) openOutside(url, ctx.inShell);
  });

  handlers.set("open", (id, data) => {
    const target = String(data ?? "").toLowerCase();
    if (!mayOpen(id, target)) {
      ctx.toast(t("app_team_only"));
      return;
    }
    if (ctx.appByID(target)) ctx.open(target);
    else ctx.toast(t("app_missing"));
  });

  handlers.set("toast", (id, data) => ctx.toast(String(data ?? "").slice(0, 200)));

  handlers.set("notify", (id, data) => {
    const title = String((data && data.title) ?? "");
    const body = String((data && data.body) ?? "");
    if (ctx.current() !== id) ctx.markApp(id);
    ctx.toast([title.slice(0, 120), body.slice(0, 120)].filter(Boolean).join(" · "));
    if (document.hidden || !document.hasFocus()) {
      deskOp("notify", { app: id, title, body }).catch(() => {});
    }
  });

  // The questions put to the person, one at a time for each app and what it
  // asks: an app that asks again while its question is up (several sets at
  // once, a double press, a reload or a second frame of it) is given the
  // one answer the person gives.
  const openAsks = new Map();
  const once = (key, run) => {
    const open = openAsks.get(key);
    if (open) return open;
    const asking = run();
    const done = () => {
      if (openAsks.get(key) === asking) openAsks.delete(key);
    };
    openAsks.set(key, asking);
    asking.then(done, done);
    return asking;
  };

  // Installs a Gallery app an app asks for, once the person says yes.
  async function galleryInstall(want) {
    if (ctx.appByID(want)) {
      ctx.open(want);
      return { ok: true, existed: true };
    }
    const index = await fetchJSON(GALLERY_INDEX, GALLERY_LIMIT_MS, { cache: "no-store" });
    const entry = galleryEntry(index, want);
    if (!entry || entry.kind !== "local" || !entry.plugin || !entry.bundle || !entry.bundle.url) {
      return { ok: false, error: t("gallery_not_here") };
    }
    if (ctx.appByID(entry.plugin)) {
      ctx.open(entry.plugin);
      return { ok: true, existed: true };
    }
    if (!(await ctx.ask(t("gallery_install_q", { name: entry.name || entry.plugin })))) {
      return { ok: false, cancelled: true };
    }
    const answer = await installEntry(entry);
    if (!answer.ok) return answer;
    await ctx.reload();
    ctx.open(entry.plugin);
    return { ok: true };
  }

  const asks = {
    "gallery.list": async () => {
      const index = await fetchJSON(GALLERY_INDEX, GALLERY_LIMIT_MS, { cache: "no-store" });
      const installed = new Set(ctx.installedIDs());
      return galleryEntries(index, installed);
    },
    "gallery.install": (id, data) => {
      const want = String((data && data.id) ?? "");
      return once("gallery.install\0" + id + "\0" + want, () => galleryInstall(want));
    },
    "remind.allow": (id, data) =>
      once("remind.allow\0" + id, async () => {
        const app = ctx.appByID(id);
        const name = (app && app.name) || id;
        if (!(await ctx.ask(reminderQuestion(name, data, t, ctx.lang())))) return { ok: false };
        const answer = await deskOp("remind_allow", { id });
        return answer && answer.ok ? { ok: true } : { ok: false, error: (answer && answer.error) || "failed" };
      }),
    "build.start": async (id, data) => {
      ctx.startBuild(id, String((data && data.prompt) ?? "").slice(0, 2000));
      return { ok: true };
    },
  };

  handlers.set("ask", async (id, data, frame) => {
    const rid = data && data.rid;
    const kind = String((data && data.kind) ?? "");
    // The page that asked, named back: the frame may hold another page by
    // the time the answer is known, with its own request numbers.
    const page = data && typeof data.page === "string" ? { page: data.page } : {};
    const reply = (msg) => {
      if (!frame.contentWindow) return;
      frame.contentWindow.postMessage({ desk: "answer", rid, ...page, ...msg }, appOrigin(id, ctx.port));
    };
    const run = Object.prototype.hasOwnProperty.call(asks, kind) ? asks[kind] : null;
    if (!run) return reply({ error: unknownAsk(kind) });
    try {
      reply({ value: await run(id, data && data.data) });
    } catch (e) {
      reply({ error: e && e.message ? e.message : String(e) });
    }
  });
}
