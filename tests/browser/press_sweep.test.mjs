// A person in a hurry double-clicks everything: every view of the desk, in
// Debian's chromium against the real program with the stand-in agent and
// enough made beforehand that the views have their buttons (apps, one with a
// kept version and a build chat, a space with tasks, a change in Fix that
// waits for a yes). Each visible, enabled button is double-clicked (the
// fields of its form filled first), and each form with a field gets Enter
// twice while the first one's requests wait. The sweep fails when a request
// was sent twice, when one was refused after the same one had succeeded, or
// when a second click reached the page and showed an error after the first
// one's request had succeeded. What the page's timers ask (the app list
// read every few seconds) is no press's: the sweep neither waits for it nor
// counts it. A button
// that opens the system's file chooser, leaves the page or opens another
// window is not pressed: SKIP lists them, and a press that does so anyway
// fails, so the list stays whole.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";

import { launchBrowser } from "./support/browser.mjs";
import { TWO_PARTS } from "./support/code_map.mjs";
import { inFlight } from "./support/hurried.mjs";
import { deskOp, startProgram, storeSpaces } from "./support/program.mjs";

// Buttons the sweep leaves alone, by selector, and why.
const SKIP = [
  { selector: ".fix-attach", reason: "opens the system's file chooser" },
  { selector: "#backup-restore", reason: "opens the system's file chooser" },
];

// The views, each as a hash and what opens it further once it is shown.
const VIEWS = [
  { name: "apps", hash: "#apps", root: "main > .view:not([hidden]), .topbar" },
  { name: "new app", hash: "#apps", open: (page) => page.locator("#new-app").click(), root: "#build-panel" },
  { name: "app", hash: "#app/notes", root: "#tabs, #appbar" },
  { name: "app build panel", hash: "#app/notes", open: (page) => page.locator("#appbar-build").click(), root: "#build-panel" },
  { name: "all", hash: "#all" },
  { name: "gallery", hash: "#gallery" },
  { name: "teams", hash: "#teams" },
  { name: "documents", hash: "#documents" },
  { name: "services", hash: "#services" },
  { name: "public", hash: "#public" },
  { name: "research", hash: "#research" },
  { name: "components", hash: "#components" },
  { name: "repair", hash: "#repair" },
  { name: "phone", hash: "#phone" },
  { name: "computer", hash: "#computer" },
  { name: "log", hash: "#log" },
  { name: "agent", hash: "#agent" },
  { name: "ai", hash: "#ai" },
  { name: "notes", hash: "#notes" },
  { name: "space", hash: "#space/work" },
  ...["docs", "tasks", "notes"].map((pane) => ({
    name: "space " + pane,
    hash: "#space/work",
    open: (page) => page.locator(`#space-tabs button[data-pane="${pane}"]`).click(),
  })),
  {
    name: "space code map",
    hash: "#space/mine",
    open: async (page) => {
      await page.locator("#space-code-button").click();
      const mode = page.locator('#space-code .cm-mode[data-mode="doc"]');
      await mode.waitFor();
      if ((await mode.getAttribute("aria-selected")) !== "true") await mode.click();
      await page.locator('#space-code .ad-section[data-id="libs/io"]').waitFor();
    },
    root: "#space-code",
  },
];

// Requests that stay open by design: streams and waits.
const LASTING = new Set(["/api/apps/build", "/api/apps/doctor", "/api/apps/files_follow", "/api/logs"]);
const lasting = (p, r) => LASTING.has(p) || /"op":"(wait|arrivals)"/.test(r.postData() || "");
// The mark of a request one of the page's timers started (markTimerTasks).
const TIMER_MARK = "x-sweep-timer";
const byTimer = (r) => r.headers()[TIMER_MARK] === "1";
// What a press's wait for quiet leaves out: streams and waits, and what the
// page's timers ask (the app list read every few seconds, a save after
// typing), which is no press's act and which a loaded machine may keep
// under way back to back.
const uncounted = (p, r) => lasting(p, r) || byTimer(r);

let program;
let browser;

const APP = (name) => ({ "plugin.json": JSON.stringify({ name }), "index.html": "<p>" + name + "</p>" });

// An ask posted as a page posts it, read to its end.
function ask(route, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port: program.deskPort, path: route, method: "POST",
      headers: { host: "127.0.0.1:" + program.deskPort, "content-type": "application/json" } }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (c) => (text += c));
      res.on("end", () => resolve({ status: res.statusCode, text }));
    });
    req.on("error", reject);
    req.end(JSON.stringify(body));
  });
}

before(async () => {
  program = await startProgram({
    apps: { notes: APP("Notes"), other: APP("Other") },
    agent: { scenario: { steps: [{ text: "ok" }] }, file: true },
  });
  const scenario = (steps) => writeFile(program.scenarioFile, JSON.stringify({ steps }));
  await mkdir(path.join(program.appsDir, "notes", "data"), { recursive: true });
  await writeFile(path.join(program.appsDir, "notes", "data", "notes.json"), "old");
  await storeSpaces(program, "work", [{ id: "work", name: "Work", icon: "🛠", groups: [{ id: "g1", name: "Tools", ids: ["notes", "other"] }] }]);
  // A change of Notes: a kept version and a build chat.
  await scenario([
    { tool: "write_file", input: { path: "index.html", content: "<p>Notes, changed</p>" } },
    { text: "Changed the page." },
  ]);
  assert.equal((await ask("/api/apps/build", { id: "notes", prompt: "change the page" })).status, 200);
  // A change in Fix that waits for a yes.
  await scenario([
    { tool: "propose_data_change", input: { app: "notes", path: "data/notes.json", content: "new", why: "the typo" } },
    { text: "c1 waits for your yes." },
  ]);
  assert.equal((await ask("/api/apps/doctor", { prompt: "the notes are wrong", page: "fix", fresh: true })).status, 200);
  for (const title of ["buy milk", "call the bank"]) {
    assert.equal((await deskOp(program, "tasks", { space: "work", op: "add", title })).ok, true);
  }
  // The home space's code folder, on a machine the program does not reach:
  // its kept map and the architecture record of its two parts.
  const home = path.join(program.data, "desk-spaces", "mine");
  await mkdir(home, { recursive: true });
  await writeFile(path.join(home, "code.json"), JSON.stringify({ machine: "box", path: "~/proj", commands: [] }));
  await writeFile(path.join(home, "codemap-last.json"), JSON.stringify({ at: Date.now(), machine: "box", path: "~/proj", map: TWO_PARTS }));
  await writeFile(path.join(home, "arch.json"), JSON.stringify({
    nodes: { "apps/server": { text: "Serves.", at: 1, by: "person" }, "libs/io": { text: "Reads files.", at: 1, by: "person" } },
    planned: [],
  }));
  await scenario([{ text: "ok" }]);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

// In the page, before its own scripts: the toasts and the chats' error
// entries as they come, and the clicks that got past the window's capture
// (the page's own handlers see those).
function watchPage() {
  window.__sweep = { shown: [], clicks: [], submits: 0 };
  document.addEventListener("click", (e) => {
    if (e.isTrusted) window.__sweep.clicks.push({ detail: e.detail, at: performance.now() });
  }, true);
  document.addEventListener("submit", () => window.__sweep.submits++, true);
  const seen = (n) => {
    if (!(n instanceof Element)) return;
    for (const x of [n, ...n.querySelectorAll(".toast, [data-role=\"bad\"]")]) {
      if (x.matches(".toast, [data-role=\"bad\"]")) window.__sweep.shown.push({ text: x.textContent, at: performance.now() });
    }
  };
  new MutationObserver((records) => {
    for (const r of records) for (const n of r.addedNodes) seen(n);
  }).observe(document, { childList: true, subtree: true });
}

// In the page, before its own scripts: the requests that a timer's task
// starts carry TIMER_MARK, and so do those of the code that awaited the
// answer and its body (the app list read, then what it draws asks). Such a
// task runs in the callback and in the promise reactions that follow it
// before any other task runs, so no press's request is marked; one made
// deeper in than the tail, or after awaiting anything else, is counted.
function markTimerTasks(mark) {
  let inTimer = false;
  const tail = (n) => (n > 0 ? queueMicrotask(() => tail(n - 1)) : (inTimer = false));
  const enter = () => {
    inTimer = true;
    tail(16);
  };
  const wrap = (set) => function (fn, ms, ...rest) {
    if (typeof fn !== "function") return set.call(window, fn, ms, ...rest);
    return set.call(window, function (...args) {
      inTimer = true;
      try {
        return fn.apply(this, args);
      } finally {
        tail(16);
      }
    }, ms, ...rest);
  };
  window.setTimeout = wrap(window.setTimeout);
  window.setInterval = wrap(window.setInterval);
  // The reactions to `promise` run as the timer's task again.
  const resumed = (promise) => promise.then((v) => (enter(), v), (e) => {
    enter();
    throw e;
  });
  const BODY = ["json", "text", "arrayBuffer", "blob", "formData"];
  const fetchOf = window.fetch;
  window.fetch = function (input, init) {
    const url = new URL(input instanceof Request ? input.url : String(input), location.href);
    // A header on another origin's request would make it ask first.
    if (!inTimer || url.origin !== location.origin) return fetchOf.call(window, input, init);
    const headers = new Headers(init && init.headers ? init.headers : input instanceof Request ? input.headers : undefined);
    headers.set(mark, "1");
    return resumed(fetchOf.call(window, input, { ...init, headers }).then((res) => {
      for (const m of BODY) {
        const read = res[m];
        res[m] = () => resumed(read.call(res));
      }
      return res;
    }));
  };
}

// The buttons of the view that a press can reach: shown, enabled, not
// under something else; each with a selector that finds it again.
function buttonsOf(root) {
  const pathOf = (n) => {
    const parts = [];
    for (let x = n; x && x !== document.body; x = x.parentElement) {
      if (x.id && document.querySelectorAll("#" + CSS.escape(x.id)).length === 1) {
        parts.unshift("#" + CSS.escape(x.id));
        break;
      }
      const same = [...x.parentElement.children].filter((c) => c.tagName === x.tagName);
      parts.unshift(x.tagName.toLowerCase() + (same.length > 1 ? `:nth-of-type(${same.indexOf(x) + 1})` : ""));
    }
    return parts.join(" > ");
  };
  const roots = [...document.querySelectorAll(root)];
  const found = roots.flatMap((r) => [...r.querySelectorAll('button, input[type="submit"], input[type="button"], [role="button"]')]);
  return found.filter((b) => !b.disabled && b.getClientRects().length > 0 && getComputedStyle(b).visibility !== "hidden")
    .map((b) => ({ path: pathOf(b), text: (b.textContent || b.value || b.getAttribute("aria-label") || "").trim().slice(0, 40) }));
}

// The forms of the view a person can type into: shown, not a dialog's,
// with a field; each with a selector that finds it again.
function formsOf([root, fields]) {
  const pathOf = (n) => {
    const parts = [];
    for (let x = n; x && x !== document.body; x = x.parentElement) {
      if (x.id && document.querySelectorAll("#" + CSS.escape(x.id)).length === 1) {
        parts.unshift("#" + CSS.escape(x.id));
        break;
      }
      const same = [...x.parentElement.children].filter((c) => c.tagName === x.tagName);
      parts.unshift(x.tagName.toLowerCase() + (same.length > 1 ? `:nth-of-type(${same.indexOf(x) + 1})` : ""));
    }
    return parts.join(" > ");
  };
  const forms = [...document.querySelectorAll(root)].flatMap((r) => [...r.querySelectorAll("form")]);
  return forms.filter((f) => f.method !== "dialog" && f.getClientRects().length > 0 && f.querySelector(fields))
    .map((f) => ({ path: pathOf(f), text: (f.className || f.id || "").slice(0, 40) }));
}

// The fields the sweep types into.
const FIELDS = 'input[type="text"], input:not([type]), input[type="search"], input[type="email"], input[type="url"], textarea';

// Whether the form at `selector` is shown with a field one can type into.
function writable([selector, fields]) {
  const form = document.querySelector(selector);
  if (!form || !form.getClientRects().length) return false;
  return [...form.querySelectorAll(fields)].some((f) => !f.disabled && !f.readOnly && f.getClientRects().length);
}

// Fills the empty fields of the form at `selector` and focuses its first
// field; false when it has none to type into.
function readyToSubmit([selector, fields]) {
  const form = document.querySelector(selector);
  if (!form || !form.getClientRects().length) return false;
  for (const t of document.querySelectorAll(".toast")) t.remove();
  const shown = [...form.querySelectorAll(fields)].filter((f) => !f.disabled && !f.readOnly && f.getClientRects().length);
  for (const f of shown) {
    if (f.value) continue;
    f.value = f.type === "email" ? "sweep@example.com" : f.type === "url" ? "https://example.com/" : "sweep";
    f.dispatchEvent(new Event("input", { bubbles: true }));
  }
  if (!shown.length) return false;
  shown[0].scrollIntoView({ block: "center" });
  shown[0].focus();
  return document.activeElement === shown[0];
}

// Fills the empty text fields of the button's form, so that its submit
// sends something; gives the button's center when a press lands on it.
function readyToPress(selector) {
  const b = document.querySelector(selector);
  if (!b || b.disabled || !b.getClientRects().length) return null;
  b.scrollIntoView({ block: "center", inline: "center" });
  for (const t of document.querySelectorAll(".toast")) t.remove();
  const form = b.form || b.closest("form");
  if (form) {
    for (const f of form.querySelectorAll('input[type="text"], input:not([type]), input[type="search"], textarea')) {
      if (!f.value && !f.disabled && !f.readOnly) {
        f.value = "sweep";
        f.dispatchEvent(new Event("input", { bubbles: true }));
      }
    }
  }
  const r = b.getBoundingClientRect();
  const x = r.left + r.width / 2;
  const y = r.top + r.height / 2;
  const hit = document.elementFromPoint(x, y);
  if (!hit || !(hit === b || b.contains(hit))) return null;
  return { x, y };
}

const skipped = (page, selector) => page.evaluate(([sel, skip]) => {
  const b = document.querySelector(sel);
  return skip.find((s) => b && b.matches(s.selector)) || null;
}, [selector, SKIP]);

async function openView(view) {
  const page = await browser.context.newPage();
  await page.addInitScript(watchPage);
  await page.addInitScript(markTimerTasks, TIMER_MARK);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e.stack || e)));
  const left = [];
  page.on("filechooser", () => left.push("the file chooser opened"));
  page.on("popup", (p) => {
    left.push("another window opened: " + p.url());
    p.close().catch(() => {});
  });
  page.on("framenavigated", (f) => {
    if (f === page.mainFrame() && !f.url().startsWith(program.deskURL)) left.push("the page went to " + f.url());
  });
  const sent = [];
  page.on("request", (r) => {
    if (!new URL(r.url()).pathname.startsWith("/api/") || byTimer(r)) return;
    const row = { what: r.method() + " " + new URL(r.url()).pathname + " " + (r.postData() || ""), request: r, ok: null };
    sent.push(row);
  });
  page.on("requestfinished", async (r) => {
    const row = sent.find((x) => x.request === r);
    if (!row) return;
    try {
      const res = await r.response();
      let okAnswer = res.status() < 400;
      if ((res.headers()["content-type"] || "").includes("json")) {
        const a = JSON.parse(await res.text());
        if (a && a.ok === false) okAnswer = false;
      }
      row.ok = okAnswer;
    } catch {
      row.ok = null;
    }
  });
  const quiet = inFlight(page, uncounted);
  await page.goto(program.deskURL + view.hash);
  await page.locator("#tiles, .rail").first().waitFor();
  await quiet();
  if (view.open) {
    await view.open(page);
    await quiet();
  }
  return { page, errors, left, sent, quiet };
}

// Where a view's buttons are: the view itself, unless it says.
const ROOT = "main > .view:not([hidden])";
// Buttons the sweep must have pressed and forms it must have sent: those of
// the faults it was made for.
const MUST = [".tasks-add button", ".fix-approve", "#build-send", ".ad-edit-button"];
const MUST_FORMS = [".tasks-add"];

// One double click on the button `b` of the open view, and what it did
// wrong, if anything, into `faults`.
async function doubleClick(v, name, at, faults) {
  const mark = v.sent.length;
  const seen = await v.page.evaluate(() => ({ shown: window.__sweep.shown.length, clicks: window.__sweep.clicks.length }));
  v.left.length = 0;
  await v.page.mouse.dblclick(at.x, at.y);
  try {
    await v.quiet();
  } catch (e) {
    faults.push(`${name}: ${e.message}`);
  }
  for (const l of v.left) faults.push(`${name}: ${l}: add it to SKIP`);
  const rows = v.sent.slice(mark);
  const after = await v.page.evaluate((n) => ({
    shown: window.__sweep.shown.slice(n.shown),
    clicks: window.__sweep.clicks.slice(n.clicks),
  }), seen);
  // The second click, when it reached the page's handlers: what one press
  // sends twice of its own accord is no double click's doing.
  const second = after.clicks.find((c) => c.detail === 2);
  if (!second) return;
  sentOnce(v, name, mark, faults);
  if (rows.some((r) => r.ok === true)) {
    const shownAfter = after.shown.filter((x) => x.at >= second.at);
    if (shownAfter.length) faults.push(`${name}: the second press showed ${JSON.stringify(shownAfter.map((x) => x.text))} after the first one's success`);
  }
}

// What one act sent in the rows from `mark` on, and got, into `faults`.
function sentOnce(v, name, mark, faults) {
  const rows = v.sent.slice(mark);
  const whats = rows.map((r) => r.what);
  const twice = whats.filter((w, i) => w.startsWith("POST") && whats.indexOf(w) !== i);
  if (twice.length) faults.push(`${name}: sent twice: ${twice.join(" | ")}`);
  const byPath = (r) => r.what.split(" ").slice(0, 2).join(" ");
  for (let i = 0; i < rows.length; i++) {
    if (rows[i].ok !== true) continue;
    const refused = rows.slice(i + 1).find((r) => r.ok === false && byPath(r) === byPath(rows[i]));
    if (refused) faults.push(`${name}: ${byPath(refused)} refused after the same one succeeded: ${refused.what}`);
  }
  return rows;
}

// Enter twice in the focused field of a form, the page's requests held
// meanwhile: the second Enter comes while the first one's act is under way,
// however fast the program answers.
async function enterTwice(v, name, faults) {
  const mark = v.sent.length;
  const submits = await v.page.evaluate(() => window.__sweep.submits);
  v.left.length = 0;
  const held = [];
  let holding = true;
  const hold = (route) => (holding ? held.push(route) : route.continue());
  await v.page.route("**/api/**", hold);
  try {
    await v.page.keyboard.press("Enter");
    await v.page.keyboard.press("Enter");
  } finally {
    holding = false;
    for (const r of held.splice(0)) await r.continue().catch(() => {});
    await v.page.unroute("**/api/**", hold);
  }
  try {
    await v.quiet();
  } catch (e) {
    faults.push(`${name}: ${e.message}`);
  }
  for (const l of v.left) faults.push(`${name}: ${l}: add it to SKIP`);
  // The second Enter, when it reached the page's handlers: what one act
  // reads twice of its own accord is no second Enter's doing.
  if ((await v.page.evaluate(() => window.__sweep.submits)) - submits < 2) return;
  sentOnce(v, name, mark, faults);
}

// The words a press asked for, answered with Enter held down (the key
// repeats): the dialog closes once and stays closed, and what it asked for
// is sent once. The dialog gives the focus back to the button that opened
// it, which a repeat would press again, asking the same words again.
async function enterHeld(v, name, faults) {
  const mark = v.sent.length;
  const asked = await v.page.evaluate(() => {
    const d = document.querySelector("#ask-words[open]");
    const input = d.querySelector("input");
    if (!input.value) input.value = "sweep";
    input.focus();
    return d.querySelector(".ask-text").textContent;
  });
  v.left.length = 0;
  for (let i = 0; i < 4; i++) await v.page.keyboard.down("Enter");
  await v.page.keyboard.up("Enter");
  try {
    await v.quiet();
  } catch (e) {
    faults.push(`${name}: ${e.message}`);
  }
  for (const l of v.left) faults.push(`${name}: ${l}: add it to SKIP`);
  const again = await v.page.evaluate((text) => {
    const d = document.querySelector("#ask-words[open]");
    return Boolean(d && d.querySelector(".ask-text").textContent === text);
  }, asked);
  if (again) faults.push(`${name}: Enter held in its dialog asked ${JSON.stringify(asked)} again`);
  sentOnce(v, name, mark, faults);
}

test("a double click on any button and Enter twice in any form of any view act once", { timeout: 600000 }, async () => {
  const t0 = Date.now();
  const faults = [];
  let pressed = 0;
  let submitted = 0;
  let answered = 0;
  const met = new Set();
  const unreached = [];
  let opened = 0;
  for (const view of VIEWS) {
    const v0 = Date.now();
    let v = await openView(view);
    opened++;
    // Whether the page is still the view as opened (nothing pressed nor
    // sent since), and whether it shows the view at all. A page is opened
    // again only when a next press needs it: each opening costs the most of
    // the sweep on a loaded machine.
    let fresh = true;
    let away = false;
    const reopen = async () => {
      if (v.errors.length) faults.push(`${view.name}: page errors: ${v.errors.join("\n")}`);
      await v.page.close().catch(() => {});
      v = await openView(view);
      opened++;
      fresh = true;
      away = false;
    };
    const awayFrom = async () => v.page.isClosed() || (await v.page.evaluate((hash) => {
      for (const d of document.querySelectorAll("dialog[open]")) d.close();
      return location.hash !== hash;
    }, view.hash));
    const buttons = await v.page.evaluate(buttonsOf, view.root || ROOT);
    const hasForms = (await v.page.evaluate(formsOf, [view.root || ROOT, FIELDS])).length > 0;
    for (const b of buttons) {
      const name = `${view.name}: ${b.path} (${b.text})`;
      // Back to the view as it was opened.
      if (away) await reopen();
      if (await skipped(v.page, b.path)) continue;
      // A press before may have hidden it (another tab, a panel): the view
      // is opened again for it.
      let at = await v.page.evaluate(readyToPress, b.path);
      if (!at && !fresh) {
        await reopen();
        at = await v.page.evaluate(readyToPress, b.path);
      }
      if (!at) {
        unreached.push(name);
        continue;
      }
      if (process.env.SWEEP_TRACE) console.log(`${Date.now() - t0} ${name}`);
      for (const m of await v.page.evaluate(([sel, must]) => must.filter((m) => document.querySelector(sel).matches(m)), [b.path, MUST])) met.add(m);
      await doubleClick(v, name, at, faults);
      if (await v.page.locator("#ask-words[open]").count()) {
        await enterHeld(v, name, faults);
        answered++;
      }
      pressed++;
      fresh = false;
      away = await awayFrom();
    }
    // Then each form, submitted from the keyboard on the view as opened.
    if (hasForms && !fresh) await reopen();
    const forms = hasForms ? await v.page.evaluate(formsOf, [view.root || ROOT, FIELDS]) : [];
    for (const f of forms) {
      const name = `${view.name}: form ${f.path} (${f.text})`;
      if (away) await reopen();
      let ready = await v.page.evaluate(readyToSubmit, [f.path, FIELDS]);
      if (!ready && !fresh) await reopen();
      // On the view as opened, a form whose fields are off for now (while a
      // build that a press started runs) is waited for.
      if (!ready) {
        const on = await v.page.waitForFunction(writable, [f.path, FIELDS], { timeout: 90000 }).then(() => true, () => false);
        ready = on && (await v.page.evaluate(readyToSubmit, [f.path, FIELDS]));
      }
      if (!ready) {
        unreached.push(name);
        continue;
      }
      if (process.env.SWEEP_TRACE) console.log(`${Date.now() - t0} ${name}`);
      for (const m of await v.page.evaluate(([sel, must]) => must.filter((m) => document.querySelector(sel).matches(m)), [f.path, MUST_FORMS])) met.add(m);
      await enterTwice(v, name, faults);
      submitted++;
      fresh = false;
      away = v.page.isClosed() || (await v.page.evaluate((hash) => location.hash !== hash, view.hash));
    }
    if (v.errors.length) faults.push(`${view.name}: page errors: ${v.errors.join("\n")}`);
    await v.page.close();
    if (process.env.SWEEP_TRACE) console.log(`${view.name}: ${buttons.length} buttons in ${Date.now() - v0} ms`);
  }
  console.log(`${pressed} buttons double-clicked (${answered} of them asked for words, answered with Enter held) and ${submitted} forms sent twice from the keyboard on ${opened} page loads in ${Date.now() - t0} ms; not reached: ${unreached.join("; ") || "none"}`);
  assert.deepEqual([...MUST, ...MUST_FORMS].filter((m) => !met.has(m)), [], "buttons and forms the sweep did not reach");
  assert.ok(answered > 0, "no press asked for words");
  assert.deepEqual(faults, []);
});
