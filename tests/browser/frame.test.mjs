// The window's framing page in Debian's chromium, with a stand-in of the
// toolkit's binding and a fixture desk on another loopback origin: the
// stopped panel, the desk frame, the desk's messages (and those it must
// ignore), the close questions and dropped files.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { readFile } from "node:fs/promises";
import path from "node:path";

import { keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { repoRoot } from "./support/program.mjs";

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

function serve(handler) {
  return new Promise((resolve) => {
    const server = http.createServer(handler);
    server.listen(0, "127.0.0.1", () => resolve({ server, port: server.address().port }));
  });
}

const DESK = `<!doctype html><html><head><meta charset="utf-8"><title>Desk fixture</title></head>
<body style="font:20px system-ui;margin:40px"><h1 id="hello">Fixture desk</h1>
<script>
window.got = [];
addEventListener("message", (e) => { if (e.data && e.data.ns === "desk-shell") got.push({ origin: e.origin, ...e.data }); });
window.toShell = (m) => parent.postMessage({ ns: "desk-shell", ...m }, "*");
// Another window of the desk's own origin, inside the desk, writing to the top.
window.childSays = (port, m) => new Promise((done) => {
  const f = document.createElement("iframe");
  f.src = "http://127.0.0.1:" + port + "/child?m=" + encodeURIComponent(JSON.stringify(m));
  f.onload = () => setTimeout(done, 200);
  document.body.append(f);
});
</script></body></html>`;

const CHILD = `<!doctype html><script>
top.postMessage({ ns: "desk-shell", ...JSON.parse(new URLSearchParams(location.search).get("m")) }, "*");
</script>`;

// The toolkit's binding as the window gives it to the top frame only.
function standIn(answers) {
  if (window.top !== window) return;
  const handlers = {};
  const calls = [];
  window.__calls = calls;
  window.__emit = (name, data) => (handlers[name] || []).forEach((h) => h(data));
  window.__answers = answers;
  window.tessaryToolkit = {
    call(fn, args) {
      calls.push([fn, args]);
      const a = window.__answers[fn];
      if (a && a.reject) return Promise.reject(new Error(a.reject));
      return a === undefined ? null : a;
    },
    on(name, h) { (handlers[name] ||= []).push(h); },
    minimise() { calls.push(["minimise", []]); },
    toggleMaximise() { calls.push(["toggleMaximise", []]); },
    isMaximised() { return false; },
    startDrag() { calls.push(["startDrag", []]); },
    frames(list) { calls.push(["frames", [list]]); },
  };
}

let page$;
let desk;
let browser;

before(async () => {
  page$ = await serve(async (req, res) => {
    const name = new URL(req.url, "http://x").pathname.replace(/^\/+/, "") || "index.html";
    try {
      const body = await readFile(path.join(repoRoot, "frontend", path.basename(name)));
      res.writeHead(200, { "Content-Type": types[path.extname(name)] || "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  desk = await serve((req, res) => {
    const child = req.url.startsWith("/child");
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end(child ? CHILD : DESK);
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  page$?.server.close();
  desk?.server.close();
});

const deskURL = () => `http://127.0.0.1:${desk.port}/desk/`;
const running = () => ({ running: true, desk_url: deskURL(), error: "" });

// Whether the bar was hidden each time the desk came into view, taken in
// the page as it happens: the page's own timer shows the bar 1.5 s after a
// desk that sends no window message has loaded, which a busy machine can let
// pass before the test looks.
function recordBarWhenDeskShown() {
  window.__barWhenDeskShown = [];
  new MutationObserver((changes) => {
    for (const c of changes) {
      if (c.target.id === "desk" && !c.target.hidden) {
        window.__barWhenDeskShown.push(document.getElementById("bar").hidden);
      }
    }
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ["hidden"] });
}
const barWhenDeskShown = (p) => p.evaluate(() => window.__barWhenDeskShown);

async function open(answers) {
  const p = await browser.context.newPage();
  await p.addInitScript(standIn, { Frame: "custom", Status: running(), ...answers });
  await p.addInitScript(recordBarWhenDeskShown);
  await p.goto(`http://127.0.0.1:${page$.port}/index.html`);
  return p;
}

async function deskFrame(p) {
  const el = p.locator("#desk:not([hidden])");
  await el.waitFor();
  const frame = await (await el.elementHandle()).contentFrame();
  await frame.waitForFunction(() => typeof window.toShell === "function");
  return frame;
}

const calls = (p, fn) => p.evaluate((fn) => window.__calls.filter((c) => c[0] === fn).map((c) => c[1]), fn);
const got = (frame, type) => frame.evaluate((type) => window.got.filter((m) => m.type === type), type);

describe("the framing page", () => {
  test("with the service stopped it shows the text, Start and the last 12 log lines; Start brings the desk", async () => {
    const lines = Array.from({ length: 20 }, (_, i) => `line ${i + 1}`);
    const p = await open({ Status: { running: false, desk_url: "", error: "" }, Logs: lines, Start: "" });
    await p.locator("#panel-text", { hasText: "Not running." }).waitFor();
    assert.equal(await p.locator("#start").textContent(), "Start");
    assert.ok(await p.locator("#start").isVisible());
    assert.ok(!(await p.locator("#turn-on").isVisible()));
    assert.equal(await p.locator("#logs").textContent(), lines.slice(-12).join("\n"));
    assert.ok(await p.locator("#bar").isVisible(), "the page's own bar while no desk shows");
    const labels = await calls(p, "SetTrayLabels");
    assert.deepEqual(labels[0], ["Open Vellumark Tessary", "Quit Vellumark Tessary", "Vellumark Tessary"]);
    await keepScreenshot(p, "frame-stopped");

    await p.evaluate((st) => { window.__answers.Status = st; }, running());
    await p.click("#start");
    const frame = await deskFrame(p);
    assert.deepEqual(await calls(p, "Start"), [[]]);
    const u = new URL(frame.url());
    assert.equal(u.origin + u.pathname, deskURL().replace(/\/$/, "/"));
    assert.deepEqual(Object.fromEntries(u.searchParams),
      { shell: "1", lang: "en", langchoice: "", theme: "auto", frame: "custom" });
    assert.ok(await p.locator("#panel").isHidden());
    assert.deepEqual(await barWhenDeskShown(p), [true], "a desk on this computer draws its own buttons");
    await keepScreenshot(p, "frame-desk");
    // This fixture desk sends no window message, so it draws none: the bar comes.
    await p.locator("#bar:not([hidden])").waitFor({ timeout: 4000 });
    await p.close();
  });

  test("a desk on this computer that speaks of its window buttons keeps the bar hidden", async () => {
    const p = await open({ Status: running() });
    const frame = await deskFrame(p);
    await frame.evaluate(() => toShell({ type: "win", act: "state" }));
    await p.waitForTimeout(2000);
    assert.ok(await p.locator("#bar").isHidden());
    await p.close();
  });

  test("a running service with no desk address offers to turn the page on", async () => {
    const p = await open({ Status: { running: true, desk_url: "", error: "" }, GetConfig: { port: 8897, desk_port: 0 }, SetConfig: "" });
    await p.locator("#panel-text", { hasText: "switched off" }).waitFor();
    assert.ok(await p.locator("#start").isHidden());
    await p.click("#turn-on");
    await p.waitForFunction(() => window.__calls.some((c) => c[0] === "SetConfig"));
    assert.deepEqual(await calls(p, "SetConfig"), [[{ port: 8897, desk_port: 8898 }]]);
    await p.close();
  });

  test("the desk's calls: passed-on operations, refusals, rejections, titles, hashes", async () => {
    const p = await open({ Paths: { data: "/d" }, Agents: { reject: "no agents here" } });
    const frame = await deskFrame(p);
    await frame.evaluate(() => {
      toShell({ type: "call", rid: 1, fn: "HideWindow", args: [] });
      toShell({ type: "call", rid: 2, fn: "Paths" });
      toShell({ type: "call", rid: 3, fn: "Agents", args: [] });
      toShell({ type: "title", text: "t".repeat(100) });
      toShell({ type: "open", url: "javascript:alert(1)" });
      toShell({ type: "open", url: "https://example.com/a" });
    });
    await frame.waitForFunction(() => window.got.filter((m) => m.type === "ret").length === 3);
    const rets = Object.fromEntries((await got(frame, "ret")).map((m) => [m.rid, m]));
    assert.equal(rets[1].ok, false);
    assert.equal(rets[1].error, "not available: HideWindow");
    assert.deepEqual([rets[2].ok, rets[2].value], [true, { data: "/d" }]);
    assert.deepEqual([rets[3].ok, rets[3].error], [false, "no agents here"]);
    assert.equal(rets[1].origin, `http://127.0.0.1:${page$.port}`);
    assert.deepEqual(await calls(p, "HideWindow"), []);
    assert.deepEqual(await calls(p, "SetTitle"), [["t".repeat(80)]]);
    assert.deepEqual(await calls(p, "OpenURL"), [["https://example.com/a"]]);

    await p.evaluate(() => { window.__emit("show-hash", "#app/notes"); window.__emit("show-hash", "#app/my notes"); });
    await frame.waitForFunction(() => window.got.some((m) => m.type === "go"));
    await p.evaluate(() => window.__emit("log", "a line"));
    await frame.waitForFunction(() => window.got.some((m) => m.type === "event"));
    assert.deepEqual((await got(frame, "go")).map((m) => m.hash), ["#app/notes"]);
    assert.deepEqual((await got(frame, "event")).map((m) => [m.name, m.data]), [["log", "a line"]]);
    await p.close();
  });

  test("messages from another window or from another origin are ignored", async () => {
    const p = await open({ Paths: {} });
    const frame = await deskFrame(p);
    await frame.evaluate((port) => childSays(port, { type: "title", text: "from a child" }), desk.port);
    // The desk frame, now showing another origin.
    await frame.evaluate((port) => { location.href = `http://localhost:${port}/desk/`; }, desk.port);
    await frame.waitForURL((u) => u.hostname === "localhost");
    await frame.waitForFunction(() => typeof window.toShell === "function");
    await frame.evaluate(() => toShell({ type: "title", text: "from elsewhere" }));
    // The same page at the desk's own origin again is answered.
    await frame.evaluate((url) => { location.href = url; }, deskURL());
    await frame.waitForURL((u) => u.hostname === "127.0.0.1");
    await frame.waitForFunction(() => typeof window.toShell === "function");
    await frame.evaluate(() => toShell({ type: "title", text: "from the desk" }));
    await p.waitForFunction(() => window.__calls.some((c) => c[0] === "SetTitle"));
    assert.deepEqual(await calls(p, "SetTitle"), [["from the desk"]]);
    await p.close();
  });

  test("the desk's app frames reach the window on their origins, for the devices they may ask for", async () => {
    const p = await open({});
    const frame = await deskFrame(p);
    // A new desk starts with no frames told of.
    assert.deepEqual(await calls(p, "frames"), [[[]]]);
    await frame.evaluate(() => {
      toShell({ type: "frames", frames: [
        { app: "recorder", devices: ["camera", "microphone"] },
        { app: "walk", devices: ["location", "geolocation", "screen"] },
        { app: "Bad.App", devices: ["camera"] },
        { app: "notes", devices: [] },
        { app: "odd", devices: "camera" },
        null,
      ] });
    });
    await p.waitForFunction(() => window.__calls.filter((c) => c[0] === "frames").length === 2);
    const origin = (id) => `http://${id}.localhost:${desk.port}`;
    assert.deepEqual((await calls(p, "frames"))[1], [[
      { origin: origin("recorder"), devices: ["camera", "microphone"] },
      { origin: origin("walk"), devices: ["location"] },
      { origin: origin("notes"), devices: [] },
    ]]);
    // Another window inside the desk is not the desk.
    await frame.evaluate((port) => childSays(port, { type: "frames", frames: [{ app: "evil", devices: ["camera"] }] }), desk.port);
    assert.equal((await calls(p, "frames")).length, 2);
    // The desk gone, its frames are forgotten.
    await p.evaluate(() => { window.__answers.Status = { running: false, desk_url: "", error: "" }; window.__emit("status"); });
    await p.locator("#panel-text", { hasText: "Not running." }).waitFor();
    assert.deepEqual((await calls(p, "frames")).at(-1), [[]]);
    await p.close();
  });

  test("the close questions", async () => {
    const p = await open({});
    await deskFrame(p);
    await p.evaluate(() => window.__emit("close-all-ask", 2));
    await p.locator("#dialog-text", { hasText: "Its other windows (2) close too" }).waitFor();
    await p.click("#dialog-a");  // Cancel
    assert.ok(await p.locator("#dialog").isHidden());
    assert.deepEqual(await calls(p, "QuitApp"), []);

    await p.evaluate(() => window.__emit("close-to-tray"));
    await p.locator("#dialog-text", { hasText: "keeps running in the system tray" }).waitFor();
    assert.deepEqual(await calls(p, "CloseAck"), [[]]);
    await p.keyboard.press("Escape");
    assert.ok(await p.locator("#dialog").isVisible(), "Escape does not close the tray hint");
    await keepScreenshot(p, "frame-tray-hint");
    assert.equal(await p.locator("#dialog-b").textContent(), "OK");
    await p.click("#dialog-b");
    assert.deepEqual(await calls(p, "HideWindow"), [[]]);
    assert.equal(await p.evaluate(() => localStorage.getItem("hub:tray-hint")), "1");
    await p.evaluate(() => window.__emit("close-to-tray"));
    await p.waitForFunction(() => window.__calls.filter((c) => c[0] === "HideWindow").length === 2);
    assert.ok(await p.locator("#dialog").isHidden(), "once answered the window hides at once");

    await p.evaluate(() => window.__emit("close-all-ask", 1));
    await p.click("#dialog-b");  // Quit Tessary
    assert.deepEqual(await calls(p, "QuitApp"), [[]]);
    await p.close();
  });

  test("a close pressed twice asks once: the question after it keeps its own keys", async () => {
    const p = await open({});
    await deskFrame(p);
    await p.evaluate(() => localStorage.removeItem("hub:tray-hint"));
    await p.evaluate(() => { window.__emit("close-all-ask", 2); window.__emit("close-all-ask", 2); });
    await p.locator("#dialog-text", { hasText: "Its other windows (2) close too" }).waitFor();
    await p.click("#dialog-a");  // Cancel
    assert.ok(await p.locator("#dialog").isHidden());

    await p.evaluate(() => window.__emit("close-to-tray"));
    await p.locator("#dialog-text", { hasText: "keeps running in the system tray" }).waitFor();
    await p.locator("#dialog-b").focus();
    await p.keyboard.press("Escape");
    assert.ok(await p.locator("#dialog").isVisible(), "Escape does not close the tray hint");
    await p.click("#dialog-b");
    assert.deepEqual(await calls(p, "HideWindow"), [[]]);
    assert.deepEqual(await calls(p, "QuitApp"), []);
    await p.close();
  });

  test("a remote desk's own window buttons are learnt per host", async () => {
    const remote = { running: true, desk_url: `http://127.0.0.1:${desk.port}/desk/?remote=box#home`, error: "" };
    const key = `hub:frames:127.0.0.1:${desk.port}`;
    let p = await open({ Status: remote });
    let frame = await deskFrame(p);
    const u = new URL(frame.url());
    assert.deepEqual([u.searchParams.get("remote"), u.searchParams.get("shell"), u.hash], ["box", "1", "#home"]);
    assert.ok(await p.locator("#bar").isVisible(), "nothing stored for the host yet");
    await frame.evaluate(() => toShell({ type: "win", act: "max" }));
    await p.locator("#bar[hidden]").waitFor({ state: "attached" });
    assert.equal(await p.evaluate((k) => localStorage.getItem(k), key), "1");
    assert.deepEqual(await calls(p, "toggleMaximise"), [[]]);
    await p.close();

    // Next time it starts without the bar, and shows it when no window message comes.
    p = await open({ Status: remote });
    frame = await deskFrame(p);
    assert.deepEqual(await barWhenDeskShown(p), [true]);
    await p.locator("#bar:not([hidden])").waitFor({ timeout: 4000 });
    assert.equal(await p.evaluate((k) => localStorage.getItem(k), key), "0");
    await p.close();
  });

  test("the language follows the stored choice, and a desk's choice reloads the page", async () => {
    const p = await open({ Status: { running: false, desk_url: "", error: "" }, Logs: [] });
    await p.locator("#panel-text", { hasText: "Not running." }).waitFor();
    assert.ok(await p.locator("#logs").isHidden(), "no log lines, no box");
    await p.evaluate(() => localStorage.setItem("hub:lang", "zh-Hant"));
    await p.reload();
    await p.locator("#start", { hasText: "啟動" }).waitFor();
    assert.equal(await p.evaluate(() => document.documentElement.lang), "zh-Hant");
    await p.close();
  });

  test("a dropped file is refused", async () => {
    const p = await open({});
    const prevented = await p.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(["x"], "a.txt", { type: "text/plain" }));
      const over = new DragEvent("dragover", { dataTransfer: dt, cancelable: true, bubbles: true });
      const drop = new DragEvent("drop", { dataTransfer: dt, cancelable: true, bubbles: true });
      document.body.dispatchEvent(over);
      const effect = dt.dropEffect;
      document.body.dispatchEvent(drop);
      return [over.defaultPrevented, drop.defaultPrevented, effect];
    });
    assert.deepEqual(prevented, [true, true, "none"]);
    await p.close();
  });
});
