// The Chrome side panel in Debian's chromium: the extension the program
// writes, loaded unpacked into a profile whose native hosts are the ones the
// program registered, the panel in a window of its own beside fixture pages
// on loopback.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { existsSync, readFileSync } from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";

import { artifactsDir, keepScreenshot } from "./support/browser.mjs";
import { openWithPanel, startHeadless } from "./support/extension.mjs";
import { freePort, programPath, repoRoot } from "./support/program.mjs";

const standinHost = path.join(path.dirname(programPath()), "tests", "native_host_standin");

// A PNG of one colour.
function png(w, h) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const head = Buffer.alloc(13);
  head.writeUInt32BE(w, 0);
  head.writeUInt32BE(h, 4);
  head[8] = 8;
  head[9] = 2;
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(w * 3, 0x80)]);
  const raw = Buffer.concat(Array.from({ length: h }, () => row));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", head),
    chunk("IDAT", zlib.deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}

const big = png(400, 300);
const small64 = png(64, 64);
const fixtures = {
  "/article--one.html": `<!doctype html><html><head><title>Tiles</title><meta name="description" content="About tiles">
<script>window.ran = 1</script></head><body><nav>menu <a href="https://nav.example/">Nav</a></nav>
<article><h1>Tiles</h1><p onclick="alert(1)" data-x="1">First&nbsp;part   </p>
<h2>Second</h2><p>More <a href="https://example.com/a">A link</a> <a href="javascript:alert(2)">bad</a>
<a href="https://example.com/a">again</a> <a href=" JavaScript:alert(3)" onmouseover="x()">worse</a></p>
<noscript>no script</noscript><template><p>kept aside</p></template>
<form action="javascript:alert(4)"><button formaction="javascript:alert(5)">go</button></form></article></body></html>`,
  "/pictures.html": `<!doctype html><title>Pictures</title>
<img src="/wide.png" alt="wide one"><img src="/big.png" alt="the big one"><img src="/thin.png" alt="thin">
<img src="data:image/png;base64,${small64.toString("base64")}" alt="inline">
<img src="/huge.png" width="80" height="80" alt="huge"><img src="/big.png" alt="again">
<img src="/big.png?hidden" style="display:none">`,
  "/field.html": `<!doctype html><title>Field</title><textarea id="t">Hi </textarea>
<script>window.inputs = 0; document.getElementById("t").addEventListener("input", () => window.inputs++);</script>`,
  "/site/one.html": `<!doctype html><title>Site one</title><h1>Site</h1>`,
  "/site/two.html": `<!doctype html><title>Site two</title><h1>Site two</h1>`,
  "/speaker.html": `<!doctype html><title>Speaker</title><p>speaker</p>`,
};
const plainFiles = { "/notes.txt": "first line\nsecond line\n" };

function serveFixtures(address) {
  const server = http.createServer((req, res) => {
    const url = req.url.split("?")[0];
    if (fixtures[url]) {
      res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
      return res.end(fixtures[url]);
    }
    if (plainFiles[url]) {
      res.writeHead(200, { "content-type": "text/plain; charset=utf-8" });
      return res.end(plainFiles[url]);
    }
    const pictures = { "/big.png": big, "/wide.png": png(200, 100), "/thin.png": png(63, 200) };
    if (pictures[url]) {
      res.writeHead(200, { "content-type": "image/png" });
      return res.end(pictures[url]);
    }
    if (url === "/huge.png") {
      res.writeHead(200, { "content-type": "image/png" });
      return res.end(Buffer.alloc(10 * 1024 * 1024 + 1));
    }
    if (url === "/secret") {
      res.writeHead(200, { "content-type": "text/plain" });
      return res.end("the person's private page");
    }
    res.writeHead(404);
    res.end();
  });
  return new Promise((resolve) => server.listen(0, address, () => resolve(server)));
}

const appPage = (name) => `<!doctype html><title>${name}</title><h1>${name}</h1>`;

let worker, dir, env, deskPort, fixtureA, fixtureB, base, baseB, context, panel, tab, extensionID, hostFile, ids, woken;

before(async () => {
  dir = await mkdtemp(path.join(os.tmpdir(), "tessary-extension-"));
  const home = path.join(dir, "home");
  const apps = path.join(dir, "apps");
  await mkdir(home, { recursive: true });
  fixtureA = await serveFixtures("127.0.0.1");
  fixtureB = await serveFixtures("127.0.0.2");
  base = "http://127.0.0.1:" + fixtureA.address().port;
  baseB = "http://127.0.0.2:" + fixtureB.address().port;
  const appFiles = {
    "a-notes": { name: "Notes", icon: "📝", sites: ["*"] },
    reader: { name: "Reader", icon: "📖", sites: ["<all_urls>"] },
    sitely: { name: "Sitely", icon: "🧭", sites: [base + "/site/*"] },
    other: { name: "Other", icon: "🗂" },
  };
  for (const [id, manifest] of Object.entries(appFiles)) {
    await mkdir(path.join(apps, id), { recursive: true });
    await writeFile(path.join(apps, id, "plugin.json"), JSON.stringify(manifest));
    await writeFile(path.join(apps, id, "index.html"), appPage(manifest.name));
  }
  deskPort = await freePort();
  await writeFile(path.join(home, "config.json"), JSON.stringify({
    desk_port: deskPort, port: await freePort(), bind: "127.0.0.1", library_port: 0, relay: "", tls: false,
    apps_dir: apps, auto_apps: false, check_updates: false,
  }));
  // No data folder of its own: a separate copy would register nothing.
  env = { PATH: process.env.PATH, HOME: dir, CORVANE_HOME: home, CORVANE_DATA: "", VELLUMARK_AGENT_FEED: "none:" };

  // A first start writes the extension and registers the host; then the
  // program stops, so that the panel finds the desk down.
  const first = await startHeadless(env);
  first.child.kill("SIGTERM");
  await first.exited;

  const data = path.join(dir, ".local/share/vellumark-tessary");
  const chromeDir = path.join(dir, ".config/google-chrome");
  hostFile = path.join(chromeDir, "NativeMessagingHosts/com.vellumark.hub.json");
  const registered = await readFile(hostFile, "utf8");
  assert.equal(registered, await readFile(path.join(data, "com.vellumark.hub.json"), "utf8"));
  const manifest = JSON.parse(registered);
  ids = manifest.allowed_origins;

  // The host registered for a stand-in: Chrome starts it with the origin, it
  // answers as the program's host and wakes the script itself, which runs
  // the program headless.
  woken = path.join(dir, "woken.pid");
  const script = path.join(dir, "stand-in");
  const exports = Object.entries(env).map(([k, v]) => `export ${k}='${v}'`).join("\n");
  await writeFile(script, `#!/bin/sh\n${exports}\nif [ $# -eq 0 ]; then echo $$ > '${woken}'; exec '${programPath()}' --headless >'${dir}/woken.log' 2>&1; fi\nexec '${standinHost}' "$0" "$@"\n`);
  await chmod(script, 0o755);
  await writeFile(hostFile, JSON.stringify({ ...manifest, path: script }, null, 2) + "\n");

  ({ context, worker, tab, panel } = await openWithPanel({
    chromeDir, extension: path.join(data, "extension"), env, url: base + "/article--one.html",
  }));
  extensionID = new URL(worker.url()).host;
});

after(async () => {
  await context?.close();
  if (woken && existsSync(woken)) {
    const pid = Number(readFileSync(woken, "utf8"));
    try {
      process.kill(pid, "SIGTERM");
    } catch (e) {}
  }
  fixtureA?.close();
  fixtureB?.close();
  await new Promise((r) => setTimeout(r, 300));
  await rm(dir, { recursive: true, force: true });
});

async function shownTab() {
  return panel.locator('#tabs button[aria-selected="true"]').getAttribute("data-app");
}

async function waitShown(id) {
  await panel.waitForFunction((id) => {
    const b = document.querySelector('#tabs button[aria-selected="true"]');
    return b && b.dataset.app === id;
  }, id, { timeout: 15000 });
}

async function strip() {
  return panel.locator("#tabs button").evaluateAll((bs) => bs.map((b) => b.dataset.app));
}

function appFrame(id) {
  return panel.frames().find((f) => f.url().startsWith("http://" + id + ".localhost:"));
}

// The app's frame once it is there and loaded.
async function loadedFrame(id) {
  return loaded(() => appFrame(id), "no frame of " + id);
}

// The frame `find` gives once the panel has it, loaded; a loaded machine
// may take many seconds to start one.
async function loaded(find, missing) {
  for (const end = Date.now() + 30000; Date.now() < end;) {
    const frame = find();
    if (frame) {
      await frame.waitForLoadState("load");
      return frame;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(missing);
}

// Posts a message to the panel from the frame and waits for the answer of
// that type (null when none comes).
async function ask(frame, message, wait = 15000) {
  const type = message.desk === "permission?" || message.desk === "allow-all" ? "permission" : message.desk;
  return frame.evaluate(([message, type, wait]) => new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), wait);
    addEventListener("message", function on(e) {
      if (e.source !== parent || !e.data || e.data.desk !== type) return;
      removeEventListener("message", on);
      clearTimeout(timer);
      resolve({ origin: e.origin, data: e.data });
    });
    parent.postMessage(message, "*");
  }), [message, type, wait]);
}

// Moves the page in front and waits until the app showing has loaded for it.
async function goTo(url) {
  await tab.goto(url);
  await panel.waitForFunction((url) => {
    const f = document.querySelector("#stage iframe:not([hidden])");
    return f && new URL(f.src).searchParams.get("url") === url;
  }, url, { timeout: 15000 });
  const src = await panel.locator("#stage iframe:not([hidden])").getAttribute("src");
  return loaded(() => panel.frames().find((f) => f.url() === src), "no frame for " + url);
}

test("the id Chromium gives the unpacked extension is the one registered, and the panel wakes the program", async () => {
  assert.equal(ids[0], "chrome-extension://" + extensionID + "/");
  await panel.waitForSelector("#tabs button", { timeout: 45000 });
  assert.ok(existsSync(woken), "the stand-in was started");
  assert.deepEqual(await strip(), ["a-notes", "reader"]);
  assert.equal(await shownTab(), "a-notes");
  await panel.frameLocator("#stage iframe:not([hidden])").locator("h1").waitFor();
  await keepScreenshot(panel, "extension-panel-apps");
});

test("a site app shows first on its site; a picked catch-all app stays on pages of no site app", async () => {
  await goTo(base + "/site/one.html");
  assert.deepEqual(await strip(), ["sitely", "a-notes", "reader"]);
  await waitShown("sitely");
  await panel.click('#tabs button[data-app="reader"]');
  await waitShown("reader");
  await goTo(base + "/article--one.html");
  assert.equal(await shownTab(), "reader");
  await goTo(base + "/pictures.html");
  assert.equal(await shownTab(), "reader");
  // Arriving at the site again brings its own app.
  await goTo(base + "/site/two.html");
  await waitShown("sitely");
  await panel.click('#tabs button[data-app="reader"]');
  await waitShown("reader");

  // Every tab hidden: the first still shows.
  await panel.evaluate(() => chrome.storage.sync.set({ panel: { read: true, hidden: ["sitely", "a-notes", "reader", "other"], order: [], theme: "system", size: "normal", pinned: [] } }));
  await panel.waitForFunction(() => document.querySelectorAll("#tabs button").length === 1);
  assert.deepEqual(await strip(), ["sitely"]);
  await panel.evaluate(() => chrome.storage.sync.set({ panel: { read: true, hidden: [], order: [], theme: "system", size: "normal", pinned: [] } }));
  await panel.waitForFunction(() => document.querySelectorAll("#tabs button").length === 3);
});

test("the page, its HTML copy, its pictures and typing into it", async () => {
  await goTo(base + "/article--one.html");
  await panel.click('#tabs button[data-app="reader"]');
  await waitShown("reader");
  const reader = await loadedFrame("reader");
  const page = (await ask(reader, { desk: "page" })).data;
  assert.equal(page.url, base + "/article--one.html");
  assert.equal(page.title, "Tiles");
  assert.equal(page.description, "About tiles");
  assert.deepEqual(page.headings, ["Tiles", "Second"]);
  assert.match(page.text, /^Tiles\n\nFirst part\n\nSecond\n\nMore A link bad again worse/);
  assert.ok(!page.text.includes("menu"), "the main part only");
  assert.deepEqual(page.links, [{ url: "https://example.com/a", text: "A link" }]);

  const kept = await ask(reader, { desk: "capture", format: "html" });
  assert.equal(kept.origin, "chrome-extension://" + extensionID);
  const c = kept.data;
  assert.equal(c.ok, true, c.error);
  const html = c.html;
  assert.match(html, new RegExp("^<!DOCTYPE html>\\n<!-- Saved by Vellumark Tessary from http://127\\.0\\.0\\.1:\\d+/article%2D%2Done\\.html on \\d{4}-\\d\\d-\\d\\dT[\\d:.]+Z -->\\n<html>"));
  for (const gone of ["<script", "window.ran", "onclick", "onmouseover", "javascript:", "JavaScript:", "<noscript", "<template"]) {
    assert.ok(!html.includes(gone), gone + " is left in the copy");
  }
  assert.match(html, /<head><meta charset="utf-8"><base href="http:\/\/127\.0\.0\.1:\d+\/article--one\.html">/);
  assert.ok(html.includes('data-x="1"') && html.includes("A link"));

  await goTo(base + "/pictures.html");
  const reader2 = await loadedFrame("reader");
  const list = (await ask(reader2, { desk: "pictures" })).data.list;
  assert.deepEqual(list.map((p) => [p.src.startsWith("data:") ? "data" : p.src.replace(base, ""), p.w, p.h, p.alt]), [
    ["/big.png", 400, 300, "the big one"],
    ["/wide.png", 200, 100, "wide one"],
    ["data", 64, 64, "inline"],
  ]);
  const one = (await ask(reader2, { desk: "picture", src: base + "/big.png" })).data;
  assert.deepEqual([one.type, one.bytes, one.error], ["image/png", big.length, undefined]);
  assert.equal(Buffer.from(one.b64, "base64").compare(big), 0);
  const huge = (await ask(reader2, { desk: "picture", src: base + "/huge.png" })).data;
  assert.equal(huge.error, "the picture is larger than 10 MiB");
  assert.equal(huge.b64, undefined);
  for (const src of [base + "/secret", base + "/big.png?hidden", "data:text/html,<b>x</b>"]) {
    const refused = (await ask(reader2, { desk: "picture", src })).data;
    assert.equal(refused.src, src);
    assert.equal(refused.error, "only a picture that the page shows can be fetched — pick one from its pictures");
  }

  await goTo(base + "/field.html");
  await tab.focus("#t");
  await tab.evaluate(() => document.getElementById("t").setSelectionRange(3, 3));
  const typed = (await ask(await loadedFrame("reader"), { desk: "insert", text: "there" })).data;
  assert.deepEqual(typed, { desk: "insert", ok: true, how: "field" });
  assert.deepEqual(await tab.evaluate(() => [document.getElementById("t").value, window.inputs]), ["Hi there", 1]);
  await tab.evaluate(() => document.activeElement.blur());
  const none = (await ask(await loadedFrame("reader"), { desk: "insert", text: "x" })).data;
  assert.equal(none.ok, false);
  assert.match(none.error, /^no reply box or editable field is open on the page/);
});

// Collects the panel's messages of one type in an app's frame.
async function listen(frame, type) {
  await frame.evaluate((type) => {
    window.heard = [];
    addEventListener("message", (e) => {
      if (e.source === parent && e.data && e.data.desk === type) window.heard.push(e.data);
    });
  }, type);
  return {
    heard: () => frame.evaluate(() => window.heard),
    waitFor: (n) => frame.waitForFunction((n) => window.heard.length >= n, n),
  };
}

test("the selection, the page as a file and as MHTML, the apps, files and switching apps", async () => {
  await goTo(base + "/article--one.html");
  const reader = await loadedFrame("reader");
  await tab.evaluate(() => {
    const r = document.createRange();
    r.selectNodeContents(document.querySelector("h1"));
    getSelection().removeAllRanges();
    getSelection().addRange(r);
  });
  assert.deepEqual((await ask(reader, { desk: "selection" })).data, { desk: "selection", text: "Tiles", via: "page-selection", found: [] });
  assert.deepEqual((await ask(reader, { desk: "capture", format: "file" })).data, { desk: "capture", format: "file", ok: true, html: true });
  const mhtml = (await ask(reader, { desk: "capture", format: "mhtml" })).data;
  assert.equal(mhtml.ok, true, mhtml.error);
  assert.equal(mhtml.url, base + "/article--one.html");
  assert.match(Buffer.from(mhtml.b64, "base64").toString(), /Content-Type: multipart\/related/);
  const apps = (await ask(reader, { desk: "apps" })).data.list;
  assert.deepEqual(apps.map((a) => a.id).sort(), ["a-notes", "other", "reader", "sitely"]);
  assert.deepEqual(apps.find((a) => a.id === "other"), { id: "other", name: "Other", icon: "🗂" });

  // Chromium lets an extension loaded from the command line open files, so
  // the file opens in a tab of its own.
  const hello = path.join(dir, "hello #1.txt");
  await writeFile(hello, "hello");
  const fileTab = context.waitForEvent("page");
  assert.deepEqual((await ask(reader, { desk: "open-file", path: hello })).data, { desk: "open-file", ok: true });
  const opened = await fileTab;
  await opened.waitForLoadState();
  assert.equal(opened.url(), "file://" + dir.replace(/ /g, "%20") + "/hello%20%231.txt");
  assert.equal(await opened.locator("body").innerText(), "hello");
  await opened.close();
  await tab.bringToFront();
  const relative = (await ask(reader, { desk: "open-file", path: "notes/x.txt" })).data;
  assert.match(relative.error, /full path/);

  // Another app asked for this page: it shows with from=page and is listed
  // beside this page only.
  const looks = await listen(reader, "look");
  await reader.evaluate(() => parent.postMessage({ desk: "switch", app: "other", page: true }, "*"));
  await waitShown("other");
  assert.deepEqual(await strip(), ["a-notes", "reader", "other"]);
  const src = await panel.locator("#stage iframe:not([hidden])").getAttribute("src");
  assert.match(src, /^http:\/\/other\.localhost:\d+\/app\/other\/\?ext=1&url=.*&from=page$/);
  const other = await loadedFrame("other");
  await other.evaluate(() => parent.postMessage({ desk: "follow", menu: true }, "*"));
  await panel.waitForSelector("#menu:not([hidden])");
  const tabs = await listen(other, "tab");
  await goTo(base + "/notes.txt");
  await tabs.waitFor(1);
  assert.deepEqual((await tabs.heard())[0], { desk: "tab", url: base + "/notes.txt", title: base.slice(7) + "/notes.txt", moved: true, shown: false });
  assert.deepEqual(await strip(), ["a-notes", "reader"]);

  const file = (await ask(await loadedFrame("a-notes"), { desk: "capture", format: "file" })).data;
  assert.equal(file.ok, true, file.error);
  assert.deepEqual([file.type, file.name, Buffer.from(file.b64, "base64").toString()], ["text/plain", "notes.txt", plainFiles["/notes.txt"]]);

  // Stored settings reach every frame as "look".
  await panel.evaluate(() => chrome.storage.sync.set({ panel: { read: true, hidden: [], order: [], theme: "dark", size: "large", pinned: [] } }));
  await looks.waitFor(1);
  assert.deepEqual((await looks.heard()).at(-1), { desk: "look", theme: "dark", size: "large", read: true });
  assert.equal(await panel.evaluate(() => document.documentElement.className), "dark large");
  await panel.evaluate(() => chrome.storage.sync.set({ panel: { read: true, hidden: [], order: [], theme: "system", size: "normal", pinned: [] } }));
  await goTo(base + "/article--one.html");
});

test("a page the extension may not read shows the access bar", async () => {
  await goTo(baseB + "/article--one.html");
  const answer = (await ask(await loadedFrame("reader"), { desk: "page" })).data;
  assert.match(answer.error, /^Chrome does not let the panel read this page/);
  await panel.waitForSelector("#accessBar:not([hidden])");
  await keepScreenshot(panel, "extension-access-bar");
  await goTo(base + "/article--one.html");
});

test("a frame that moved to another port of 127.0.0.1 is answered there; other senders are not", async () => {
  const speaker = await loadedFrame("reader");
  const move = (url) => speaker.evaluate((url) => setTimeout(() => (location.href = url)), url);
  await move(base + "/speaker.html");
  await speaker.waitForURL(base + "/speaker.html");
  const got = await ask(speaker, { desk: "permission?" });
  assert.deepEqual(got, { origin: "chrome-extension://" + extensionID, data: { desk: "permission", all: false } });
  await move(baseB + "/speaker.html");
  await speaker.waitForURL(baseB + "/speaker.html");
  assert.equal(await ask(speaker, { desk: "permission?" }, 1500), null);
});

test("the panel's settings: the program, hiding, moving and adding tabs", async () => {
  await goTo(base + "/pictures.html");
  await panel.click("#gear");
  await panel.waitForSelector("#settings:not([hidden])");
  assert.match(await panel.locator("#programState").innerText(), /^connected — version \d+\.\d+\.\d+$/);
  assert.equal(await panel.getAttribute("#openDesk", "href"), "http://127.0.0.1:" + deskPort + "/desk/");
  const rows = panel.locator("#tabList li");
  assert.deepEqual(await rows.locator("span").allInnerTexts(), ["📝 Notes", "📖 Reader"]);
  await panel.selectOption("#addApp", "other");
  await panel.click("#addTab");
  await panel.waitForFunction(() => document.querySelectorAll("#tabs button").length === 3);
  assert.deepEqual(await strip(), ["a-notes", "reader", "other"]);
  await rows.nth(0).locator('input[type="checkbox"]').uncheck();
  await panel.waitForFunction(() => document.querySelectorAll("#tabs button").length === 2);
  assert.deepEqual(await strip(), ["reader", "other"]);
  assert.ok(await panel.locator("#tabList li").nth(2).locator("button", { hasText: "▶" }).isDisabled());
  await panel.locator("#tabList li").nth(1).locator("button", { hasText: "▶" }).click();
  await panel.waitForFunction(() => [...document.querySelectorAll("#tabs button")].map((b) => b.dataset.app).join() === "other,reader");
  await keepScreenshot(panel, "extension-settings");
  await panel.evaluate(() => chrome.storage.sync.set({ panel: { read: true, hidden: [], order: [], theme: "system", size: "normal", pinned: [] } }));
  await panel.waitForFunction(() => document.querySelectorAll("#tabs button").length === 2);
  await panel.click("#gear");
});

test("an app hands its frame over to another app", async () => {
  await goTo(base + "/field.html");
  await panel.click('#tabs button[data-app="reader"]');
  await waitShown("reader");
  const reader = await loadedFrame("reader");
  await panel.evaluate(() => (document.querySelector("#stage iframe:not([hidden])").dataset.handed = "1"));
  await reader.evaluate(() => parent.postMessage({ desk: "follow", app: "sitely" }, "*"));
  await waitShown("sitely");
  assert.deepEqual(await strip(), ["a-notes", "sitely"]);
  assert.equal(await panel.locator("#stage iframe:not([hidden])").getAttribute("data-handed"), "1");
});

test("the options page saves the port and the panel starts over; with no program the note says so", async () => {
  await panel.evaluate(() => document.querySelectorAll("#stage iframe").forEach((f) => (f.dataset.before = "1")));
  // In a window of its own too: the page stays in front.
  const opened = context.waitForEvent("page");
  await worker.evaluate(() => chrome.windows.create({ url: chrome.runtime.getURL("options.html"), type: "popup" }));
  const options = await opened;
  await options.waitForLoadState();
  await options.waitForFunction(() => document.getElementById("port").value !== "");
  assert.equal(await options.inputValue("#port"), "8898");
  const unused = await freePort();
  await options.fill("#port", String(unused));
  await options.click("#save");
  await options.waitForFunction((p) => document.getElementById("saved").textContent === "saved — port " + p, unused);
  // Started over: the frames are made again; the host answers with the
  // program's own port, where the desk still answers.
  await panel.waitForFunction(() => document.querySelectorAll("#stage iframe").length > 0 &&
    !document.querySelector("#stage iframe[data-before]"), null, { timeout: 45000 });
  await panel.waitForSelector("#tabs button");

  // The program gone and no host registered: the notRunning note.
  process.kill(Number(readFileSync(woken, "utf8")), "SIGTERM");
  await rm(hostFile);
  for (let i = 0; i < 100; i++) {
    try {
      await fetch("http://127.0.0.1:" + deskPort + "/api/plugins");
      await new Promise((r) => setTimeout(r, 100));
    } catch (e) {
      break;
    }
  }
  const another = await freePort();
  await options.fill("#port", String(another));
  await options.click("#save");
  await panel.waitForSelector("#note:not([hidden])");
  await panel.waitForFunction((p) => document.getElementById("note").textContent.includes("(port " + p + ")"), another, { timeout: 45000 });
  assert.match(await panel.locator("#note").innerText(), /^Vellumark Tessary is not running on this computer \(port \d+\)\. Start it, or check its port\. Open the options$/);
  await keepScreenshot(panel, "extension-not-running");
  await options.close();
});
