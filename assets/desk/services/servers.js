// The Services page: one card per deployment, on the Services view and in
// a space's Services view (that space's deployments only), the dialogs the
// cards open (Add one…, Runs with…, Settings…, Share…, Let people open it,
// Publish publicly), and srvCall, which asks the person before anything
// changes on a production machine. Names, notes, logs and errors come from
// apps, agents and machines: they are always written as text.

import { morphChildren } from "../lib/dom.js";
import { followActAt, startActAt } from "../lib/keyed_acts.js";
import { LANGS, lang } from "../lib/i18n.js";
import { unansweredMakes } from "../lib/op.js";
import { SERVERS_OWN } from "../lib/texts/servers_texts.js";
import { PUBLIC_DOMAIN } from "../sites/public_page.js";

// A production yes covers the same deployment for this long.
const PROD_YES_MS = 120000;
const NAME_CHECK_MS = 350;

let D = null;
const prodYes = new Map(); // deployment id → time of the person's yes
// A service's act, a deployment's own Start or a deploy whose answer was
// lost: pressed again (on the card drawn again too) it sends the same key,
// and the program does not restart, start or deploy it a second time. Kept
// by deployment, op and service, so an act elsewhere meanwhile does not
// drop it.
const keyedActs = new Map();
let painting = 0;

function makesOf(words) {
  const at = [words.id, words.op, words.name || ""].join(" ");
  if (!keyedActs.has(at)) keyedActs.set(at, unansweredMakes());
  return keyedActs.get(at);
}

// `body` sent through srvCall with the key of the act named by `words`.
async function keyedCall(words, body) {
  const makes = makesOf(words);
  const key = makes.key(words);
  const answer = await srvCall({ ...body, key });
  if (!(answer && answer.lost)) makes.answered(key);
  return answer;
}

// The desk page's functions and state, read at the time of use.
export function bindServers(desk) {
  D = desk;
}

// The desk's text, with the few keys whose words differ on this page.
export function L(key, vars = {}) {
  const own = SERVERS_OWN[key];
  if (!own) return D.t(key, vars);
  const i = Math.max(0, LANGS.indexOf(lang()));
  const text = own[i] || own[0];
  return text.replace(/\{(\w+)\}/g, (whole, name) =>
    Object.prototype.hasOwnProperty.call(vars, name) ? String(vars[name]) : whole);
}

const notSaved = (a) => (a && a.error) || L("not_saved");

// ---------- the calls ----------

// The machine, " ⇢ " and the jump machine, ":" and the folder.
export function srvWhere(r) {
  if (!r) return "";
  let w = r.machine || L("this_computer_word");
  if (r.via) w += " ⇢ " + r.via;
  return w + ":" + (r.dir || "");
}

// A request to `servers`; on a production machine the person is asked
// first, and a yes lasts two minutes for that deployment.
export async function srvCall(body) {
  const id = body && body.id;
  const yesAt = id ? prodYes.get(id) : 0;
  const fresh = yesAt && Date.now() - yesAt < PROD_YES_MS;
  const answer = await D.appsCall("servers", fresh ? { ...body, prod_yes: true } : body);
  if (answer && answer.ok !== true && answer.production) {
    let where = id || "";
    const list = await D.appsCall("servers", { op: "list" });
    const rec = list && list.ok && (list.deployments || []).find((d) => d.id === id);
    if (rec) where = srvWhere(rec);
    const op = body.op === "service" ? body.action : body.op;
    let q = L("prod_q", { where, mark: answer.production, what: L("prod_op_" + op) });
    if (answer.plan) q += "\n\n" + answer.plan;
    if (await D.askYes(q)) {
      prodYes.set(id, Date.now());
      return D.appsCall("servers", { ...body, prod_yes: true });
    }
    return { ok: false, error: L("prod_no") };
  }
  return answer;
}

async function publicCall(body) {
  return D.appsCall("public", body);
}

async function siteCall(body) {
  return D.appsCall("site", body);
}

// The text for a failed answer of `public`.
export function pubError(a) {
  if (a && a.code) {
    const key = "pub_err_" + a.code;
    const text = L(key);
    if (text !== key) return text;
  }
  return (a && a.error) || L("not_saved");
}

// ---------- small pieces ----------

const ce = (tag, cls, text) => D.ce(tag, cls, text);

function line(cls, text) {
  return ce("div", "srv-line" + (cls ? " " + cls : ""), text);
}

// An element that a redraw matches by `key`.
function srvPart(tag, cls, key) {
  const n = ce(tag, cls);
  n.dataset.key = key;
  return n;
}

function appOf(id) {
  return (D.apps || []).find((a) => a && a.id === id) || null;
}

function nameOf(r, p) {
  return (p && p.name) || r.app;
}

function link(href, text) {
  const a = ce("a", "", text);
  // Only web addresses become links.
  if (/^https?:\/\//i.test(String(href || ""))) a.href = href;
  a.target = "_blank";
  a.rel = "noopener";
  return a;
}

// The handler is the button's property: a card kept by a redraw takes the
// newest one. A redraw matches a button by its words: one that stands stays
// the node under a press while a button before it comes or goes, and one
// whose words changed (Start drawn as Stop) is a new node, so a press held
// on it acts on nothing rather than on what it says now.
function button(text, onClick, { primary = false, title = "" } = {}) {
  const b = D.dlgButton(text, null, primary);
  b.onclick = onClick;
  b.dataset.key = "button:" + text;
  if (title) b.title = title;
  return b;
}

const runLabel = (runner) => L("run_" + (runner || "tessary"));

// ---------- the list ----------

async function spaceDocNow() {
  try {
    const doc = await D.spaceDoc();
    return doc && Array.isArray(doc.spaces) ? doc : { spaces: [] };
  } catch {
    return { spaces: [] };
  }
}

// The stored spaces; with none, the home space as the desk makes it up.
const spacesOf = (doc) => {
  const list = doc.spaces.filter((x) => x && typeof x === "object" && !x.archived);
  return list.length ? list : [{ id: "mine", kind: "own", name: "", icon: "🏠", groups: [] }];
};

// Draws the list of the view that is open.
export async function paintServers() {
  if (!D) return;
  const inSpace = D.curView === "space" && D.ON_HUB && D.spaceView() === "services";
  const pageBox = D.$("srv-list");
  const spaceBox = D.$("space-srv-list");
  const box = inSpace ? spaceBox : pageBox;
  const other = inSpace ? pageBox : spaceBox;
  if (other) other.replaceChildren();
  if (!box) return;
  const mine = ++painting;
  const space = inSpace ? D.currentSpace() : null;
  if (inSpace && !space) return;
  const answer = await D.appsCall("servers", space ? { op: "list", space: space.id, look: true } : { op: "list" });
  const doc = await spaceDocNow();
  if (mine !== painting) return;
  let list = answer && answer.ok ? answer.deployments || [] : [];
  const spaces = spacesOf(doc);
  if (space) {
    const record = spaces.find((x) => x.id === space.id) || space;
    const only = spaces.length <= 1;
    list = list.filter((r) => D.shows(record, r.app) || (only && !D.holds(record, r.app)));
  }
  if (!answer || !answer.ok || !list.length) {
    const text = answer && answer.ok ? L(space ? "srv_none_space" : "srv_none") : notSaved(answer);
    box.replaceChildren(ce("p", "fine srv-empty", text));
    return;
  }
  await D.loadOwn();
  if (mine !== painting) return;
  const clashes = answer.clashes || {};
  const undo = answer.undo || {};
  morphChildren(box, list.map((r) => card(r, clashes[r.id] || [], undo[r.id] || null, inSpace ? null : spaces)));
}

function repaint() {
  paintServers();
  if (D.repaintLive) D.repaintLive();
}

// Wires the Services view's two buttons.
export function initServers() {
  const all = D.$("srv-check-all");
  if (all) {
    all.addEventListener("click", async () => {
      const answer = await D.appsCall("servers", { op: "list" });
      if (!answer || !answer.ok) {
        D.toast(notSaved(answer));
        return;
      }
      all.disabled = true;
      await Promise.all((answer.deployments || []).map((r) => D.appsCall("servers", { op: "status", id: r.id })));
      all.disabled = false;
      paintServers();
    });
  }
  const add = D.$("srv-add");
  if (add) add.addEventListener("click", () => openAdd());
  // The Public address page's Change… opens Publish publicly here.
  window.addEventListener("desk-publish", async (e) => {
    const id = e.detail && e.detail.deployment;
    if (!id) return;
    const answer = await D.appsCall("servers", { op: "list" });
    const r = answer && answer.ok ? (answer.deployments || []).find((d) => d.id === id) : null;
    if (!r) {
      D.toast(notSaved(answer && answer.ok ? { error: id } : answer));
      return;
    }
    await D.loadOwn();
    openPublish(r, appOf(r.app));
  });
}

// ---------- a card ----------

function card(r, clash, undo, spaces) {
  const st = r.status || null;
  const p = appOf(r.app);
  const name = nameOf(r, p);
  const where = srvWhere(r);
  const box = ce("article", "srv-card");
  box.dataset.id = r.id;
  box.dataset.app = r.app;
  box.dataset.key = "srv:" + r.id;
  // The card in the page: a redraw may have kept the one drawn before.
  const shown = (b) => (b && b.closest(".srv-card")) || box;

  // The card's act step: its buttons are off while the request runs, in
  // every drawing of the card (the cards drawn again meanwhile).
  // `running`: whether the card showed the service (or the deployment)
  // running, so the same press after another tab stopped it is a new act.
  // `then(answer)`: the act's next step (a request sent after a question),
  // part of the act, so the buttons stay off until it answers; it gives the
  // answer the handler then takes.
  const view = cardView(box, r.id);
  // What names a keyed act of the card.
  const wordsOf = (body, running) => ({ id: r.id, op: body.op, name: body.name, action: body.action, running, force: body.force });
  async function act(body, handler, running = null, then = null) {
    let answer = null;
    let asked = false;
    const begun = await startActAt(cardPlace(r.id), view, async () => {
      const keyed = body.op === "service" || body.op === "start" || body.op === "deploy";
      answer = keyed ? await keyedCall(wordsOf(body, running), { ...body, id: r.id }) : await srvCall({ ...body, id: r.id });
      asked = Boolean(answer && answer.needs_yes);
      if (then) answer = await then(answer);
    });
    if (!begun) return null;
    // Forgetting one that is gone already is done.
    const done = answer && (answer.ok || (answer.gone && body.op === "forget"));
    if (handler) await handler(answer);
    else if (!done) D.toast(notSaved(answer));
    // A lost answer may have been done: the cards are read again, so a
    // forgotten or removed one is not offered a second time.
    if (answer && (done || asked || answer.needs_yes || answer.lost || answer.gone)) repaint();
    return answer;
  }

  // The card's parts keep their places when one of them comes or goes.
  const head = srvPart("div", "srv-head", "head");
  head.append(ce("span", "srv-icon", (p && p.icon) || "🧩"), ce("strong", "srv-name", name), ce("span", "srv-where", where));
  if (spaces) {
    const only = spaces.length <= 1;
    const here = spaces.filter((s) => D.shows(s, r.app) || (only && !D.holds(s, r.app)));
    for (const s of here) {
      const chip = button(D.spaceWord(s), () => {
        D.switchSpace(s.id);
        D.setSpaceView("services");
      }, { title: L("aa_show_in") });
      chip.classList.add("srv-space");
      head.append(chip);
    }
    if (!here.length) head.append(ce("span", "srv-chip bad", L("aa_nospace")));
  }
  box.append(head);

  const lines = srvPart("div", "srv-lines", "lines");
  if (clash.length) lines.append(line("bad", L("srv_clash", { apps: clash.join(", ") })));
  if (r.last && r.last.ok === false) {
    lines.append(line("bad", L("srv_last_failed", { op: r.last.op || "", when: D.whenText(r.last.at || 0), err: r.last.error || "" })));
  }
  if (!st) {
    lines.append(line("", L("srv_never")));
  } else if (!st.reached) {
    lines.append(line("bad", L("srv_unreached", { err: st.error || "" })));
  } else {
    if (!st.dir_exists) lines.append(line("bad", L("srv_nodir")));
    if (st.running === true) lines.append(line("ok", L("srv_running")));
    if (st.running === false) lines.append(line("bad", L("srv_stopped")));
    if (st.changed && st.changed.length) lines.append(line("warn", L("srv_changed", { files: st.changed.join(", ") })));
    if (st.behind && st.behind.length) lines.append(line("warn", L("srv_behind", { files: st.behind.join(", ") })));
    if (st.cron_lines && st.cron_lines.length) lines.append(line("", L("srv_cron", { n: st.cron_lines.length })));
    const runner = st.runner || r.runner || "";
    if (runner && runner !== "tessary") lines.append(line("", L("srv_runs_with", { runner: runLabel(runner) })));
    if (st.runner_error) lines.append(line("warn", st.runner_error));
  }
  box.append(lines);

  if (r.public) box.append(publicLine(r, st));
  if (r.services && r.services.length) box.append(serviceRows(r, st, p, act));

  if (r.services && r.services.length && st && st.alerts) {
    const on = !(r.alerts && r.alerts.off);
    const s = (r.alerts && r.alerts.stale) || 60;
    const text = !on ? L("svc_alerts_off") : st.alerts.link ? L("svc_alerts_on", { s }) : L("svc_alerts_nolink");
    box.append(line(on && st.alerts.link ? "" : "warn", text));
  }
  if (st && st.streams && st.streams.length) {
    const items = st.streams.map((x) => x.name + " (" + (x.age < 0 ? L("svc_no_rows") : L("svc_age", { s: Math.round(x.age) })) + ")");
    box.append(line("", L("svc_streams") + " " + items.join(", ")));
  }
  const meta = [r.deployed ? L("srv_deployed", { when: D.whenText(r.deployed) }) : "", st && st.at ? L("srv_looked", { when: D.whenText(st.at) }) : ""]
    .filter(Boolean).join(" · ");
  const fine = [r.note || "", meta].filter(Boolean).join(" · ");
  if (fine) box.append(ce("p", "fine srv-meta", fine));

  const bar = srvPart("div", "srv-buttons", "buttons");
  bar.append(button(L("srv_check"), () => act({ op: "status" })));
  if (!r.deployed && !(r.sums && Object.keys(r.sums).length)) {
    bar.append(button(L("srv_adopt"), () => act({ op: "adopt" }), { title: L("srv_adopt_title") }));
  }
  if (r.log) {
    bar.append(button(L("srv_log"), () => act({ op: "log", lines: 300 }, (a) => {
      if (a && a.ok) showLog(L("srv_log") + " · " + name + " · " + where, a.text || "");
      else D.toast(notSaved(a));
    })));
  }
  if (p) {
    const behind = Boolean(st && st.behind && st.behind.length);
    // Files changed there: asked, and on yes deployed over them.
    const forced = { op: "deploy", force: true };
    const forcedWords = wordsOf(forced, null);
    const overChanged = async (a) => {
      if (!(a && a.needs_yes)) return a;
      const files = ((a.status && a.status.changed) || []).join(", ");
      if (!(await D.askYes(L("srv_deploy_q", { where, files })))) return a;
      return keyedCall(forcedWords, { ...forced, id: r.id });
    };
    const deploy = button(L("srv_deploy"), () => {
      // The deploy the person said yes to, whose answer was lost, is the one
      // sent again (with its key): a plain deploy would find the files it
      // laid there and deploy them a second time.
      const lost = makesOf(forcedWords).sent(forcedWords);
      act(lost ? forced : { op: "deploy" }, async (a) => {
        if (a && (a.ok || a.needs_yes)) return;
        D.toast(notSaved(a));
      }, null, overChanged);
    }, { primary: behind });
    deploy.classList.add("srv-deploy");
    bar.append(deploy);
  }
  if (undo) {
    const b = button(L("srv_undo"), async () => {
      const when = new Date(undo.at).toLocaleString(D.locale ? D.locale() : undefined);
      if (!(await D.askYes(L("srv_undo_q", { when, where })))) return;
      // The deploy asked about: another tab's undo, or this one's whose
      // answer was lost, is not followed by the one before it.
      act({ op: "rollback", at: undo.at }, (a) => D.toast(a && a.ok ? L("srv_undone") : notSaved(a)));
    }, { title: L("srv_undo_t", { n: undo.files || 0, when: D.whenText(undo.at) }) });
    bar.append(b);
  }
  if (r.settings && r.settings.length) bar.append(button(L("svc_settings"), () => openSettings(r, p)));
  if (r.services && r.services.length > 1) {
    bar.append(button(L("svc_start_all"), () => act({ op: "service", action: "start", name: "" })));
    bar.append(button(L("svc_stop_all"), () => act({ op: "service", action: "stop", name: "" })));
  }
  if (r.start) bar.append(button(L("srv_start"), () => act({ op: "start" }, null, st ? st.running : null)));
  if (r.stop) bar.append(button(L("srv_stop"), () => act({ op: "stop" })));
  if (r.url) {
    const open = link(r.url, L("srv_open"));
    open.className = "srv-open";
    bar.append(open);
  }
  if (r.port && !r.public) bar.append(button(L("pub_btn"), () => openPublish(r, p)));
  const more = button("⋯", (e) => {
    const opener = e.currentTarget;
    const items = [];
    if (r.services && r.services.length) {
      const on = !(r.alerts && r.alerts.off);
      items.push({
        label: L(on ? "svc_alerts_turn_off" : "svc_alerts_turn_on"),
        // 0 keeps the limit as stored: one drawn before another writer
        // (the app's Build) changed it is not put back.
        act: () => act({ op: "alerts", off: on, stale: 0 }),
      });
    }
    items.push({ label: L(r.public ? "pub_change" : "pub_btn"), act: () => openPublish(r, p) });
    // The card's way to the app's Share… dialog.
    if (p) items.push({ label: L("share_app_h", { name }) + "…", act: () => openShareMenu(r.app) });
    if (r.services && r.services.length) items.push({ label: L("run_item"), act: () => openRunsWith(r, p) });
    if (r.public) {
      items.push({
        label: L("pub_unpublish"),
        act: async () => {
          if (!(await D.askYes(L("pub_unpublish_q", { url: r.public.url || "" })))) return;
          for (const x of shown(opener).querySelectorAll("button")) x.disabled = true;
          const a = await publicCall({ op: "unpublish", id: r.id });
          D.toast(a && a.ok ? L("pub_undone") : pubError(a));
          repaint();
        },
      });
    }
    items.push({
      label: L("srv_forget"),
      act: async () => {
        if (await D.askYes(L("srv_forget_q", { app: name, where }))) act({ op: "forget" });
      },
    });
    items.push({
      label: L("srv_remove"),
      act: async () => {
        if (!(await D.askYes(L("srv_remove_q", { app: name, where })))) return;
        act({ op: "remove" }, (a) => D.toast(a && a.ok ? L("srv_removed", { kept: a.kept || "—" }) : notSaved(a)));
      },
    });
    D.openMenu(e.currentTarget, items);
  }, { title: L("more") });
  more.classList.add("srv-more");
  bar.append(more);
  box.append(bar);
  followActAt(cardPlace(r.id), view);
  return box;
}

// A card's acts, one at a time, kept by the card's id, so that a card drawn
// again while one runs follows it.
const cardPlace = (id) => "srv-card:" + id;

// The drawing `box` of the card `id`, and the card in the page (a redraw
// keeps the node drawn before): all of their buttons off or on.
function cardView(box, id) {
  const set = (off) => {
    const cards = new Set([box, ...[...document.querySelectorAll(".srv-card")].filter((c) => c.dataset.id === id)]);
    for (const card of cards) for (const x of card.querySelectorAll("button")) x.disabled = off;
  };
  return { busy: () => set(true), done: () => set(false), failed: () => set(false) };
}

function publicLine(r, st) {
  let x = st && st.public ? st.public : null;
  if (!x && st) x = (st.services || []).find((v) => v.name === "tessary-public") || null;
  let state;
  let cls;
  if (!x) {
    state = L("pub_unknown");
    cls = "";
  } else if (x.health === "ok") {
    state = L("pub_online");
    cls = "ok";
  } else {
    state = x.error || (x.health === "stopped" || x.stopped ? L("pub_stopped") : L("pub_offline"));
    cls = x.health === "error" || x.health === "down" ? "bad" : "warn";
  }
  const url = r.public.url || "";
  const row = line(cls, "");
  row.classList.add("srv-public");
  row.dataset.key = "public";
  row.append("🌐 " + L("pub_line") + " ", link(url, url), " · " + state + " ");
  const copy = button(L("pub_copy"), async () => {
    try {
      await navigator.clipboard.writeText(url);
      D.toast(L("copied"));
    } catch (e) {
      D.toast(String((e && e.message) || e));
    }
  });
  row.append(copy);
  return row;
}

function serviceRows(r, st, p, act) {
  const rows = srvPart("div", "srv-services", "services");
  const seenAll = (st && st.services) || [];
  for (const sv of r.services) {
    const seen = seenAll.find((x) => x.name === sv.name) || null;
    const health = (seen && seen.health) || "unknown";
    const row = srvPart("div", "srv-svc", "service:" + sv.name);
    row.dataset.service = sv.name;
    row.dataset.health = health;
    const dot = ce("span", "svc-dot h-" + health, "●");
    dot.title = L("svc_" + health);
    const label = ce("strong", "svc-name", sv.name);
    if (sv.run) label.title = sv.run;
    const info = [L("svc_" + health), (seen && (seen.error || seen.note)) || ""];
    if (seen && typeof seen.age === "number" && seen.age >= 0 && health !== "stopped") info.push(L("svc_age", { s: Math.round(seen.age) }));
    if (seen && seen.restarts) info.push(L("svc_restarts", { n: seen.restarts }));
    const text = ce("span", "svc-info", info.filter(Boolean).join(" · "));
    const buttons = ce("span", "svc-buttons");
    const stopped = Boolean(seen && seen.stopped);
    const trouble = seen && !stopped && (["error", "down", "stale"].includes(health) || seen.alert);
    if (p && p.source === "desk" && trouble) {
      buttons.append(button(L("trouble_ask_btn"), async (e) => {
        const b = e.currentTarget;
        b.disabled = true;
        const a = await D.appsCall("servers", { op: "log", id: r.id, service: sv.name, lines: 60 });
        b.disabled = false;
        const state = [L("svc_" + health), seen.alert || "", seen.error || ""].filter(Boolean).join(" · ");
        const log = a && a.ok ? String(a.text || "").trim() : notSaved(a);
        D.askToFix(r.app, L("trouble_ask_svc", { svc: sv.name, where: srvWhere(r), state, log }));
      }, { primary: true }));
    }
    const running = Boolean(seen && seen.running && !stopped);
    buttons.append(button(L(running ? "srv_stop" : "srv_start"), () =>
      act({ op: "service", name: sv.name, action: running ? "stop" : "start" }, null, running)));
    buttons.append(button(L("svc_restart"), () => act({ op: "service", name: sv.name, action: "restart" }, null, running)));
    buttons.append(button(L("srv_log"), async (e) => {
      const b = e.currentTarget;
      b.disabled = true;
      const a = await D.appsCall("servers", { op: "log", id: r.id, service: sv.name, lines: 300 });
      b.disabled = false;
      if (a && a.ok) showLog(L("srv_log") + " · " + sv.name + " · " + srvWhere(r), a.text || "");
      else D.toast(notSaved(a));
    }));
    row.append(dot, " ", label, " ", text, buttons);
    rows.append(row);
  }
  return rows;
}

function showLog(title, text) {
  const body = D.spaceDlg(title);
  const pre = ce("pre", "srv-log", text);
  body.append(pre);
  pre.scrollTop = pre.scrollHeight;
}

// ---------- Add one… ----------

async function openAdd() {
  await D.loadOwn();
  const apps = (D.apps || []).filter((a) => a && a.source !== "shared" && !a.team)
    .sort((a, b) => String(a.name || a.id).localeCompare(String(b.name || b.id)));
  const body = D.spaceDlg(L("srv_add_h"));
  const pick = ce("select", "srv-f-app");
  for (const a of apps) {
    const o = ce("option", "", (a.icon || "🧩") + " " + (a.name || a.id));
    o.value = a.id;
    pick.append(o);
  }
  const appRow = ce("label", "dlg-field");
  appRow.append(ce("span", "dlg-label", L("srv_f_app")), pick);
  body.append(appRow);
  const names = ["machine", "via", "dir", "from", "files", "running", "start", "stop", "cron", "log", "url"];
  const fields = {};
  for (const n of names) {
    const f = D.dlgField(L("srv_f_" + n), n === "dir" ? "~/" : "", 600);
    f.input.dataset.field = n;
    fields[n] = f.input;
    body.append(f.row);
  }
  const dirFor = () => {
    const d = fields.dir.value;
    if (pick.value && (d === "~/" || d.startsWith("~/"))) fields.dir.value = "~/" + pick.value;
  };
  pick.addEventListener("change", dirFor);
  dirFor();
  // A folder registered already opens as it is, to be edited: its services
  // and settings (which the form has no fields for) stay as they are.
  const listed = await D.appsCall("servers", { op: "list" });
  const known = listed && listed.ok ? listed.deployments || [] : [];
  const bare = (d) => String(d || "").trim().replace(/\/+$/, "");
  let shown = null;
  const fillKnown = () => {
    const rec = known.find((d) => d.app === pick.value && (d.machine || "") === fields.machine.value.trim() &&
      (d.via || "") === fields.via.value.trim() && bare(d.dir) === bare(fields.dir.value));
    if (!rec || rec === shown) return;
    shown = rec;
    for (const n of names) {
      if (n === "machine" || n === "via" || n === "dir") continue;
      const v = rec[n];
      fields[n].value = Array.isArray(v) ? v.join(", ") : v == null ? "" : String(v);
    }
  };
  pick.addEventListener("change", fillKnown);
  for (const n of ["machine", "via", "dir"]) fields[n].addEventListener("input", fillKnown);
  fillKnown();
  const save = D.dlgButton(L("srv_save"), async () => {
    const record = { app: pick.value };
    for (const n of names) {
      const v = fields[n].value.trim();
      if (!v) continue;
      record[n] = n === "files" ? v.split(",").map((x) => x.trim()).filter(Boolean) : v;
    }
    save.disabled = true;
    const a = await D.appsCall("servers", { op: "register", record });
    save.disabled = false;
    if (!a || !a.ok) {
      D.toast(notSaved(a));
      return;
    }
    D.closeDlg(body);
    if (a.deployment && a.deployment.id) await D.appsCall("servers", { op: "status", id: a.deployment.id });
    repaint();
  }, true);
  body.append(D.dlgRow(save));
}

// ---------- Runs with… ----------

function openRunsWith(r, p) {
  const body = D.spaceDlg(L("run_h", { name: (p && p.name) || r.app }));
  body.append(ce("p", "fine", L("run_p")));
  const row = ce("label", "dlg-field");
  const pick = ce("select", "run-pick");
  for (const k of ["tessary", "systemd", "docker"]) {
    const o = ce("option", "", L("run_" + k) + " — " + L("run_" + k + "_p"));
    o.value = k;
    pick.append(o);
  }
  pick.value = r.runner || "tessary";
  row.append(ce("span", "dlg-label", L("cmd_run_label")), pick);
  const image = D.dlgField(L("run_image"), r.image || "", 200, { placeholder: "python:3.12-slim" });
  image.input.classList.add("run-image");
  const showImage = () => (image.row.hidden = pick.value !== "docker");
  pick.addEventListener("change", showImage);
  showImage();
  const state = ce("p", "dlg-state", "");
  state.hidden = true;
  const show = (text) => {
    state.textContent = text;
    state.hidden = !text;
  };
  const save = D.dlgButton(L("run_save"), async () => {
    show(L("pub_wait"));
    save.disabled = true;
    // The copy is of the record as stored now, not as the card was drawn:
    // what another tab or an agent changed since (its settings, alerts,
    // services) stays, and one forgotten meanwhile is not made again.
    const listed = await D.appsCall("servers", { op: "list" });
    const now = listed && listed.ok ? (listed.deployments || []).find((d) => d.id === r.id) : null;
    const choice = pick.value;
    let a = listed && listed.ok ? null : listed;
    if (now) {
      const record = { ...now };
      for (const k of ["status", "last", "public", "sums", "deployed", "added", "by", "view"]) delete record[k];
      record.runner = choice === "tessary" ? "" : choice;
      record.image = choice === "docker" ? image.input.value.trim() : "";
      a = await D.appsCall("servers", { op: "register", record });
      if (a && a.ok) a = await keyedCall({ id: r.id, op: "deploy", runner: record.runner, image: record.image }, { op: "deploy", id: r.id });
    }
    save.disabled = false;
    if (!a || !a.ok) {
      show(notSaved(a));
      // Gone meanwhile: the cards are drawn again without it.
      if (!now) repaint();
      return;
    }
    D.closeDlg(body);
    D.toast(L("run_done", { runner: runLabel(choice) }));
    repaint();
  }, true);
  body.append(row, image.row, state, D.dlgRow(save));
}

// ---------- Settings… ----------

function openSettings(r, p) {
  const body = D.spaceDlg(L("svc_settings") + " · " + ((p && p.name) || r.app));
  const read = [];
  for (const s of r.settings || []) {
    const has = r.values && Object.prototype.hasOwnProperty.call(r.values, s.key);
    const value = has ? r.values[s.key] : s.default;
    const row = ce("label", "dlg-field");
    row.dataset.key = s.key;
    const label = ce("span", "dlg-label", s.label || s.key);
    let input;
    if (s.type === "bool") {
      input = document.createElement("input");
      input.type = "checkbox";
      input.checked = value === true;
      read.push([s.key, () => input.checked]);
    } else if (s.type === "choice") {
      input = ce("select");
      for (const c of s.choices || []) {
        const o = ce("option", "", c);
        o.value = c;
        input.append(o);
      }
      if (value !== undefined && value !== null) input.value = String(value);
      read.push([s.key, () => input.value]);
    } else if (s.type === "number") {
      input = document.createElement("input");
      input.type = "number";
      input.step = "any";
      if (typeof s.min === "number") input.min = String(s.min);
      if (typeof s.max === "number") input.max = String(s.max);
      input.value = value === undefined || value === null ? "" : String(value);
      read.push([s.key, () => (input.value.trim() === "" ? null : Number(input.value))]);
    } else {
      input = document.createElement("input");
      input.type = "text";
      input.value = value === undefined || value === null ? "" : String(value);
      read.push([s.key, () => input.value]);
    }
    input.name = s.key;
    row.append(label, input);
    body.append(row);
    if (s.help) body.append(ce("p", "fine", s.help));
  }
  const state = ce("p", "dlg-state bad", "");
  state.hidden = true;
  // The values as the dialog was drawn: Save sends only those the person
  // changed, so one another tab saved meanwhile is not put back.
  const drawn = new Map(read.map(([k, get]) => [k, JSON.stringify(get())]));
  const save = D.dlgButton(L("save"), async () => {
    const values = {};
    for (const [k, get] of read) if (JSON.stringify(get()) !== drawn.get(k)) values[k] = get();
    if (!Object.keys(values).length) {
      D.closeDlg(body);
      D.toast(L("svc_settings_saved"));
      return;
    }
    save.disabled = true;
    const a = await srvCall({ op: "settings", id: r.id, values });
    save.disabled = false;
    if (!a || !a.ok) {
      state.textContent = notSaved(a);
      state.hidden = false;
      return;
    }
    D.closeDlg(body);
    D.toast(L("svc_settings_saved"));
    repaint();
  }, true);
  body.append(state, D.dlgRow(save));
}

// ---------- Share… ----------

export function openShareMenu(appID) {
  const p = appOf(appID);
  const body = D.spaceDlg(L("share_app_h", { name: (p && p.name) || appID }));
  const option = (title, about, act) => {
    const b = ce("button", "share-option");
    b.type = "button";
    b.append(ce("strong", "", title), ce("span", "fine", about));
    b.addEventListener("click", act);
    body.append(b);
  };
  option(L("share_open"), L("share_open_p"), () => openSite(appID));
  option(L("share_copy"), L("share_copy_p"), () => {
    D.closeDlg(body);
    D.openSend(appID);
  });
  if (D.teamShareShown && D.teamShareShown(appID)) {
    option(L("share_team"), L("share_team_p"), () => {
      D.closeDlg(body);
      D.openShare(appID);
    });
  }
}

// ---------- Let people open it ----------

function viewControls(answer, site) {
  const box = ce("div", "site-view");
  const viewBox = document.createElement("input");
  viewBox.type = "checkbox";
  viewBox.checked = site ? Boolean(site.view && site.view.on) : true;
  const viewRow = ce("label", "dlg-check");
  viewRow.append(viewBox, " " + L("site_view"));
  const parts = answer.tessary_parts || [];
  const warn = ce("p", "warn", L("site_tessary_parts", { list: parts.join(", ") }));
  const calls = answer.viewer_calls || [];
  const py = ce("p", "fine", calls.length ? L("site_py_calls", { list: calls.join(", ") }) : L("site_py_none"));
  const hasPw = Boolean(site && site.view && site.view.has_password);
  const pw = D.dlgField(L("site_pw"), "", 200, { type: "password", placeholder: L(hasPw ? "site_pw_keep" : "site_pw_none") });
  const removeBox = document.createElement("input");
  removeBox.type = "checkbox";
  const removeRow = ce("label", "dlg-check");
  removeRow.append(removeBox, " " + L("site_pw_remove"));
  const sync = () => {
    const on = viewBox.checked;
    warn.hidden = on || !parts.length;
    py.hidden = !on || !answer.python;
    pw.row.hidden = !on;
    removeRow.hidden = !on || !hasPw;
  };
  viewBox.addEventListener("change", sync);
  box.append(viewRow, warn, py, pw.row);
  if (hasPw) box.append(removeRow);
  sync();
  const options = () => {
    const o = { view: viewBox.checked };
    if (viewBox.checked) {
      if (hasPw && removeBox.checked) o.password = "";
      else if (pw.input.value) o.password = pw.input.value;
    }
    return o;
  };
  return { box, options };
}

async function openSite(appID, note = "") {
  const body = D.spaceDlg(L("site_h"));
  body.append(ce("p", "fine", L("site_wait")));
  const answer = await siteCall({ op: "check", id: appID });
  body.replaceChildren();
  if (!answer || !answer.ok) {
    body.append(ce("p", "dlg-state bad", notSaved(answer)));
    return;
  }
  body.append(ce("p", "", L("site_intro")));
  if (note) body.append(ce("p", "dlg-state ok", note));
  const sites = answer.sites || [];
  for (const site of sites) {
    const box = ce("div", "site-on");
    const mode = site.view && site.view.on ? (site.view.has_password ? "site_view_pw" : "site_view_on") : "site_view_off";
    box.append(ce("p", "", L("site_on", { machine: site.machine || L("this_computer_word"), url: site.url || "" })), ce("p", "fine", L(mode)));
    const controls = viewControls(answer, site);
    box.append(controls.box);
    if (site.public && site.public.url) {
      const pub = ce("p", "", L("site_public") + " ");
      pub.append(link(site.public.url, site.public.url));
      box.append(pub);
    }
    const update = D.dlgButton(L("site_update"), async () => {
      update.textContent = L("site_working");
      update.disabled = true;
      const a = await siteCall({ op: "host", id: appID, machine: site.machine || "", port: site.port || 0, ...controls.options() });
      update.disabled = false;
      update.textContent = L("site_update");
      if (a && a.ok) openSite(appID, L("site_updated"));
      else box.append(ce("p", "dlg-state bad", notSaved(a)));
    });
    const pubButton = D.dlgButton(L(site.public ? "pub_change" : "pub_btn"), () => openPublish(site, appOf(appID)));
    box.append(D.dlgRow(update, pubButton));
    body.append(box);
  }
  const machines = answer.machines || [];
  if (!machines.length) {
    body.append(ce("p", "warn", L("site_no_machine")));
    return;
  }
  const taken = new Set(sites.map((s) => s.machine || ""));
  const free = machines.filter((m) => !taken.has(m.id || ""));
  if (!free.length) return;
  body.append(ce("p", "", L(sites.length ? "site_also" : "site_where")));
  const pick = ce("select", "site-machine");
  for (const m of free) {
    const o = ce("option", "", m.id ? m.label || m.id : L("this_computer_word"));
    o.value = m.id || "";
    pick.append(o);
  }
  const port = D.dlgField(L("site_port"), "", 5, { placeholder: L("site_port_auto") });
  const controls = viewControls(answer, null);
  const state = ce("p", "dlg-state", "");
  state.hidden = true;
  const go = D.dlgButton(L("site_go"), async () => {
    state.textContent = L("site_working");
    state.hidden = false;
    go.disabled = true;
    const n = parseInt(port.input.value, 10);
    const a = await siteCall({ op: "host", id: appID, machine: pick.value, port: Number.isFinite(n) ? n : 0, ...controls.options() });
    go.disabled = false;
    if (a && a.ok) openSite(appID, L("site_done"));
    else state.textContent = notSaved(a);
  }, true);
  body.append(pick, port.row, controls.box, state, D.dlgRow(go));
}

// ---------- Publish publicly ----------

// Lower case, compatibility-decomposed (the marks the decomposition splits
// off are dropped, so é is e), runs of other characters as "-", at most 30
// characters.
export function pubSlug(text) {
  return String(text || "").normalize("NFKD").replace(/\p{M}+/gu, "").toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "").slice(0, 30);
}

export function goodPubName(name) {
  return /^[a-z0-9](?:[a-z0-9-]{1,28})[a-z0-9]$/.test(name) && !name.includes("--");
}

function pathShown(path) {
  const p = String(path || "").trim().toLowerCase().replace(/^\/+|\/+$/g, "");
  return p ? "/" + p + "/" : "/";
}

export async function openPublish(r, p) {
  const body = D.spaceDlg(L("pub_h"));
  body.append(ce("p", "fine", L("pub_wait")));
  const acct = await publicCall({ op: "account" });
  body.replaceChildren();
  if (!acct || !acct.ok) {
    body.append(ce("p", "dlg-state bad", pubError(acct)));
    return;
  }
  body.append(ce("p", "", L("pub_intro")));
  const state = ce("p", "dlg-state bad", "");
  state.hidden = true;
  const fail = (a) => {
    state.textContent = pubError(a);
    state.hidden = false;
  };
  if (!acct.signed_in) {
    body.append(ce("p", "fine", L("pub_signin_p")));
    const email = D.dlgField(L("pub_email"), "", 254, { type: "email" });
    const code = D.dlgField(L("pub_code"), "", 12, { type: "text" });
    code.input.inputMode = "numeric";
    code.input.autocomplete = "one-time-code";
    code.row.hidden = true;
    const sent = ce("p", "dlg-state ok", "");
    sent.hidden = true;
    const signin = D.dlgButton(L("pub_signin"), async () => {
      const a = await publicCall({ op: "verify", email: email.input.value.trim(), code: code.input.value.trim() });
      if (a && a.ok) openPublish(r, p);
      else fail(a);
    }, true);
    signin.hidden = true;
    const send = D.dlgButton(L("pub_send_code"), async () => {
      const typed = email.input.value.trim();
      const a = await publicCall({ op: "code", email: typed });
      if (!a || !a.ok) {
        fail(a);
        return;
      }
      state.hidden = true;
      sent.textContent = L("pub_code_sent", { email: typed });
      sent.hidden = false;
      code.row.hidden = false;
      signin.hidden = false;
      code.input.focus();
    });
    body.append(email.row, code.row, sent, state, D.dlgRow(send, signin));
    return;
  }
  const signed = ce("p", "fine", L("pub_signed", { email: acct.email || "" }) + " ");
  const out = ce("a", "", L("pub_signout"));
  out.href = "#";
  out.addEventListener("click", async (e) => {
    e.preventDefault();
    await publicCall({ op: "signout" });
    openPublish(r, p);
  });
  signed.append(out);
  body.append(signed);

  const mine = r.public || null;
  const parts = (acct.parts || []).filter((x) => x.deployment !== r.id && (!acct.name || x.name === acct.name));
  const nameValue = acct.name || (mine && mine.name) || pubSlug((p && p.name) || r.app);
  const name = D.dlgField(L("pub_name"), nameValue, 30);
  if (acct.name) {
    name.input.readOnly = true;
    name.row.append(ce("span", "fine", L("pub_name_one")));
  }
  const rootUsed = parts.some((x) => (x.path || "/") === "/");
  const pathValue = (mine && mine.prefix) || (rootUsed ? "/" + pubSlug(r.app) + "/" : "/");
  const path = D.dlgField(L("pub_path"), pathValue, 60);
  const port = D.dlgField(L("pub_port", { machine: r.machine || L("this_computer_word") }), String((mine && mine.port) || r.port || ""), 5);
  body.append(name.row, path.row, port.row);
  if (parts.length) body.append(ce("p", "fine", L("pub_parts") + " " + parts.map((x) => (x.path || "/") + " " + x.app).join(" · ")));
  body.append(ce("p", "warn", L("pub_warn", { where: r.machine || L("this_computer_word") })));
  const preview = ce("p", "pub-preview", "");
  const nameState = ce("p", "dlg-state", "");
  body.append(preview, nameState);
  let checks = 0;
  let timer = 0;
  const renew = () => {
    const n = name.input.value.trim().toLowerCase();
    preview.textContent = L("pub_preview", { url: "https://" + (n || "…") + "." + PUBLIC_DOMAIN + pathShown(path.input.value) });
    clearTimeout(timer);
    const mineNow = ++checks;
    nameState.textContent = "";
    nameState.className = "dlg-state";
    if (!n) return;
    if (!goodPubName(n)) {
      nameState.textContent = L("pub_err_bad_name");
      nameState.classList.add("bad");
      return;
    }
    if (n === (mine && mine.name) || n === acct.name) return;
    timer = setTimeout(async () => {
      const a = await publicCall({ op: "check", name: n });
      if (mineNow !== checks) return;
      if (a && a.ok && a.free) {
        nameState.textContent = L("pub_name_free");
        nameState.classList.add("ok");
      } else {
        const why = a && a.why;
        nameState.textContent = L(why === "taken" || why === "held" ? "pub_err_name_taken" : "pub_err_bad_name");
        nameState.classList.add("bad");
      }
    }, NAME_CHECK_MS);
  };
  name.input.addEventListener("input", renew);
  path.input.addEventListener("input", renew);
  renew();
  const terms = acct.terms || null;
  const needTerms = Boolean(terms && terms.terms && terms.current === false);
  if (terms && terms.terms) {
    const t = ce("p", "fine", L(needTerms ? "pub_terms_need" : "pub_terms_have") + " ");
    t.append(link(terms.terms, L("pub_terms_a")), " · ", link(terms.aup || "", L("pub_terms_b")));
    body.append(t);
  }
  const go = D.dlgButton(L(r.public ? "pub_save" : needTerms ? "pub_go_agree" : "pub_go"), async () => {
    state.textContent = L("pub_wait");
    state.className = "dlg-state";
    state.hidden = false;
    go.disabled = true;
    const n = Number(port.input.value);
    const a = await publicCall({
      op: "publish",
      id: r.id,
      name: name.input.value.trim().toLowerCase(),
      path: path.input.value.trim(),
      port: Number.isFinite(n) ? n : 0,
      terms: needTerms ? Number(terms.version) || 0 : 0,
    });
    go.disabled = false;
    if (!a || !a.ok) {
      state.className = "dlg-state bad";
      fail(a);
      if (a && a.code === "no_account") openPublish(r, p);
      return;
    }
    D.closeDlg(body);
    D.toast(L("pub_done", { url: (a.deployment && a.deployment.public && a.deployment.public.url) || "" }));
    repaint();
  }, true);
  body.append(state, D.dlgRow(go));
}
