// What runs, on the app cards of a space's drawing: the space's system
// model (read with a fresh look at most every 15 s) gives each app's
// deployments; `live` turns them into the card's state, text, tooltip and
// buttons, and `act` starts, stops, deploys, undoes or sends a failure to
// the app's Build. The drawing paints what `live` gives.

import { unansweredMakes } from "../lib/op.js";

const READ_EVERY_MS = 15000;
const TICK_MS = 5000;

const failingSvc = (v) => !v.stopped && (["error", "down", "stale"].includes(v.health) || Boolean(v.alert));

// Drops the leading "(copy) " of a place.
const bare = (where) => String(where || "").replace(/^\([^)]*\) /, "");

// desk: {sysCall, srvCall, askToFix, askYes, toast, L, menu, onModel,
// onChange, shown, spaceHere, appHere(id), own(id), locale}.
export function liveCanvas(desk) {
  const s = { space: "", at: 0, parts: new Map(), key: "" };
  // The look in flight ({promise, stale}), and the forced look that follows
  // it: a look begun before an action ended shows the time before it, so a
  // forced look then drops its answer and looks again.
  let looking = null;
  let next = null;
  // Apps whose action runs: a second press (a double click on ⤴) does nothing.
  const acting = new Set();
  // A deployment's own Start or a deploy whose answer was lost, by
  // deployment and act: pressed again it sends the same key, and its start
  // command is not run twice, nor the deploy made twice.
  const keyed = new Map();
  async function keyedCall(d, words, body) {
    const at = d.id + " " + body.op;
    if (!keyed.has(at)) keyed.set(at, unansweredMakes());
    const makes = keyed.get(at);
    const key = makes.key(words);
    const a = await desk.srvCall({ ...body, id: d.id, key });
    if (!(a && a.lost)) makes.answered(key);
    return a;
  }
  const ownStart = (d) => keyedCall(d, { running: d.running === undefined ? null : d.running }, { op: "start" });
  const deployOf = (d, force) => keyedCall(d, { force }, force ? { op: "deploy", force: true } : { op: "deploy" });
  // A deploy said yes to whose answer was lost: a plain deploy would find
  // the files it laid there and deploy them a second time.
  const forcedLost = (d) => Boolean(keyed.get(d.id + " deploy") && keyed.get(d.id + " deploy").sent({ force: true }));

  function refresh(force = false) {
    const space = desk.spaceHere();
    if (!space) return Promise.resolve();
    if (looking) {
      if (!force) return looking.promise;
      looking.stale = true;
      if (!next) next = looking.promise.then(() => {
        next = null;
        return refresh(true);
      });
      return next;
    }
    if (!force && space === s.space && Date.now() - s.at < READ_EVERY_MS) return Promise.resolve();
    const run = { stale: false };
    looking = run;
    run.promise = (async () => {
      let answer = null;
      try {
        answer = await desk.sysCall({ space, look: true, force: Boolean(force) });
      } catch {
        answer = null;
      }
      looking = null;
      if (!run.stale) take(space, answer);
    })();
    return run.promise;
  }

  function take(space, answer) {
    if (!answer || answer.ok !== true || !answer.system) return;
    s.space = space;
    s.at = Date.now();
    const apps = (answer.system.parts || []).filter((p) => p && p.kind === "app");
    s.parts = new Map(apps.map((p) => [p.id, p]));
    const key = JSON.stringify(apps.map((p) => [p.id, p.deploys || []]));
    const changed = key !== s.key;
    s.key = key;
    const redraw = desk.onModel ? desk.onModel(answer) : false;
    if (desk.shown() && (changed || redraw)) desk.onChange();
  }

  const timer = setInterval(() => {
    if (desk.shown() && document.visibilityState === "visible") refresh(false);
  }, TICK_MS);
  // Outside a page (the unit tests) the timer must not keep the process.
  if (timer && typeof timer.unref === "function") timer.unref();

  function deploysOf(id) {
    if (desk.spaceHere() !== s.space) return [];
    const p = s.parts.get(id);
    return (p && Array.isArray(p.deploys)) ? p.deploys : [];
  }

  function live(id) {
    refresh(false);
    const deps = deploysOf(id);
    if (!deps.length) return null;
    const L = desk.L;
    const prod = new Set();
    const fails = [];
    const warns = [];
    const others = [];
    let failing = 0;
    let deployFailed = false;
    let unreached = false;
    let off = 0;
    let ok = 0;
    for (const d of deps) {
      const where = d.where || "";
      if (d.production) prod.add(d.production);
      if (d.last && d.last.ok === false) {
        deployFailed = true;
        fails.push(L("cvl_last_failed", { op: d.last.op || "", where, err: d.last.error || "" }));
      }
      if (d.behind && d.behind.length) warns.push(L("srv_behind", { files: d.behind.join(", ") }) + " (" + where + ")");
      if (d.reached === undefined || d.reached === null) {
        others.push(where + ": " + L("srv_never"));
        continue;
      }
      if (d.reached === false) {
        unreached = true;
        fails.push(L("srv_unreached", { err: d.error || "" }) + " (" + where + ")");
        continue;
      }
      const svcs = d.services || [];
      for (const v of svcs) {
        const health = v.health || "unknown";
        const text = [L("svc_" + health), v.alert || "", v.error || ""].filter(Boolean).join(" · ");
        const row = where + " · " + v.name + ": " + text;
        if (failingSvc({ ...v, health })) {
          failing++;
          fails.push(row);
        } else {
          if (health === "stopped" || v.stopped) off++;
          else if (health === "ok") ok++;
          others.push(row);
        }
      }
      if (!svcs.length) {
        if (d.running === true) ok++;
        if (d.running === false) off++;
        others.push(where + ": " + L(d.running === true ? "srv_running" : d.running === false ? "srv_stopped" : "cvl_unknown"));
      }
    }
    const bad = failing > 0 || deployFailed || unreached;
    const state = bad ? "bad" : off && !ok ? "off" : warns.length ? "warn" : ok ? "ok" : "unknown";
    let text = failing ? L("cvl_failing", { n: failing })
      : deployFailed ? L("cvl_deploy_failed")
        : unreached ? L("cvl_unreached")
          : state === "off" ? L("cvl_stopped")
            : warns.length ? L("cvl_due")
              : ok ? L("cvl_running") : L("cvl_unknown");
    if (prod.size) text += " · " + L("mc_prod");
    const tip = [];
    if (prod.size) tip.push(L("mc_prod") + ": " + [...prod].join(", "));
    tip.push(...fails, ...warns, ...others);
    const buttons = [];
    if (deps.some((d) => d.can_run)) {
      buttons.push(ok && !off ? { act: "stop", label: "■", title: L("cvl_stop") } : { act: "start", label: "▶", title: L("cvl_start") });
    }
    if (desk.appHere(id)) buttons.push({ act: "deploy", label: "⤴", title: L("cvl_deploy"), primary: warns.length > 0 && !bad });
    if (deps.some((d) => d.undo > 0)) buttons.push({ act: "undo", label: "↶", title: L("srv_undo") });
    if (desk.own(id) && (failing || deployFailed)) buttons.push({ act: "fix", label: L("cvl_fix"), title: L("cvl_fix_title"), primary: true });
    if (acting.has(id)) for (const b of buttons) b.busy = true;
    return { state, text, tip: tip.join("\n"), buttons, prod: [...prod] };
  }

  // The copies (by name, the original last) of deployments `deps`.
  function copiesOf(deps) {
    const names = [...new Set(deps.map((d) => d.copy || ""))];
    return names.sort((a, b) => (a === "" ? 1 : b === "" ? -1 : a < b ? -1 : a > b ? 1 : 0));
  }

  async function act(id, action, btn, copy) {
    if (acting.has(id)) return;
    const L = desk.L;
    let deps = deploysOf(id);
    if (!deps.length) return;
    if (["deploy", "start", "stop"].includes(action) && copy === undefined) {
      const copies = copiesOf(deps);
      if (copies.length > 1) {
        const items = copies.map((c) => {
          const mine = deps.filter((d) => (d.copy || "") === c);
          let label = (c ? L("cpy_to", { name: c }) : L("cpy_original")) + " · " + mine.map((d) => bare(d.where)).join(", ");
          if (mine.some((d) => d.production)) label += " · " + L("mc_prod");
          return { label, act: () => act(id, action, btn, c) };
        });
        if (action !== "deploy") items.push({ label: L("cpy_everywhere"), act: () => act(id, action, btn, null) });
        desk.menu(btn, items);
        return;
      }
    }
    if (typeof copy === "string") deps = deps.filter((d) => (d.copy || "") === copy);
    acting.add(id);
    if (btn) btn.classList.add("busy");
    try {
      if (action === "undo") await undo(deps);
      else if (action === "fix") await fix(id, deps);
      else {
        let failed = false;
        const show = (a) => {
          if (a && a.ok) return;
          failed = true;
          if (!(a && a.needs_yes)) desk.toast((a && a.error) || L("not_saved"));
        };
        for (const d of deps) {
          if (action === "deploy") {
            let a = await deployOf(d, forcedLost(d));
            if (a && !a.ok && a.needs_yes) {
              const files = ((a.status && a.status.changed) || []).join(", ");
              if (await desk.askYes(L("srv_deploy_q", { where: d.where, files }))) a = await deployOf(d, true);
            }
            show(a);
          } else if (d.services && d.services.length) {
            show(await desk.srvCall({ op: "service", id: d.id, action, name: "" }));
          } else if (d.can_run) {
            show(action === "start" ? await ownStart(d) : await desk.srvCall({ op: action, id: d.id }));
          }
        }
        if (!failed) desk.toast(L(action === "deploy" ? "cvl_done_deploy" : action === "start" ? "cvl_done_start" : "cvl_done_stop"));
      }
    } finally {
      acting.delete(id);
      if (btn) btn.classList.remove("busy");
      await refresh(true);
      // The card's buttons are drawn free again.
      if (desk.shown()) desk.onChange();
    }
  }

  async function undo(deps) {
    const L = desk.L;
    const d = deps.filter((x) => x.undo > 0).sort((a, b) => b.undo - a.undo)[0];
    if (!d) return;
    const when = new Date(d.undo).toLocaleString(desk.locale ? desk.locale() : undefined);
    if (!(await desk.askYes(L("srv_undo_q", { when, where: d.where })))) return;
    const a = await desk.srvCall({ op: "rollback", id: d.id, at: d.undo });
    desk.toast(a && a.ok ? L("srv_undone") : (a && a.error) || L("not_saved"));
  }

  async function fix(id, deps) {
    const L = desk.L;
    for (const d of deps) {
      const v = (d.reached === true ? d.services || [] : []).find((x) => failingSvc({ ...x, health: x.health || "unknown" }));
      if (v) {
        const a = await desk.srvCall({ op: "log", id: d.id, service: v.name, lines: 60 });
        const log = a && a.ok ? String(a.text || "").trim() : (a && a.error) || L("not_saved");
        const state = [L("svc_" + (v.health || "unknown")), v.alert || "", v.error || ""].filter(Boolean).join(" · ");
        desk.askToFix(id, L("trouble_ask_svc", { svc: v.name, where: d.where, state, log }));
        return;
      }
      if (d.last && d.last.ok === false) {
        desk.askToFix(id, L("cvl_fix_deploy", { op: d.last.op || "", where: d.where, err: d.last.error || "" }));
        return;
      }
    }
  }

  return { live, act, refresh };
}
