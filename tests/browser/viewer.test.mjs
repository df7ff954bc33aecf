// The document viewer in Debian's chromium, served by the real program and
// framed on the desk page as the Documents view frames it (sandboxed, no
// same origin), with every request that is not the desk's blocked and
// written down. Screenshots are kept under build/browser-artifacts/.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";

import { keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { startProgram } from "./support/program.mjs";

let program;
let browser;
// Requests that tried to leave the desk's port.
const outside = [];
const asked = [];

const PIXEL =
  "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";

before(async () => {
  program = await startProgram();
  browser = await launchBrowser();
  await browser.context.route("**/*", (route) => {
    const url = new URL(route.request().url());
    if (url.hostname === "127.0.0.1" && url.port === String(program.deskPort)) {
      asked.push(url.pathname);
      return route.continue();
    }
    outside.push(url.href);
    return route.abort();
  });
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

// Frames the viewer on the desk page, shows `doc` once it is ready and
// answers its picture asks from `images` (rel → data URL). Gives the
// frame and the messages the viewer sent.
async function showDoc(page, doc, images = {}) {
  await page.evaluate(
    ({ doc, images }) => {
      document.getElementById("harness")?.remove();
      const frame = document.createElement("iframe");
      frame.id = "harness";
      const text = ["md", "text", "csv"].includes(doc.kind);
      frame.setAttribute("sandbox", text ? "allow-scripts allow-modals" : "allow-scripts");
      frame.style.cssText = "position:fixed;inset:0;width:100%;height:100%;z-index:99;border:0;background:#fff";
      window.viewerSaid = [];
      window.addEventListener("message", (e) => {
        if (e.source !== frame.contentWindow) return;
        const m = e.data;
        window.viewerSaid.push(m);
        if (m.type === "ready") frame.contentWindow.postMessage({ type: "show", doc }, "*");
        if (m.type === "image") {
          frame.contentWindow.postMessage({ type: "answer", id: m.id, value: images[m.rel] || "" }, "*");
        }
      });
      frame.src = "/desk/viewer/index.html";
      document.body.append(frame);
    },
    { doc, images },
  );
  const frame = page.frameLocator("#harness");
  await frame.locator("#article > *").first().waitFor();
  return frame;
}

const said = (page) => page.evaluate(() => window.viewerSaid);
const viewerFrame = (page) => page.frames().find((f) => f.url().endsWith("/desk/viewer/index.html"));

async function deskPage() {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e.stack)));
  await page.goto(program.deskURL);
  return { page, errors };
}

const NOTE = `---
title: Weekly plan
owner: sam
---
# Weekly plan

Energy is $E=mc^2$ and this one is broken: $\\notacommand{x}$. Prices like $5 and $6 stay.

$$
\\int_0^1 x\\,dx
$$

## Weekly plan

| a | b |
|---|---|
| 1 | 2 |

\`\`\`mermaid
this is (( not a diagram
\`\`\`

\`\`\`mermaid
graph TD
  A[Start] --> B[Done]
\`\`\`

\`\`\`python
def f(): return 1
\`\`\`

![pic](img/a.png) ![far](../../../../up.png)

[web](https://example.com/x) [mail](mailto:a@example.com) [other](other.md) [top](#weekly-plan)
`;

describe("the document viewer", { timeout: 180000 }, () => {
  test("draws Markdown with ids, maths, a carried diagram, pictures and links", async () => {
    const { page, errors } = await deskPage();
    const doc = { kind: "md", text: NOTE, path: "data/notes/plan.md", theme: "light", cutNote: "" };
    const frame = await showDoc(page, doc, { "data/notes/img/a.png": PIXEL });
    const h = frame.locator("h1, h2");
    assert.deepEqual(await h.evaluateAll((els) => els.map((e) => e.id)), ["weekly-plan", "weekly-plan-2"]);
    assert.equal(await frame.locator("table.front td").first().textContent(), "title");
    assert.equal(await frame.locator(".math .katex").count(), 1);
    assert.equal(await frame.locator(".math-error").textContent(), "$\\notacommand{x}$");
    assert.ok((await frame.locator("p", { hasText: "Prices" }).textContent()).includes("$5 and $6 stay"));
    // A paragraph of display maths alone is unwrapped.
    assert.equal(await frame.locator("#article .md > .math-display .katex-display").count(), 1);
    assert.equal(await frame.locator(".table-box > table:not(.front)").count(), 1);
    await frame.locator(".mermaid-box svg").waitFor({ timeout: 30000 });
    assert.ok(asked.includes("/desk/viewer/mermaid.min.js"));
    // The diagrams are drawn in order: the broken one, above, is done.
    assert.equal(await frame.locator(".mermaid-box").count(), 1);
    assert.equal(await frame.locator("pre > code.language-mermaid").textContent(), "this is (( not a diagram\n");
    assert.equal(await frame.locator("body > :not(main)").count(), 0);
    assert.equal(await frame.locator("pre > code.language-python.hljs").count(), 1);
    await frame.locator('img[alt="pic"][src^="data:image/png"]').waitFor();
    assert.equal(await frame.locator('img[alt="far"]').getAttribute("src"), null);
    assert.deepEqual(
      (await said(page)).filter((m) => m.type === "image").map((m) => m.rel),
      ["data/notes/img/a.png"],
    );
    await keepScreenshot(page, "viewer-markdown-light");

    for (const name of ["web", "mail", "other", "top"]) await frame.locator("a", { hasText: name }).click();
    const sent = (await said(page)).filter((m) => m.type === "link" || m.type === "open");
    assert.deepEqual(sent, [
      { type: "link", href: "https://example.com/x" },
      { type: "open", rel: "data/notes/other.md" },
    ]);

    // The look changes without drawing again.
    const viewer = viewerFrame(page);
    await viewer.evaluate(() => (document.querySelector("h1").dataset.kept = "yes"));
    await page.evaluate(() =>
      document.getElementById("harness").contentWindow.postMessage({ type: "theme", theme: "dark" }, "*"),
    );
    await frame.locator("html[data-theme=dark]").waitFor();
    assert.equal(await frame.locator("h1").getAttribute("data-kept"), "yes");
    assert.equal(await viewer.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(21, 25, 29)");
    assert.equal(await viewer.evaluate(() => document.getElementById("hljs-dark").disabled), false);
    await keepScreenshot(page, "viewer-markdown-dark");
    assert.deepEqual(outside, []);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("renders HTML without its scripts and shows its source with line numbers", async () => {
    const { page } = await deskPage();
    const text = '<p id="x">before</p>\n<script>document.getElementById("x").textContent = "ran";</script>\n';
    const frame = await showDoc(page, { kind: "html", text, path: "data/page.html", theme: "light" });
    const inner = frame.frameLocator("iframe.rendered");
    assert.equal(await inner.locator("#x").textContent(), "before");
    assert.equal(await frame.locator("iframe.rendered").getAttribute("sandbox"), "");
    assert.equal(await frame.locator(".bar .note").textContent(), "rendered in a sandbox: no scripts, no network");
    await keepScreenshot(page, "viewer-html-rendered");
    await frame.locator("button", { hasText: "Source" }).click();
    assert.equal(await frame.locator(".gutter").textContent(), "1\n2");
    assert.ok((await frame.locator(".code-box code").textContent()).includes("<script>"));
    await keepScreenshot(page, "viewer-html-source");
    await page.close();
  });

  test("shows CSV and TSV tables up to 2000 rows", async () => {
    const { page } = await deskPage();
    const rows = ["n,name"];
    for (let i = 1; i < 5000; i++) rows.push(`${i},"row ""${i}"""`);
    let frame = await showDoc(page, { kind: "csv", text: rows.join("\r\n"), path: "data/big.csv", theme: "light" });
    assert.equal(await frame.locator("tbody tr").count(), 1999);
    assert.equal(await frame.locator("tbody tr").first().locator("td").nth(1).textContent(), 'row "1"');
    assert.equal(await frame.locator("p.note").textContent(), "first 2000 rows");
    frame = await showDoc(page, { kind: "csv", text: "a\tb,c\n1\t2,3\n", path: "data/t.TSV", theme: "light" });
    assert.deepEqual(await frame.locator("th").allTextContents(), ["a", "b,c"]);
    assert.equal(await frame.locator("p.note").count(), 0);
    await keepScreenshot(page, "viewer-tsv");
    await page.close();
  });

  test("shows a cut text with its note, which printing leaves out", async () => {
    const { page } = await deskPage();
    const doc = { kind: "text", text: "line one\nline two\n", path: "big.log", cut: true, theme: "light",
      cutNote: "Only the first 4 MB is shown." };
    const frame = await showDoc(page, doc);
    assert.equal(await frame.locator("p.note.cut").textContent(), "Only the first 4 MB is shown.");
    assert.equal(await frame.locator("pre.plain").textContent(), "line one\nline two\n");
    await page.emulateMedia({ media: "print" });
    assert.equal(await viewerFrame(page).evaluate(() => getComputedStyle(document.querySelector(".note.cut")).display), "none");
    await page.emulateMedia({ media: "screen" });
    await page.close();
  });

  test("shows code, JSON re-indented, notebooks and the Office model", async () => {
    const { page } = await deskPage();
    let frame = await showDoc(page, { kind: "text", text: '{"a":[1,2]}', path: "data.json", theme: "light" });
    assert.equal(await frame.locator(".code-box code").textContent(), '{\n  "a": [\n    1,\n    2\n  ]\n}');
    assert.equal(await frame.locator(".gutter").textContent(), "1\n2\n3\n4\n5\n6");
    const nb = {
      metadata: { kernelspec: { language: "python" } },
      cells: [
        { cell_type: "markdown", source: ["# Notebook"] },
        { cell_type: "code", execution_count: 3, source: "print(2)",
          outputs: [{ output_type: "stream", text: ["2\n"] },
            { output_type: "error", traceback: ["\u001b[31mValueError\u001b[0m: bad"] }] },
        { cell_type: "code", execution_count: null, source: "x", outputs: [] },
      ],
    };
    frame = await showDoc(page, { kind: "ipynb", text: JSON.stringify(nb), path: "n.ipynb", theme: "light" });
    assert.equal(await frame.locator(".notebook h1").textContent(), "Notebook");
    assert.deepEqual(await frame.locator(".cell .label").allTextContents(), ["In [3]", "In [ ]"]);
    assert.deepEqual(await frame.locator(".output pre").allTextContents(), ["2\n", "ValueError: bad"]);
    frame = await showDoc(page, { kind: "ipynb", text: "not json", path: "n.ipynb", theme: "light" });
    assert.equal(await frame.locator(".code-box code").textContent(), "not json");
    const office = { kind: "docx", blocks: [
      { type: "h", level: 0, text: "Title" }, { type: "h", level: 1, text: "First" },
      { type: "h", level: 4, text: "Fourth" }, { type: "p", text: "Para" },
      { type: "li", text: "one" }, { type: "li", text: "two" },
      { type: "table", rows: [["h1", "h2"], ["c1", "c2"]] } ] };
    frame = await showDoc(page, { kind: "office", office, path: "w.docx", theme: "light" });
    assert.deepEqual(await frame.locator(".office h1, .office h2, .office h4").allTextContents(), ["Title", "First", "Fourth"]);
    assert.equal(await frame.locator(".office ul li").count(), 2);
    assert.deepEqual(await frame.locator(".office th").allTextContents(), ["h1", "h2"]);
    await keepScreenshot(page, "viewer-office");
    const slides = { kind: "pptx", slides: [{ n: 1, text: ["Intro", "point"] }, { n: 2, text: [] }] };
    frame = await showDoc(page, { kind: "office", office: slides, path: "s.pptx", theme: "light" });
    assert.deepEqual(await frame.locator(".slide h3").allTextContents(), ["Slide 1 — Intro", "Slide 2"]);
    assert.deepEqual(outside, []);
    await page.close();
  });
  test("shows long JSON re-indented with line numbers, coloured when idle up to 400,000 characters", async () => {
    const { page } = await deskPage();
    const rowsOf = (n) => Array.from({ length: n }, (_, i) => ({ n: i, name: "row " + i, ok: i % 2 === 0 }));
    const big = JSON.stringify(rowsOf(25000));
    assert.ok(big.length > 900_000 && big.length < 1_100_000);
    let frame = await showDoc(page, { kind: "text", text: big, path: "data.json", theme: "light" });
    const lines = JSON.stringify(rowsOf(25000), null, 2).split("\n").length;
    assert.equal((await frame.locator(".code-box code").textContent()).split("\n")[1], "  {");
    assert.equal(await frame.locator(".gutter").evaluate((g) => g.textContent.split("\n").length), lines);
    // 100 KB, once re-indented about 220 KB: shown at once, coloured later.
    frame = await showDoc(page, { kind: "text", text: JSON.stringify(rowsOf(2500)), path: "data.json", theme: "light" });
    await frame.locator('.code-box code[data-coloured="yes"]').waitFor({ timeout: 60000 });
    assert.ok((await frame.locator(".code-box code .hljs-attr").count()) > 1000);
    await page.close();
  });
});
