// How the desk looks to a newcomer, measured in Debian's chromium against
// the real program: at 390 px the space toolbar stays a few rows with every
// tool still reachable and a document's preview keeps its words whole; a
// very long host kept in the recent servers stays on one clipped line; on
// a space's and a site's drawing no arrow crosses a card that is not one of
// its ends, nor does its label. Screenshots are kept under
// build/browser-artifacts/.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";

import { deskOnly, keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { deskOp, startProgram } from "./support/program.mjs";

const APPS = ["a", "b", "c", "d", "e"];
const LONG_HOST = "h".repeat(3000);
const LONG_NAME = "Household budget and groceries planner ".repeat(7).slice(0, 250);

let program;
let browser;

// A drawing with its cards in one frame, in a row and a row under it, and
// arrows that a straight line would draw across other cards.
const cell = (c, r) => ({ x: 20 + c * 144, y: 54 + r * 120 });
const SPACE = {
  id: "row",
  kind: "own",
  name: "Row",
  groups: [{ id: "g1", name: "Kitchen", ids: APPS }],
  canvas: {
    frames: [{ gid: "g1", x: 0, y: 0, w: 460, h: 330 }],
    pos: { a: cell(0, 0), b: cell(1, 0), c: cell(2, 0), d: cell(0, 1), e: cell(1, 1) },
    links: [
      { id: "ac", from: "a", to: "c", label: "the long way" },
      { id: "ae", from: "a", to: "e", label: "" },
      { id: "dc", from: "d", to: "c", label: "up" },
      { id: "ab", from: "a", to: "b", label: "" },
    ],
    view: { x: 20, y: 20, z: 1 },
  },
};

before(async () => {
  const apps = {};
  for (const id of APPS) apps[id] = { "plugin.json": JSON.stringify({ name: "App " + id.toUpperCase(), icon: "🧩" }), "index.html": "<p>" + id + "</p>" };
  apps.notes = { "plugin.json": JSON.stringify({ name: "Household notes", icon: "📝" }) };
  apps.longname = { "plugin.json": JSON.stringify({ name: LONG_NAME, icon: "🧩" }), "index.html": "<p>long</p>" };
  program = await startProgram({ apps });
  await writeFile(path.join(program.data, "desk_prefs.json"),
    JSON.stringify({ "desk:spaces": { v: 1, current: "row", spaces: [SPACE] }, "desk:spaces:rev": 1 }));
  await writeFile(path.join(program.data, "remote-recent.json"),
    JSON.stringify([{ host: LONG_HOST, at: "2026-01-02T03:04:05Z" }, { host: "devbox", at: "2026-01-01T00:00:00Z" }]));
  const notes = path.join(program.appsDir, "notes", "data");
  await mkdir(notes, { recursive: true });
  // Its line under the title takes two lines at 390 px.
  await writeFile(path.join(notes, "groceries-for-the-week.md"),
    "# Groceries for the week\n\nRemember the strawberries, the mozzarella and the unsweetened almond milk before Saturday.\n");
  browser = await launchBrowser();
  await deskOnly(browser.context, program.deskPort);
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

async function deskPage(hash, width) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width, height: 800 });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e.stack || e)));
  await page.goto(program.deskURL + hash);
  return { page, errors };
}

// The arrows of the drawing that cross a card that is not one of their
// ends, or whose label lies over such a card, in drawing units.
function crossings(page, ends) {
  return page.evaluate((ends) => {
    const cards = [...document.querySelectorAll("#space-canvas .space-card[data-key]")].map((g) => {
      const m = /translate\(([-0-9.e]+)[ ,]+([-0-9.e]+)\)/.exec(g.getAttribute("transform"));
      const r = g.querySelector("rect");
      return { key: g.dataset.key, x: +m[1], y: +m[2], w: +r.getAttribute("width"), h: +r.getAttribute("height") };
    });
    const through = (p, q, b) => {
      let t0 = 0;
      let t1 = 1;
      const d = [q.x - p.x, q.y - p.y];
      for (const [num, den] of [[p.x - b.x, -d[0]], [b.x + b.w - p.x, d[0]], [p.y - b.y, -d[1]], [b.y + b.h - p.y, d[1]]]) {
        if (den === 0) {
          if (num <= 0) return false;
          continue;
        }
        const r = num / den;
        if (den < 0) t0 = Math.max(t0, r);
        else t1 = Math.min(t1, r);
        if (t0 >= t1) return false;
      }
      return t1 - t0 > 1e-6;
    };
    const overlaps = (a, b) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
    const out = [];
    for (const g of document.querySelectorAll("#space-canvas .space-link[data-link]")) {
      const id = g.dataset.link;
      const [from, to] = ends[id] || [];
      const shape = g.querySelector("polyline, line");
      const points = shape.tagName === "line"
        ? [{ x: +shape.getAttribute("x1"), y: +shape.getAttribute("y1") }, { x: +shape.getAttribute("x2"), y: +shape.getAttribute("y2") }]
        : shape.getAttribute("points").trim().split(/\s+/).map((s) => s.split(",").map(Number)).map(([x, y]) => ({ x, y }));
      const others = cards.filter((c) => c.key !== from && c.key !== to);
      for (let i = 1; i < points.length; i++) {
        for (const c of others) if (through(points[i - 1], points[i], c)) out.push(id + " crosses " + c.key);
      }
      const label = document.querySelector(`#space-canvas .space-link-label[data-link="${CSS.escape(id)}"]`);
      if (label) {
        const b = label.getBBox();
        for (const c of others) if (overlaps({ x: b.x, y: b.y, w: b.width, h: b.height }, c)) out.push(id + "'s label covers " + c.key);
      }
    }
    return out;
  }, ends);
}

describe("at 390 px", () => {
  test("the space toolbar takes few rows, and every tool is reached from it", async () => {
    const { page, errors } = await deskPage("#space/row", 390);
    await page.locator('#space-canvas .space-card[data-key="a"]').waitFor();
    const head = page.locator("#view-space .view-head");
    const rows = async () => {
      const h = (await head.boundingBox()).height;
      const one = (await page.locator("#space-pick").boundingBox()).height;
      return h / one;
    };
    await keepScreenshot(page, "narrow-space-toolbar-390");
    assert.ok(await rows() <= 3, "the toolbar is " + (await rows()).toFixed(1) + " buttons high");
    // Every tool that shows is inside the window once the toolbar is opened.
    const tools = page.locator("#view-space .space-tools > :not([hidden])");
    const more = page.locator("#space-tools-more");
    if (await more.isVisible()) {
      assert.equal(await more.getAttribute("aria-expanded"), "false");
      await more.click();
      assert.equal(await more.getAttribute("aria-expanded"), "true");
    }
    await keepScreenshot(page, "narrow-space-toolbar-open-390");
    const n = await tools.count();
    assert.ok(n >= 15, "tools: " + n);
    for (let i = 0; i < n; i++) {
      const tool = tools.nth(i);
      const id = await tool.evaluate((x) => x.id || x.className);
      assert.ok(await tool.isVisible(), id + " shows");
      const box = await tool.boundingBox();
      assert.ok(box.x >= 0 && box.x + box.width <= 390 + 0.5, id + " lies inside the window: " + JSON.stringify(box));
    }
    // A tool works from the opened toolbar, and the toolbar closes again.
    await page.locator("#space-fit").click();
    if (await more.isVisible()) {
      await more.click();
      assert.ok(await rows() <= 3);
    }
    // Wide, everything shows at once and there is nothing to open.
    await page.setViewportSize({ width: 1200, height: 800 });
    assert.equal(await more.isVisible(), false);
    assert.ok(await page.locator("#space-undo").isVisible());
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a document's preview keeps its words whole", async () => {
    const { page, errors } = await deskPage("#documents", 390);
    await page.locator(".docs-row", { hasText: "groceries-for-the-week.md" }).click();
    const frame = page.frameLocator(".docs-frame");
    await frame.locator("h1", { hasText: "Groceries for the week" }).waitFor();
    await keepScreenshot(page, "narrow-documents-390");
    // No word of the heading, the title or the text is split over two lines
    // (a line may end after a hyphen or a slash).
    const split = async (locator) => locator.evaluate((root) => {
      const broken = [];
      const walker = root.ownerDocument.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const text = n.textContent;
        for (const m of text.matchAll(/[^\s/-]+/g)) {
          const range = root.ownerDocument.createRange();
          range.setStart(n, m.index);
          range.setEnd(n, m.index + m[0].length);
          const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
          if (tops.size > 1) broken.push(m[0]);
        }
      }
      return broken;
    });
    assert.deepEqual(await split(frame.locator("body")), []);
    const meta = page.locator(".docs-meta");
    assert.ok((await meta.boundingBox()).height > 25, "the line under the title wraps");
    assert.deepEqual(await split(page.locator(".docs-head")), []);
    // Nothing of the view runs past the window's right edge.
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= 390);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a host of 3,000 characters in the recent servers stays on one clipped line", async () => {
    const { page, errors } = await deskPage("#phone", 390);
    const row = page.locator(".devices-server").first();
    await row.waitFor();
    await keepScreenshot(page, "narrow-devices-long-host-390");
    const host = row.locator(".server-host");
    assert.equal(await host.getAttribute("title"), LONG_HOST);
    const got = await host.evaluate((h) => ({
      lines: Math.round(h.getBoundingClientRect().height / parseFloat(getComputedStyle(h).lineHeight || "20")),
      clipped: h.scrollWidth > h.clientWidth,
      ellipsis: getComputedStyle(h).textOverflow,
      right: h.getBoundingClientRect().right,
      row: h.closest(".devices-server").getBoundingClientRect().height,
    }));
    assert.ok(got.row < 120, "the row is " + got.row + " px high");
    assert.equal(got.clipped, true);
    assert.equal(got.ellipsis, "ellipsis");
    assert.ok(got.right <= 390);
    // Its buttons stay beside it, inside the window.
    const open = await row.locator(".server-open").boundingBox();
    assert.ok(open.x + open.width <= 390, JSON.stringify(open));
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= 390);
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe("long names and narrow panes", () => {
  test("at 390 px the space's Agent tab fits the window, and its model choice is whole", async () => {
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 390, height: 800 });
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack || e)));
    // The program names the agent's models as a signed-in agent's list does.
    await page.route("**/api/plugins", async (route) => {
      const answer = await (await route.fetch()).json();
      answer.models = [{ id: "m-large", label: "A model with a rather long name (large)" }, { id: "m-small", label: "Small" }];
      await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(answer) });
    });
    await page.goto(program.deskURL + "#space/row");
    await page.locator('#space-tabs button[data-pane="agent"]').click();
    const choice = page.locator("#space-agent .agent-buttons .model-choice");
    await choice.waitFor();
    await choice.locator("option", { hasText: "Small" }).waitFor({ state: "attached" });
    const sideways = await page.evaluate(() => {
      const main = document.querySelector("main");
      return { main: main.scrollWidth - main.clientWidth, page: document.scrollingElement.scrollWidth - innerWidth };
    });
    assert.deepEqual(sideways, { main: 0, page: 0 });
    // The choice and its picker lie inside the pane, not cut at its edge.
    const pane = await page.locator("#space-agent .agent-form").boundingBox();
    for (const part of [choice, choice.locator("select")]) {
      const b = await part.boundingBox();
      assert.ok(b.x >= pane.x - 0.5 && b.x + b.width <= pane.x + pane.width + 0.5, JSON.stringify({ b, pane }));
    }
    await keepScreenshot(page, "narrow-agent-tab");
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a name of 250 characters takes a few lines of its tile and its column", async () => {
    const { page, errors } = await deskPage("#apps", 390);
    const tile = page.locator('.tile[data-app="longname"]');
    await tile.waitFor();
    const plain = await page.locator('.tile[data-app="a"]').boundingBox();
    assert.ok((await tile.boundingBox()).height < plain.height + 80, "the long name's tile stays near the others' height");
    assert.equal(await tile.locator(".tile-name").getAttribute("title"), LONG_NAME);
    await keepScreenshot(page, "narrow-long-name-tile");
    await page.setViewportSize({ width: 1200, height: 800 });
    await page.goto(program.deskURL + "#all");
    const row = page.locator(".all-apps tbody tr", { hasText: "Household budget" });
    await row.waitFor();
    // Every heading stays on one line; the other columns keep their words whole.
    const heads = await page.locator(".all-apps th").evaluateAll((ths) => ths.map((th) => th.getBoundingClientRect().height));
    const line = heads[0];
    for (const h of heads) assert.ok(h <= line + 0.5, JSON.stringify(heads));
    const others = await row.locator("td").evaluateAll((tds) => tds.slice(1).map((td) => td.getBoundingClientRect().width));
    for (const w of others) assert.ok(w >= 150, JSON.stringify(others));
    assert.ok((await row.boundingBox()).height < 90, "the name takes three lines at most");
    await keepScreenshot(page, "all-apps-long-name");
    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe("the drawings' arrows", () => {
  test("a space's arrows go around the cards between their ends", async () => {
    const { page, errors } = await deskPage("#space/row", 1200);
    await page.locator('#space-canvas .space-link[data-link="ac"]').waitFor();
    await keepScreenshot(page, "narrow-space-arrows");
    const ends = Object.fromEntries(SPACE.canvas.links.map((l) => [l.id, [l.from, l.to]]));
    assert.deepEqual(await crossings(page, ends), []);
    // Each arrow still leaves its card and reaches the other.
    assert.equal(await page.locator("#space-canvas .space-link").count(), 4);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a site's arrows between its pages go around the other pages", async () => {
    const made = await deskOp(program, "site", { op: "new", name: "Cafe", structure: "", look: "" });
    assert.equal(made.ok, true, JSON.stringify(made));
    const dir = path.join(program.appsDir, made.app);
    const pages = ["index", "one", "two", "three", "four"];
    await mkdir(path.join(dir, "_layout"), { recursive: true });
    await writeFile(path.join(dir, "_layout", "header.html"),
      "<nav>" + pages.map((p) => `<a href="${p}.html">${p}</a>`).join("") + "</nav>");
    // The menu's frame draws index, four, one in a row and three, two under
    // them: index and three lead to one, past four.
    const leads = { index: "one", three: "one" };
    for (const p of pages) {
      const links = leads[p] ? `<a href="${leads[p]}.html">${leads[p]}</a>` : "";
      await writeFile(path.join(dir, p + ".html"), `<title>${p}</title><h1>${p}</h1>${links}` + " ".repeat(600));
    }
    const { page, errors } = await deskPage("#space/" + made.space, 1200);
    await page.locator('#space-canvas .space-link[data-link="site:three.html>one.html"]').waitFor();
    await keepScreenshot(page, "narrow-site-arrows");
    const ends = {
      "site:index.html>one.html": ["p:index.html", "p:one.html"],
      "site:three.html>one.html": ["p:three.html", "p:one.html"],
    };
    assert.deepEqual(await page.locator("#space-canvas .space-link").evaluateAll((ns) => ns.map((n) => n.dataset.link).sort()), Object.keys(ends));
    assert.deepEqual(await crossings(page, ends), []);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
