// The Services page's calls and the live cards' reading of a system model,
// without a page: srvCall's production question and its two-minute yes,
// pubError, the public name rule, and what a live card shows.
import { test } from "node:test";
import assert from "node:assert/strict";

import { t } from "../../../assets/desk/lib/i18n.js";
import { bindServers, goodPubName, pubError, pubSlug, srvCall, srvWhere } from "../../../assets/desk/services/servers.js";
import { liveCanvas } from "../../../assets/desk/services/canvas_live.js";
import { gate } from "../support/gate.mjs";

const record = { id: "shop-1", app: "shop", machine: "web1", via: "gate", dir: "~/shop" };

// A `servers` op that refuses guarded ops on web1 without prod_yes.
function fakeDesk(yes) {
  const sent = [];
  const asked = [];
  bindServers({
    t,
    askYes: async (q) => {
      asked.push(q);
      return yes();
    },
    appsCall: async (op, body) => {
      sent.push(body);
      if (body.op === "list") return { ok: true, deployments: [record] };
      if (!body.prod_yes) return { ok: false, production: "web1", error: "web1 is marked production", plan: "Would send 2 files" };
      return { ok: true };
    },
  });
  return { sent, asked };
}

test("srvCall asks on a production machine, and a yes lasts two minutes", async () => {
  const realNow = Date.now;
  let now = 1_000_000;
  Date.now = () => now;
  try {
    let say = false;
    const d = fakeDesk(() => say);
    assert.equal(srvWhere(record), "web1 ⇢ gate:~/shop");

    // No: prod_no, and nothing more is sent.
    const no = await srvCall({ op: "deploy", id: "shop-1" });
    assert.deepEqual(no, { ok: false, error: "Nothing was changed on production." });
    assert.equal(d.asked[0], "web1 ⇢ gate:~/shop is on web1, which you marked as production. Deploy there?\n\nWould send 2 files");
    assert.deepEqual(d.sent.map((b) => [b.op, Boolean(b.prod_yes)]), [["deploy", false], ["list", false]]);

    // Yes: sent again with prod_yes.
    say = true;
    assert.equal((await srvCall({ op: "service", id: "shop-1", name: "web", action: "restart" })).ok, true);
    assert.match(d.asked[1], / Restart there\?/);
    assert.deepEqual(d.sent.at(-1), { op: "service", id: "shop-1", name: "web", action: "restart", prod_yes: true });

    // Within 120 s: at once with prod_yes, no question.
    now += 119_000;
    d.sent.length = 0;
    assert.equal((await srvCall({ op: "stop", id: "shop-1" })).ok, true);
    assert.deepEqual(d.sent, [{ op: "stop", id: "shop-1", prod_yes: true }]);
    assert.equal(d.asked.length, 2);

    // After 120 s the question comes again; another deployment was never said yes to.
    now += 2_000;
    await srvCall({ op: "settings", id: "shop-1", values: {} });
    assert.equal(d.asked.length, 3);
    assert.match(d.asked[2], / Change the settings there\?/);
    await srvCall({ op: "rollback", id: "other" });
    assert.equal(d.asked[3], "other is on web1, which you marked as production. Undo the last deploy there?\n\nWould send 2 files");
  } finally {
    Date.now = realNow;
  }
});

test("pubError and the public name rule", () => {
  fakeDesk(() => false);
  assert.equal(pubError({ ok: false, code: "bad_email", error: "x" }), "That does not look like an email address.");
  assert.equal(pubError({ ok: false, code: "no_such_code", error: "the relay said no" }), "the relay said no");
  assert.equal(pubError({ ok: false }), "not saved");
  for (const [name, good] of [["shop", true], ["a-1", true], ["ab", false], ["-ab", false], ["ab-", false], ["a--b", false], ["Shop", false], ["a".repeat(30), true], ["a".repeat(31), false]]) {
    assert.equal(goodPubName(name), good, name);
  }
  assert.equal(pubSlug("Café  Ünïcode & Co."), "cafe-unicode-co");
  assert.equal(pubSlug("x".repeat(40)).length, 30);
});

// A live card of the app part `deploys`.
async function liveOf(deploys, opts) {
  globalThis.document = { visibilityState: "hidden" };
  const lc = liveCanvas({
    L: (k, v = {}) => t(k, v, "en"),
    spaceHere: () => "s1",
    shown: () => false,
    onModel: () => false,
    sysCall: async () => ({ ok: true, system: { space: { id: "s1" }, parts: [{ id: "shop", kind: "app", deploys }] } }),
    appHere: () => !(opts && opts.gone),
    own: () => !(opts && opts.notOwn),
  });
  await lc.refresh(true);
  return lc.live("shop");
}

const svc = (name, health, more = {}) => ({ name, health, ...more });
const dep = (more) => ({ id: "d1", where: "web1:~/shop", reached: true, can_run: true, ...more });

test("a live card's state, text, tooltip and buttons", async () => {
  const cases = [
    { name: "every service running", deploys: [dep({ services: [svc("web", "ok"), svc("job", "ok")] })], state: "ok", text: "running", buttons: ["■", "⤴"] },
    { name: "one running, one stopped", deploys: [dep({ services: [svc("web", "ok"), svc("job", "stopped", { stopped: true })] })], state: "ok", text: "running", buttons: ["▶", "⤴"] },
    { name: "all stopped", deploys: [dep({ services: [svc("web", "stopped")] })], state: "off", text: "stopped", buttons: ["▶", "⤴"] },
    { name: "stale but stopped is off, not failing", deploys: [dep({ services: [svc("web", "stale", { stopped: true })] })], state: "off", text: "stopped", buttons: ["▶", "⤴"] },
    { name: "failing service", deploys: [dep({ services: [svc("web", "ok", { alert: "disk full" }), svc("job", "down")] })], state: "bad", text: "2 failing", buttons: ["▶", "⤴", "Fix"] },
    { name: "deploy failed though running", deploys: [dep({ last: { op: "deploy", ok: false, error: "no space" }, services: [svc("web", "ok")] })], state: "bad", text: "deploy failed", buttons: ["■", "⤴", "Fix"] },
    { name: "never looked at", deploys: [dep({ reached: undefined })], state: "unknown", text: "not checked", buttons: ["▶", "⤴"] },
    { name: "unreached", deploys: [dep({ reached: false, error: "timeout" })], state: "bad", text: "can't reach", buttons: ["▶", "⤴"] },
    { name: "due, production, undo", deploys: [dep({ production: "web1", undo: 5, behind: ["a.py"], services: [svc("web", "ok")] })], state: "warn", text: "deploy due · Production", buttons: ["■", "⤴", "↶"] },
    { name: "no services, running", deploys: [dep({ running: true })], state: "ok", text: "running", buttons: ["■", "⤴"] },
  ];
  for (const c of cases) {
    const card = await liveOf(c.deploys);
    assert.equal(card.state, c.state, c.name);
    assert.equal(card.text, c.text, c.name);
    assert.deepEqual(card.buttons.map((b) => b.label), c.buttons, c.name);
  }
  const never = await liveOf([dep({ reached: undefined })]);
  assert.equal(never.tip, "web1:~/shop: not checked yet");
  const due = await liveOf(cases[8].deploys);
  assert.equal(due.tip, "Production: web1\nchanged here since the last deploy: a.py (web1:~/shop)\nweb1:~/shop · web: Running");
  assert.equal(due.buttons.find((b) => b.label === "⤴").primary, true);
  // Not the person's own app: no Fix; not on this computer: no deploy.
  const other = await liveOf(cases[4].deploys, { notOwn: true, gone: true });
  assert.deepEqual(other.buttons.map((b) => b.label), ["▶"]);
  assert.equal(await liveOf([]), null);
});

test("a live card of an app with a copy asks which deployments an action is for", async () => {
  globalThis.document = { visibilityState: "hidden" };
  const menus = [];
  const sent = [];
  const deploys = [
    dep({ id: "o1", where: "web1:~/shop", production: "web1", services: [svc("web", "ok")] }),
    dep({ id: "t1", where: "(test) web1:~/shop-test", copy: "test", services: [svc("web", "ok")] }),
  ];
  const lc = liveCanvas({
    L: (k, v = {}) => t(k, v, "en"),
    spaceHere: () => "s1",
    shown: () => false,
    onModel: () => false,
    sysCall: async () => ({ ok: true, system: { space: { id: "s1" }, parts: [{ id: "shop", kind: "app", deploys }] } }),
    srvCall: async (body) => {
      sent.push(body);
      return { ok: true };
    },
    menu: (btn, items) => menus.push(items),
    toast: () => {},
    appHere: () => true,
    own: () => true,
  });
  await lc.refresh(true);
  await lc.act("shop", "deploy", null);
  assert.deepEqual(menus[0].map((i) => i.label), ["The copy test · web1:~/shop-test", "The original · web1:~/shop · Production"]);
  assert.deepEqual(sent, []);
  await lc.act("shop", "stop", null);
  assert.deepEqual(menus[1].map((i) => i.label).at(-1), "Everywhere");
  // The copy chosen: only its deployments.
  await menus[0][0].act();
  const { key, ...deployed } = sent[0];
  assert.deepEqual(deployed, { op: "deploy", id: "t1" });
  assert.ok(key, "the deploy sent no key");
  await menus[1].at(-1).act();
  assert.deepEqual(sent.slice(1), [{ op: "service", id: "o1", action: "stop", name: "" }, { op: "service", id: "t1", action: "stop", name: "" }]);
});

test("Fix sends the failing service with its log, else the failed step, to the app's Build", async () => {
  globalThis.document = { visibilityState: "hidden" };
  const asks = [];
  const sent = [];
  const make = (deploys, log) => liveCanvas({
    L: (k, v = {}) => t(k, v, "en"),
    spaceHere: () => "s1",
    shown: () => false,
    onModel: () => false,
    sysCall: async () => ({ ok: true, system: { space: { id: "s1" }, parts: [{ id: "shop", kind: "app", deploys }] } }),
    srvCall: async (body) => {
      sent.push(body);
      return log;
    },
    askToFix: (id, text) => asks.push([id, text]),
    toast: () => {},
    appHere: () => true,
    own: () => true,
  });
  let lc = make([
    dep({ id: "a", last: { op: "deploy", ok: false, error: "disk full" } }),
    dep({ id: "b", services: [svc("web", "down", { error: "exited 1" })] }),
  ], { ok: true, text: "  line 1\nline 2\n" });
  await lc.refresh(true);
  await lc.act("shop", "fix", null);
  // The first deployment decides: its failed deploy.
  assert.deepEqual(asks[0], ["shop", "The deploy on web1:~/shop failed: disk full\n\nFind the cause and fix the app, then tell me in a sentence what was wrong and what you changed. Deploy the fix only if I ask."]);
  lc = make([dep({ id: "b", services: [svc("web", "down", { error: "exited 1" })] })], { ok: false, error: "no log" });
  await lc.refresh(true);
  await lc.act("shop", "fix", null);
  assert.deepEqual(sent.filter((b) => b.op === "log"), [{ op: "log", id: "b", service: "web", lines: 60 }]);
  assert.equal(asks[1][1], "The service web on web1:~/shop is in trouble: Not running · exited 1. Find the cause and fix the app, then tell me in a sentence what was wrong and what you changed. Deploy the fix only if I ask.\n\nIts log:\n```\nno log\n```");
});

test("a live card under a hurried hand: a double press acts once, and a look begun before an action ended is not shown", async () => {
  globalThis.document = { visibilityState: "hidden" };
  let health = "ok";
  let holdLook = null;
  let holdAction = null;
  let looks = 0;
  let redraws = 0;
  const sent = [];
  const lc = liveCanvas({
    L: (k, v = {}) => t(k, v, "en"),
    spaceHere: () => "s1",
    shown: () => true,
    onChange: () => redraws++,
    onModel: () => false,
    sysCall: async () => {
      looks++;
      // The machine as it was when the look began.
      const seen = health;
      if (holdLook) {
        const g = holdLook;
        holdLook = null;
        g.reach();
        await g.shut;
      }
      return { ok: true, system: { space: { id: "s1" }, parts: [{ id: "shop", kind: "app", deploys: [dep({ services: [svc("web", seen)] })] }] } };
    },
    srvCall: async (body) => {
      sent.push(body);
      if (holdAction) {
        const g = holdAction;
        holdAction = null;
        g.reach();
        await g.shut;
      }
      if (body.action === "stop") health = "stopped";
      return { ok: true };
    },
    toast: () => {},
    appHere: () => true,
    own: () => true,
  });
  await lc.refresh(true);
  assert.equal(lc.live("shop").state, "ok");

  // A double press on ⤴: one deploy; the card's buttons are busy meanwhile
  // and free again after it.
  holdAction = gate();
  const held = holdAction;
  const first = lc.act("shop", "deploy", null);
  await held.reached;
  await lc.act("shop", "deploy", null);
  assert.ok(lc.live("shop").buttons.every((b) => b.busy));
  held.open();
  await first;
  assert.deepEqual(sent.map((b) => b.op), ["deploy"]);
  assert.ok(lc.live("shop").buttons.every((b) => !b.busy));
  assert.ok(redraws > 0, "the card is drawn again when its action ends");

  // A look in flight when Stop ends answers "running": it is dropped, and
  // the card shows the look taken after the stop.
  holdLook = gate();
  const late = holdLook;
  const tick = lc.refresh(true);
  await late.reached;
  const before = looks;
  holdAction = gate();
  const stopping = holdAction;
  const stop = lc.act("shop", "stop", null);
  await stopping.reached;
  stopping.open();
  // The stop's end has asked for its look (every promise job has run).
  await new Promise((resolve) => setImmediate(resolve));
  late.open();
  await Promise.all([tick, stop]);
  assert.equal(looks, before + 1, "one look after the action");
  assert.equal(lc.live("shop").state, "off");
  assert.equal(lc.live("shop").buttons[0].label, "▶");
});

// A live card's own Start (a deployment without services) or its Deploy
// whose answer was lost sends the same key when pressed again; once
// answered, the next press is an act of its own.
test("a live card's own Start or Deploy sent again after a lost answer keeps its key", async () => {
  globalThis.document = { visibilityState: "hidden" };
  for (const action of ["start", "deploy"]) {
    const sent = [];
    const answers = [{ ok: false, lost: true, error: "lost" }, { ok: true }, { ok: true }];
    const lc = liveCanvas({
      L: (k, v = {}) => t(k, v, "en"),
      spaceHere: () => "s1",
      shown: () => false,
      onModel: () => false,
      sysCall: async () => ({ ok: true, system: { space: { id: "s1" }, parts: [{ id: "shop", kind: "app", deploys: [dep({ running: false })] }] } }),
      srvCall: async (body) => {
        sent.push(body);
        return answers.shift();
      },
      toast: () => {},
      appHere: () => true,
      own: () => true,
    });
    await lc.refresh(true);
    for (let i = 0; i < 3; i++) await lc.act("shop", action, null);
    assert.deepEqual(sent.map((b) => b.op + " " + b.id), [action + " d1", action + " d1", action + " d1"], action);
    assert.ok(sent[0].key, action + ": no key sent");
    assert.equal(sent[1].key, sent[0].key, action + ": pressed again after the lost answer, a new key");
    assert.notEqual(sent[2].key, sent[0].key, action + ": a press after the answer kept the old key");
  }
});

test("a live card's deploy said yes to over files changed there, its answer lost, is the one sent again", async () => {
  globalThis.document = { visibilityState: "hidden" };
  const sent = [];
  const answers = [
    { ok: false, needs_yes: true, error: "needs the person's yes", status: { changed: ["a.py"] } },
    { ok: false, lost: true, error: "lost" },
    { ok: true },
    { ok: true },
  ];
  const lc = liveCanvas({
    L: (k, v = {}) => t(k, v, "en"),
    spaceHere: () => "s1",
    shown: () => false,
    onModel: () => false,
    sysCall: async () => ({ ok: true, system: { space: { id: "s1" }, parts: [{ id: "shop", kind: "app", deploys: [dep()] }] } }),
    srvCall: async (body) => {
      sent.push(body);
      return answers.shift();
    },
    askYes: async () => true,
    toast: () => {},
    appHere: () => true,
    own: () => true,
  });
  await lc.refresh(true);
  await lc.act("shop", "deploy", null);
  await lc.act("shop", "deploy", null);
  // A plain deploy would find the files the lost one laid there, and deploy
  // them a second time.
  assert.deepEqual(sent.map((b) => Boolean(b.force)), [false, true, true]);
  assert.equal(sent[2].key, sent[1].key, "the deploy said yes to was sent again with another key");
  await lc.act("shop", "deploy", null);
  assert.equal(sent[3].force, undefined, "once answered, the next deploy asks first again");
});
