// An app's camera and microphone in the desk, against the real program in
// Debian's chromium (with its stand-in devices): the frame's permissions
// policy follows the app's permissions when the desk reads its list again,
// also when the app only reloads itself, while frames whose permissions
// stayed are kept as they are; and the window is told which app frames may
// ask for which device.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { writeFile } from "node:fs/promises";
import path from "node:path";

import { keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { startProgram } from "./support/program.mjs";

const BASE = "clipboard-write; web-share; fullscreen; screen-wake-lock";
const PAGE = (name) => `<!doctype html><html><head><meta charset="utf-8"><title>${name}</title></head>
<body><h1>${name}</h1></body></html>`;

// Stands where the window's framing page would, on the desk's origin: the
// desk in a frame with the window's query, every call refused, each report
// of the app frames kept.
const HARNESS = (deskURL) => `<!doctype html><html><body style="margin:0">
<iframe id="desk" style="width:1200px;height:740px;border:0" src="${deskURL}?shell=1#app/recorder"></iframe>
<script>
window.reports = [];
addEventListener("message", (e) => {
  const d = e.data;
  if (!d || d.ns !== "desk-shell") return;
  if (d.type === "frames") window.reports.push(d.frames);
  if (d.type === "call") e.source.postMessage({ ns: "desk-shell", type: "ret", rid: d.rid, ok: false, error: "no " + d.fn }, "*");
});
</script></body></html>`;

let program;
let browser;

before(async () => {
  program = await startProgram({
    apps: {
      recorder: {
        "plugin.json": JSON.stringify({ name: "Recorder", permissions: ["camera", "microphone"] }),
        "index.html": PAGE("Recorder"),
      },
      notes: { "plugin.json": JSON.stringify({ name: "Notes" }), "index.html": PAGE("Notes") },
    },
  });
  browser = await launchBrowser({ args: ["--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream"] });
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

// What the app's frame hears when it asks for `what`: "ok" or the error's name.
const ask = (frame, what) =>
  frame.evaluate((w) => navigator.mediaDevices.getUserMedia(w).then((s) => {
    s.getTracks().forEach((t) => t.stop());
    return "ok";
  }, (e) => e.name), what);

async function appFrame(page, id, not = null) {
  const origin = "http://" + id + ".localhost:" + program.deskPort;
  const end = Date.now() + 20000;
  for (;;) {
    const f = page.frames().find((x) => x !== not && !x.isDetached() && x.url().startsWith(origin));
    if (f) {
      // On the frame's load event: a frame not shown is hidden, and the
      // browser runs no animation frames in it, so polling on them stalls.
      await f.waitForLoadState("load");
      assert.ok(await f.evaluate(() => document.querySelector("h1") !== null), "the app's page is in its frame");
      return f;
    }
    if (Date.now() > end) throw new Error("no frame of " + id);
    await new Promise((r) => setTimeout(r, 50));
  }
}

test("the frame's allow follows the app's permissions; frames whose permissions stayed are kept; the window hears of each", async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => {
    if (String(e.stack).includes(program.deskURL)) errors.push(e.stack);
  });
  const harness = program.deskURL + "harness-devices.html";
  await page.route(harness, (route) => route.fulfill({ contentType: "text/html", body: HARNESS(program.deskURL) }));
  await page.goto(harness);
  const desk = page.frameLocator("#desk");
  const deskFrame = () => page.frames().find((f) => f.url().startsWith(program.deskURL + "?shell=1"));
  const allowOf = (id) => desk.locator(`iframe.app-frame[data-app="${id}"]`).getAttribute("allow");
  const lastReport = () => page.evaluate(() => window.reports[window.reports.length - 1]);

  let recorder = await appFrame(page, "recorder");
  assert.equal(await allowOf("recorder"), BASE + "; camera; microphone");
  assert.equal(await ask(recorder, { video: true }), "ok");
  assert.equal(await ask(recorder, { audio: true }), "ok");

  await deskFrame().evaluate(() => { location.hash = "#app/notes"; });
  const notes = await appFrame(page, "notes");
  assert.equal(await ask(notes, { video: true }), "NotAllowedError");
  assert.deepEqual(await lastReport(), [
    { app: "recorder", devices: ["camera", "microphone"] },
    { app: "notes", devices: [] },
  ]);
  // Marks on the frames and inside them: a frame made again loses them.
  await deskFrame().evaluate(() => {
    for (const f of document.querySelectorAll("iframe.app-frame")) f.kept = true;
  });
  await notes.evaluate(() => { window.kept = true; });
  await recorder.evaluate(() => { window.kept = true; });

  // A list read again with nothing changed makes no frame again.
  const listed = () => page.waitForResponse((r) => r.url().endsWith("/api/plugins"));
  let read = listed();
  await deskFrame().evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
  await read;
  assert.equal(await recorder.evaluate(() => window.kept), true);
  assert.equal(await deskFrame().evaluate(() => document.querySelector('iframe[data-app="recorder"]').kept), true);

  // The camera is taken away: the recorder's frame is made again without it,
  // the notes' frame stays as it was.
  const reports = await page.evaluate(() => window.reports.length);
  await writeFile(path.join(program.appsDir, "recorder", "plugin.json"),
    JSON.stringify({ name: "Recorder", permissions: ["microphone"] }));
  read = listed();
  await deskFrame().evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
  await read;
  await deskFrame().waitForFunction(() => !document.querySelector('iframe[data-app="recorder"]').kept);
  assert.equal(await allowOf("recorder"), BASE + "; microphone");
  assert.equal(await deskFrame().evaluate(() => document.querySelector('iframe[data-app="notes"]').kept), true);
  assert.equal(await notes.evaluate(() => window.kept), true);
  await page.waitForFunction((n) => window.reports.length > n, reports);
  assert.deepEqual(await lastReport(), [
    { app: "recorder", devices: ["microphone"] },
    { app: "notes", devices: [] },
  ]);

  recorder = await appFrame(page, "recorder", recorder);
  assert.equal(await recorder.evaluate(() => window.kept), undefined);
  assert.equal(await ask(recorder, { video: true }), "NotAllowedError");
  assert.equal(await ask(recorder, { audio: true }), "ok");
  // The microphone goes too, and the app reloads itself with no other cue:
  // the desk reads the list again and makes its frame again.
  await writeFile(path.join(program.appsDir, "recorder", "plugin.json"), JSON.stringify({ name: "Recorder" }));
  await recorder.evaluate(() => { window.kept = true; location.reload(); });
  await deskFrame().waitForFunction(() => document.querySelector('iframe[data-app="recorder"]').allow.indexOf("microphone") < 0);
  assert.equal(await allowOf("recorder"), BASE);
  const reloaded = recorder;
  recorder = await appFrame(page, "recorder", reloaded);
  assert.ok(reloaded.isDetached(), "the frame that reloaded is gone");
  assert.equal(await ask(recorder, { audio: true }), "NotAllowedError");
  assert.equal(await notes.evaluate(() => window.kept), true);

  await deskFrame().evaluate(() => { location.hash = "#app/recorder"; });
  await keepScreenshot(page, "app-devices");
  // Closing a tab tells the window too.
  await desk.locator('.tab[data-app="notes"] .tab-close').click();
  await page.waitForFunction(() => window.reports[window.reports.length - 1].length === 1);
  assert.deepEqual(await lastReport(), [{ app: "recorder", devices: [] }]);
  assert.deepEqual(errors, []);
  await page.close();
});
