// The desk's Documents view in Debian's chromium against the real program:
// the tree with its counts, the search and the chips, folders kept closed,
// documents shown in the sandboxed viewer (pictures and links only within
// the listed documents), PDFs from a blob, the buttons, errors and the
// languages. Requests that leave the desk's port are blocked and counted.
// Screenshots are kept under build/browser-artifacts/.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";

import { keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { countActs, inFlight, pressAcrossRedraw } from "./support/hurried.mjs";
import { startProgram } from "./support/program.mjs";

const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==",
  "base64",
);
const PDF = `%PDF-1.4
1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj
2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj
3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] >> endobj
trailer << /Root 1 0 R >>
%%EOF
`;
const PLAN = `# Plan

![pic](img/a.png) ![missing](img/none.png)

See [the other note](other.md) and [the web](https://example.com/).
`;

let program;
let browser;
let dir;
const outside = [];

function docx(file) {
  const script = `
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("[Content_Types].xml", "<Types/>")
    z.writestr("word/document.xml", '<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:pPr><w:pStyle w:val="Title"/></w:pPr><w:r><w:t>Budget</w:t></w:r></w:p><w:p><w:r><w:t>Costs went up.</w:t></w:r></w:p></w:body></w:document>')
`;
  execFileSync("python3", ["-c", script, file]);
}

before(async () => {
  dir = await mkdtemp(path.join(os.tmpdir(), "tessary-documents-"));
  await mkdir(path.join(dir, "bin"));
  const manager = path.join(dir, "bin", "xdg-open");
  await writeFile(manager, `#!/bin/sh\nprintf '%s\\n' "$@" > '${path.join(dir, "shown")}'\n`);
  await chmod(manager, 0o755);
  program = await startProgram({
    apps: {
      reports: { "plugin.json": JSON.stringify({ name: "Reports", icon: "📊" }), "report.csv": "a,b\n1,2\n", "index.html": "<p>app</p>" },
      notes: { "plugin.json": JSON.stringify({ name: "Notes", icon: "📝" }) },
    },
    env: { PATH: path.join(dir, "bin") + ":" + process.env.PATH },
  });
  const notes = path.join(program.appsDir, "notes", "data");
  await mkdir(path.join(notes, "img"), { recursive: true });
  await writeFile(path.join(notes, "plan.md"), PLAN);
  await writeFile(path.join(notes, "other.md"), "# Other note\n");
  await writeFile(path.join(notes, "img", "a.png"), PNG);
  await writeFile(path.join(notes, "scan.pdf"), PDF);
  await writeFile(path.join(notes, "broken.xlsx"), "not a workbook");
  docx(path.join(notes, "budget.docx"));
  browser = await launchBrowser();
  await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: "http://127.0.0.1:" + program.deskPort });
  await browser.context.route("**/*", (route) => {
    const url = new URL(route.request().url());
    if (url.hostname === "127.0.0.1" && url.port === String(program.deskPort)) return route.continue();
    outside.push(url.href);
    return route.abort();
  });
});

after(async () => {
  await browser?.close();
  await program?.stop();
  if (dir) await rm(dir, { recursive: true, force: true });
});

// A desk page with its page errors, where `call(op, body)` posts a desk
// operation as the page does.
async function deskWithCalls() {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e.stack)));
  await page.goto(program.deskURL + "?lang=en");
  const call = (op, body) => page.evaluate(async ([op, body]) =>
    (await fetch("/api/apps/" + op, { method: "POST", body: JSON.stringify(body) })).json(), [op, body]);
  return { page, errors, call };
}

async function openView(query = "") {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e.stack)));
  await page.goto(program.deskURL + query + "#documents");
  await page.locator("#docs-tree .docs-node").first().waitFor();
  return { page, errors };
}

const row = (page, name) => page.locator(".docs-row", { has: page.locator(".docs-row-name", { hasText: new RegExp("^" + name + "$") }) });
const viewer = (page) => page.frameLocator("#docs-shown iframe.docs-frame");
const closedAre = (page, want) =>
  page.waitForFunction((want) => localStorage.getItem("desk:docs:closed") === want, want);
const toast = (page, text) => page.locator(".toast", { hasText: text }).waitFor();

// A stand-in for the documents operation over `docs`, which its deletes
// change; a read gives a note headed with the path. Every answer is made as
// its request comes, and the next of an op can be held: hold(op) gives
// {came, release}.
async function stubDocuments(page, docs) {
  const holding = new Map();
  await page.route("**/api/apps/documents", async (route) => {
    const body = JSON.parse(route.request().postData() || "{}");
    let answer = { ok: true };
    if (body.op === "list") {
      answer = { ok: true, docs: [...docs] };
    } else if (body.op === "read") {
      answer = { ok: true, kind: "md", text: "# " + body.path + "\n" };
    } else if (body.op === "delete") {
      docs.splice(docs.findIndex((d) => d.path === body.path), 1);
    }
    const held = holding.get(body.op);
    holding.delete(body.op);
    if (held) {
      held.arrived();
      await held.released;
    }
    await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(answer) });
  });
  return {
    hold(op) {
      const held = {};
      held.released = new Promise((r) => (held.release = r));
      held.came = new Promise((r) => (held.arrived = r));
      holding.set(op, held);
      return held;
    },
  };
}

const threadDoc = (path) => ({ src: "discuss", app: "notes", name: "Notes", thread: "t1", title: "Plans", path, size: 10, when: Date.now(), kind: "md" });
const rowNames = async (page) => (await page.locator(".docs-row-name").allTextContents()).sort();

describe("the Documents view", { timeout: 180000 }, () => {
  test("lists the documents as a tree, narrows them and keeps closed folders", async () => {
    const { page, errors } = await openView();
    const sections = page.locator("#docs-tree > .docs-node");
    assert.equal(await sections.count(), 1);
    assert.equal(await sections.locator("> summary .docs-node-name").textContent(), "Apps in no space");
    assert.equal(await sections.locator("> summary .docs-count").textContent(), "7");
    const apps = sections.locator("> .docs-node");
    assert.deepEqual(await apps.locator("> summary .docs-node-name").allTextContents(), ["📝 Notes", "📊 Reports"]);
    assert.deepEqual(await apps.locator("> summary .docs-count").allTextContents(), ["6", "1"]);
    assert.equal(await row(page, "report.csv").getAttribute("title"), "report.csv");
    assert.match(await row(page, "report.csv").locator(".docs-row-line").textContent(), /^Saved by the app · .+ · 8 B$/);
    assert.equal(await row(page, "index.html").count(), 0);
    await keepScreenshot(page, "documents-list");

    await page.locator("#docs-find").fill("PLAN");
    assert.equal(await page.locator(".docs-row").count(), 1);
    await page.locator("#docs-find").fill("");
    await page.locator(".docs-chips button", { hasText: "Runs" }).click();
    assert.equal(await page.locator(".docs-empty").textContent(), "Nothing matches.");
    await page.locator(".docs-chips button", { hasText: "App files" }).click();
    assert.equal(await page.locator(".docs-row").count(), 7);

    // A closed folder stays closed, in this browser; a search opens it.
    await page.locator('.docs-node[data-node="other/notes"] > summary').click();
    await closedAre(page, '["other/notes"]');
    await page.reload();
    await page.locator("#docs-tree .docs-node").first().waitFor();
    assert.equal(await page.locator('.docs-node[data-node="other/notes"]').evaluate((d) => d.open), false);
    await page.locator("#docs-find").fill("other");
    assert.equal(await page.locator('.docs-node[data-node="other/notes"]').evaluate((d) => d.open), true);
    await page.locator("#docs-find").fill("");
    assert.equal(await page.evaluate(() => localStorage.getItem("desk:docs:closed")), '["other/notes"]');
    await page.locator('.docs-node[data-node="other/notes"] > summary').click();
    await closedAre(page, "[]");
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("shows a note with its picture, follows its links and recolours with the desk", async () => {
    const { page, errors } = await openView();
    await row(page, "plan.md").click();
    const frame = page.locator("#docs-shown iframe.docs-frame");
    assert.equal(await frame.getAttribute("sandbox"), "allow-scripts allow-modals");
    const v = viewer(page);
    await v.locator("h1#plan").waitFor();
    await v.locator('img[alt="pic"][src^="data:image/png;base64,"]').waitFor();
    assert.equal(await v.locator('img[alt="missing"]').getAttribute("src"), null);
    assert.equal(await page.locator("#docs-head h2").textContent(), "plan.md");
    assert.equal(await page.locator("#docs-head .docs-meta").textContent(), "Notes · Saved by the app · data/plan.md");
    assert.deepEqual(await page.locator("#docs-head .docs-action").allTextContents(),
      ["Open the app", "Copy text", "Download", "Show in folder"]);
    await keepScreenshot(page, "documents-note-light");

    await page.locator(".theme-button").click();
    await v.locator("html[data-theme=dark]").waitFor();
    await keepScreenshot(page, "documents-note-dark");
    await page.locator(".theme-button").click();
    await v.locator("html[data-theme=light]").waitFor();

    const popup = browser.context.waitForEvent("page");
    await v.locator("a", { hasText: "the web" }).click();
    const opened = await popup;
    // The window is opened without an opener; its request is the blocked one below.
    await opened.waitForLoadState();
    assert.equal(await opened.evaluate(() => window.opener), null);
    await opened.close();

    await v.locator("a", { hasText: "the other note" }).click();
    await viewer(page).locator("h1", { hasText: "Other note" }).waitFor();
    assert.equal(await page.locator("#docs-head h2").textContent(), "other.md");
    assert.equal(await row(page, "other.md").getAttribute("aria-current"), "true");
    // The browser may ask again for a navigation that was refused; what counts is where it went.
    assert.deepEqual([...new Set(outside)], ["https://example.com/"]);
    outside.length = 0;
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a double click on a link in a note acts once", async () => {
    const { page, errors } = await openView();
    // Web links are counted here, not opened; a marker message heard from
    // the viewer says that the clicks' messages, sent before it, were too.
    await page.evaluate(() => {
      window.__opened = [];
      window.open = (href) => void window.__opened.push(href);
      window.addEventListener("message", (e) => {
        if (e.data && e.data.type === "marker") window.__marked = (window.__marked || 0) + 1;
      });
    });
    const reads = countActs(page, "/api/apps/documents", (b) => b.op === "read" && b.path === "data/other.md");
    const heardAll = async (n) => {
      const frame = page.frames().find((f) => f.url().endsWith("/viewer/index.html"));
      await frame.evaluate(() => parent.postMessage({ type: "marker" }, "*"));
      await page.waitForFunction((n) => window.__marked === n, n);
    };
    await row(page, "plan.md").click();
    const v = viewer(page);
    await v.locator("h1#plan").waitFor();

    await v.locator("a", { hasText: "the web" }).dblclick();
    await heardAll(1);
    assert.deepEqual(await page.evaluate(() => window.__opened), ["https://example.com/"]);

    await v.locator("a", { hasText: "the other note" }).dblclick();
    await viewer(page).locator("h1", { hasText: "Other note" }).waitFor();
    await heardAll(2);
    assert.equal(reads(), 1);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("copies, downloads and shows the folder", async () => {
    const { page } = await openView();
    await row(page, "report.csv").click();
    await viewer(page).locator("table th").first().waitFor();
    await page.locator(".docs-action", { hasText: "Copy text" }).click();
    await toast(page, "Copied.");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "a,b\n1,2\n");
    const download = page.waitForEvent("download");
    await page.locator(".docs-action", { hasText: "Download" }).click();
    const file = await download;
    assert.equal(file.suggestedFilename(), "report.csv");
    assert.equal(await readFile(await file.path(), "utf8"), "a,b\n1,2\n");

    await page.locator(".docs-action", { hasText: "Show in folder" }).click();
    await toast(page, "Its folder is open on this computer.");
    // The opener runs on its own: the toast can come before it writes.
    const shown = path.join(dir, "shown");
    let opened = "";
    for (let i = 0; i < 300 && !opened.endsWith("\n"); i++) {
      opened = await readFile(shown, "utf8").catch(() => "");
      if (!opened.endsWith("\n")) await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(opened, path.join(program.appsDir, "reports") + "\n");

    await row(page, "scan.pdf").click();
    const pdf = page.locator("#docs-shown iframe.docs-pdf");
    await pdf.waitFor();
    assert.match(await pdf.getAttribute("src"), /^blob:http:\/\/127\.0\.0\.1:\d+\//);
    assert.equal(await pdf.getAttribute("sandbox"), null);
    const pdfDownload = page.waitForEvent("download");
    await page.locator(".docs-action", { hasText: "Download" }).click();
    assert.equal(await readFile(await (await pdfDownload).path(), "utf8"), PDF);
    assert.equal(await page.locator(".docs-action", { hasText: "Copy text" }).count(), 0);
    await page.close();
  });

  test("shows Office text without Download, and a read that fails", async () => {
    const { page } = await openView();
    await row(page, "budget.docx").click();
    await viewer(page).locator(".office h1", { hasText: "Budget" }).waitFor();
    assert.equal(await page.locator("#docs-shown iframe.docs-frame").getAttribute("sandbox"), "allow-scripts");
    assert.deepEqual(await page.locator("#docs-head .docs-action").allTextContents(), ["Open the app", "Show in folder"]);
    await keepScreenshot(page, "documents-office");
    await row(page, "broken.xlsx").click();
    const err = page.locator("#docs-shown .docs-error");
    await err.waitFor();
    assert.match(await err.textContent(), /^Can't show it: can't read it: /);
    await page.locator(".docs-action", { hasText: "Open the app" }).click();
    await page.waitForURL(/#app\/notes$/);
    await page.close();
  });

  test("a press on an action while the picked document is read still acts", async () => {
    const { page } = await openView();
    // The read is held until the press is under way; its answer draws the
    // head again, Copy and Download on.
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route("**/api/apps/documents", async (route) => {
      if (JSON.parse(route.request().postData() || "{}").op === "read") await held;
      await route.continue();
    });
    await row(page, "report.csv").click();
    const show = page.locator(".docs-action", { hasText: "Show in folder" });
    await show.waitFor();
    await pressAcrossRedraw(page, show, async () => {
      release();
      await page.locator(".docs-action:not([disabled])", { hasText: "Copy" }).waitFor();
    }, () => toast(page, "Its folder is open on this computer."));
    await page.close();
  });

  test("a press on a row while the list is drawn again from Refresh still opens it", async () => {
    const { page, errors } = await openView();
    let release;
    const held = new Promise((r) => { release = r; });
    let holding = true;
    await page.route("**/api/apps/documents", async (route) => {
      if (holding && JSON.parse(route.request().postData() || "{}").op === "list") {
        holding = false;
        await held;
      }
      await route.continue();
    });
    const listed = page.waitForResponse((r) => r.url().endsWith("/api/apps/documents") && JSON.parse(r.request().postData() || "{}").op === "list");
    await page.locator("#docs-refresh").click();
    await pressAcrossRedraw(page, row(page, "report.csv"), async () => {
      release();
      await listed;
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    }, () => page.locator("#docs-head h2", { hasText: "report.csv" }).waitFor());
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("speaks the desk's language", async () => {
    const { page } = await openView("?lang=es");
    assert.equal(await page.locator('#view-documents h1').textContent(), "Documentos");
    assert.equal(await page.locator("#docs-refresh").textContent(), "Buscar de nuevo");
    assert.equal(await page.locator("#docs-find").getAttribute("placeholder"), "Buscar un documento");
    assert.equal(await page.locator("#docs-tree > .docs-node > summary .docs-node-name").textContent(), "Apps sin espacio");
    assert.match(await row(page, "report.csv").locator(".docs-row-line").textContent(), /^Guardado por la app · /);
    await row(page, "report.csv").click();
    await page.locator(".docs-action", { hasText: "Mostrar en la carpeta" }).click();
    await toast(page, "Su carpeta está abierta en este equipo.");
    await keepScreenshot(page, "documents-es");
    assert.ok(existsSync(path.join(dir, "shown")));
    await page.close();
  });
  test("deletes a discussion's document after asking, and shows a failed list", async () => {
    const page = await browser.context.newPage();
    const bodies = [];
    const idea = { src: "discuss", app: "notes", name: "Notes", icon: "📝", thread: "t1", title: "Plans",
      path: "ideas.md", size: 2048, when: Date.now() - 60000, kind: "md" };
    let fail = false;
    await page.route("**/api/apps/documents", async (route) => {
      const body = JSON.parse(route.request().postData());
      bodies.push(body);
      let answer = { ok: true };
      if (fail) answer = { ok: false, error: "the list broke" };
      else if (body.op === "list") answer = { ok: true, docs: [idea] };
      else if (body.op === "read") answer = { ok: true, kind: "md", text: "# Ideas\n" };
      await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(answer) });
    });
    await page.goto(program.deskURL + "?lang=en#documents");
    await row(page, "ideas.md").waitFor();
    assert.equal(await row(page, "ideas.md").locator(".docs-row-line").textContent(), "Discussion: Plans · 1 minute ago · 2 KB");
    await row(page, "ideas.md").click();
    await viewer(page).locator("h1#ideas").waitFor();
    assert.deepEqual(await page.locator("#docs-head .docs-action").allTextContents(),
      ["Open the app", "Copy text", "Download", "Show in folder", "Delete"]);
    await page.locator(".docs-action", { hasText: "Delete" }).click();
    assert.equal(await page.locator("#ask-text").textContent(), "Delete ideas.md? It can't be brought back.");
    await page.locator("#ask button[value=yes]").click();
    await page.locator(".docs-empty").waitFor();
    assert.equal(await row(page, "ideas.md").count(), 0);
    assert.deepEqual(bodies.at(-1), { op: "delete", src: "discuss", app: "notes", thread: "t1", path: "ideas.md" });
    assert.equal(await page.locator("#docs-shown").textContent(), "Pick a document on the left.");

    fail = true;
    await page.locator("#docs-refresh").click();
    await toast(page, "the list broke");
    assert.match(await page.locator(".docs-empty").textContent(), /^No documents yet\./);
    await page.close();
  });

  test("a list that a delete or a newer list overtook is not drawn over what they drew", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    const docs = [threadDoc("ideas.md"), threadDoc("keep.md")];
    const stub = await stubDocuments(page, docs);
    const quiet = inFlight(page, (p) => p !== "/api/apps/documents");
    await page.goto(program.deskURL + "?lang=en#documents");
    await row(page, "ideas.md").waitFor();
    await quiet();

    // Look again is asked before the delete is answered: its answer still
    // holds the deleted document, and lands after the delete's.
    await row(page, "ideas.md").click();
    await viewer(page).locator("h1").waitFor();
    const held = stub.hold("list");
    await page.locator("#docs-refresh").click();
    await held.came;
    await page.locator(".docs-action", { hasText: "Delete" }).click();
    await page.locator("#ask button[value=yes]").click();
    await row(page, "ideas.md").waitFor({ state: "detached" });
    docs.push(threadDoc("later.md"));
    held.release();
    await page.locator(".docs-row-name", { hasText: /^(ideas|later)\.md$/ }).first().waitFor();
    await quiet();
    assert.deepEqual(await rowNames(page), ["keep.md", "later.md"]);

    // Look again held while the view, opened anew, reads a newer list.
    const older = stub.hold("list");
    await page.locator("#docs-refresh").click();
    await older.came;
    docs.push(threadDoc("newer.md"));
    await page.evaluate(() => { location.hash = "#all"; });
    await page.locator("#view-documents").waitFor({ state: "hidden" });
    await page.evaluate(() => { location.hash = "#documents"; });
    await row(page, "newer.md").waitFor();
    older.release();
    await quiet();
    assert.deepEqual(await rowNames(page), ["keep.md", "later.md", "newer.md"]);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a document picked while another is read replaces it, the late answer dropped", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    const stub = await stubDocuments(page, [threadDoc("first.md"), threadDoc("second.md")]);
    await page.goto(program.deskURL + "?lang=en#documents");
    const held = stub.hold("read");
    await row(page, "first.md").click();
    await held.came;
    await row(page, "second.md").click();
    await viewer(page).locator("h1", { hasText: "second.md" }).waitFor();
    const late = page.waitForEvent("requestfinished", (r) => JSON.parse(r.postData() || "{}").path === "first.md");
    held.release();
    await late;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await page.locator("#docs-head h2").textContent(), "second.md");
    assert.equal(await page.locator("#docs-shown iframe").count(), 1);
    assert.equal(await viewer(page).locator("h1").textContent(), "second.md");
    assert.equal(await row(page, "second.md").getAttribute("aria-current"), "true");
    assert.equal(await row(page, "first.md").getAttribute("aria-current"), null);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a document deleted while it is read is not drawn once its read answers", async () => {
    const page = await browser.context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    const stub = await stubDocuments(page, [threadDoc("ideas.md"), threadDoc("keep.md")]);
    await page.goto(program.deskURL + "?lang=en#documents");
    await row(page, "ideas.md").waitFor();
    const held = stub.hold("read");
    await row(page, "ideas.md").click();
    await held.came;
    await page.locator(".docs-action", { hasText: "Delete" }).click();
    await page.locator("#ask button[value=yes]").click();
    await row(page, "ideas.md").waitFor({ state: "detached" });
    const late = page.waitForEvent("requestfinished", (r) => JSON.parse(r.postData() || "{}").op === "read");
    held.release();
    await late;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await page.locator("#docs-shown").textContent(), "Pick a document on the left.");
    assert.equal(await page.locator("#docs-head").isHidden(), true);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a read whose answer is cut midway says no answer came, and reading again shows it", async () => {
    const { page, errors } = await openView();
    let cut = true;
    await page.route("**/api/apps/documents", async (route) => {
      const body = JSON.parse(route.request().postData() || "{}");
      if (body.op !== "read" || !cut) return route.continue();
      cut = false;
      const whole = await route.fetch();
      const bytes = await whole.body();
      await route.fulfill({ status: 200, contentType: "application/json", body: bytes.subarray(0, bytes.length >> 1) });
    });
    await row(page, "plan.md").click();
    const err = page.locator("#docs-shown .docs-error");
    await err.waitFor();
    assert.equal(await err.textContent(), "Can't show it: No answer came from Tessary, so it may have been done.");
    await row(page, "plan.md").click();
    await viewer(page).locator("h1#plan").waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });

  // Last: the space it adds groups the documents the tests above count.
  test("groups a space's own documents and its apps' under the space", async () => {
    const { page, errors, call } = await deskWithCalls();
    const house = { id: "house", kind: "own", name: "Household", icon: "🏡", groups: [{ id: "g0", ids: ["reports"] }] };
    assert.equal((await call("prefs", { set: { "desk:spaces": { v: 1, current: "house", spaces: [house] } } })).ok, true);
    const wrote = await call("space_docs", { space: "house", op: "write", path: "plans/groceries.md", text: "# Groceries\n", sum: "" });
    assert.equal(wrote.ok, true, JSON.stringify(wrote));

    await page.goto(program.deskURL + "?lang=en#documents");
    await row(page, "groceries.md").waitFor();
    const tree = await page.locator("#docs-tree .docs-node").evaluateAll((nodes) => nodes.map((n) => [
      n.dataset.node,
      n.querySelector(":scope > summary .docs-node-name").textContent,
      n.querySelector(":scope > summary .docs-count").textContent,
      // Rows by name: their order is not what this shows.
      [...n.querySelectorAll(":scope > .docs-row .docs-row-name")].map((r) => r.textContent).sort(),
    ]));
    assert.deepEqual(tree, [
      ["spaces", "Spaces", "2", []],
      ["space:house", "🏡 Household", "2", ["groceries.md"]],
      ["space:house/reports", "📊 Reports", "1", ["report.csv"]],
      ["other", "Apps in no space", "6", []],
      ["other/notes", "📝 Notes", "6", ["a.png", "broken.xlsx", "budget.docx", "other.md", "plan.md", "scan.pdf"]],
    ]);
    await keepScreenshot(page, "documents-spaces");
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a delete whose answer was lost, pressed again, ends deleted", async () => {
    const { page, errors, call } = await deskWithCalls();
    const write = () => call("space_docs", { space: "house", op: "write", path: "old.md", text: "# Old\n", sum: "" });
    let wrote = await write();
    if (wrote.error === "no such space") {
      // Run alone: the space of the test above is not there yet.
      const house = { id: "house", kind: "own", name: "Household", icon: "🏡", groups: [] };
      assert.equal((await call("prefs", { set: { "desk:spaces": { v: 1, current: "house", spaces: [house] } } })).ok, true);
      wrote = await write();
    }
    assert.equal(wrote.ok, true, JSON.stringify(wrote));
    // The delete reaches the program, its answer never reaches the page.
    let cut = true;
    await page.route("**/api/apps/documents", async (route) => {
      const body = JSON.parse(route.request().postData() || "{}");
      if (body.op !== "delete" || !cut) return route.continue();
      cut = false;
      await route.fetch();
      await route.abort("connectionreset");
    });
    await page.goto(program.deskURL + "?lang=en#documents");
    await row(page, "old.md").click();
    await viewer(page).locator("h1").waitFor();
    const remove = async () => {
      await page.locator(".docs-action", { hasText: "Delete" }).click();
      await page.locator("#ask button[value=yes]").click();
    };
    await remove();
    await page.locator(".toast").first().waitFor();
    assert.equal(existsSync(path.join(program.data, "desk-spaces", "house", "docs", "old.md")), false);
    await remove();
    await row(page, "old.md").waitFor({ state: "detached" });
    assert.equal(await page.locator("#docs-shown").textContent(), "Pick a document on the left.");
    assert.equal(await page.locator(".toast", { hasText: "no such document" }).count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });
  test("opens on the space on screen, and a research project's report opens it on that document", async () => {
    const { page, errors, call } = await deskWithCalls();
    const house = { id: "house", kind: "own", name: "Household", icon: "🏡", groups: [{ id: "g0", ids: ["reports"] }], research: true };
    // On the spaces as stored: the cases above may have set them.
    const stored = (await call("prefs", {})).prefs;
    const set = await call("prefs", { set: { "desk:spaces": { v: 1, current: "house", spaces: [house] } }, base: { "desk:spaces": stored["desk:spaces:rev"] || 0 } });
    assert.equal(set.ok, true, JSON.stringify(set));
    assert.equal((await call("space_docs", { space: "house", op: "write", path: "plans/groceries.md", text: "# Groceries\n", sum: "" })).ok, true);
    const { docs } = await call("documents", { op: "list" });
    const item = (name) => {
      const d = docs.find((x) => x.path.endsWith(name));
      return { src: d.src, app: d.app, thread: d.thread || "", path: d.path };
    };
    // One report of the space's own, one of an app in no space.
    for (const [name, title] of [["plan.md", "The plan"], ["groceries.md", "Groceries"]]) {
      const pinned = await call("research", { op: "pin", space: "house", report: { ...item(name), title } });
      assert.equal(pinned.ok, true, JSON.stringify(pinned));
    }
    const scope = page.locator("#docs-scope");
    const shownHeading = (text) => viewer(page).locator("h1", { hasText: text }).waitFor();

    // From the space's drawing: only this space, with the other scope offered.
    await page.goto(program.deskURL + "?lang=en#space/house");
    await page.locator('main > .view[data-view="space"]:not([hidden])').waitFor();
    await page.locator('.rail a[data-view="documents"]').click();
    await row(page, "groceries.md").waitFor();
    assert.equal(await scope.textContent(), "All documents");
    assert.equal(await row(page, "plan.md").count(), 0);
    // From the apps: every document.
    await page.locator('.rail a[data-view="apps"]').click();
    await page.locator('.rail a[data-view="documents"]').click();
    await row(page, "plan.md").waitFor();
    assert.equal(await scope.isHidden(), true);

    // A report in the space's scope opens there; one outside widens it.
    await page.goto(program.deskURL + "?lang=en#research/house");
    await page.locator(".rs-report-title", { hasText: "Groceries" }).click();
    await shownHeading("Groceries");
    assert.equal(await page.locator('main > .view[data-view="documents"]').isHidden(), false);
    assert.equal(await scope.textContent(), "All documents");
    await page.goto(program.deskURL + "?lang=en#research/house");
    await page.locator(".rs-report-title", { hasText: "The plan" }).click();
    await shownHeading("Plan");
    assert.equal(await scope.textContent(), "Only this space");
    assert.equal(await row(page, "plan.md").getAttribute("aria-current"), "true");
    assert.deepEqual(errors, []);
    await page.close();
  });
});
