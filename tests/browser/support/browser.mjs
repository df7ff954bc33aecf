// Debian's chromium driven by playwright-core: headless, a fresh profile for
// every launch, nothing that reaches out on its own.
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

import { repoRoot } from "./program.mjs";

export const artifactsDir = path.join(repoRoot, "build", "browser-artifacts");

// args: more command-line switches for this browser.
export async function launchBrowser({ colorScheme = "light", args: more = [] } = {}) {
  const profile = await mkdtemp(path.join(os.tmpdir(), "tessary-chromium-"));
  const root = typeof process.getuid === "function" && process.getuid() === 0;
  const args = [
    "--headless",
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
    "--disable-quic",
    // Every page here is on loopback.
    "--no-proxy-server",
  ];
  if (root) args.push("--no-sandbox");
  args.push(...more);
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    // playwright would add --no-sandbox itself otherwise.
    chromiumSandbox: !root,
    args,
    viewport: { width: 1200, height: 760 },
    colorScheme,
    locale: "en-US",
  });
  return {
    context,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// What a route handler does to its request, when the request was settled
// meanwhile (its page closed as the test ended, which handles the routes
// still under way): nothing more is to be done, and the handler's promise
// does not fail after the test. Any other error is the handler's own.
export function settled(act) {
  return act.catch((e) => {
    if (!/already handled|closed/i.test(String(e && e.message))) throw e;
  });
}

// Lets the context's pages reach the desk on 127.0.0.1:`port` alone: every
// other request is refused.
export async function deskOnly(context, port) {
  await context.route("**/*", (route) => {
    const url = new URL(route.request().url());
    if (url.hostname === "127.0.0.1" && url.port === String(port)) return settled(route.continue());
    return settled(route.abort());
  });
}

// Lets the context's pages reach the desk on 127.0.0.1:`port` and the apps'
// own origins (*.localhost) on that port; `answer(url)` may give a body for
// other addresses (a stand-in), else they are refused.
export async function deskAndApps(context, port, answer = () => null) {
  await context.route("**/*", (route) => {
    const url = new URL(route.request().url());
    const body = answer(url);
    if (body !== null) return settled(route.fulfill({ contentType: "application/json", body }));
    const local = url.hostname === "127.0.0.1" || url.hostname.endsWith(".localhost");
    if (local && url.port === String(port)) return settled(route.continue());
    return settled(route.abort());
  });
}

// Keeps a screenshot of the page as a test artifact; gives its path.
export async function keepScreenshot(page, name) {
  await mkdir(artifactsDir, { recursive: true });
  const file = path.join(artifactsDir, name + ".png");
  await page.screenshot({ path: file });
  return file;
}

// Holds the page's next request to `pattern` (with `holdAll`, every one)
// until the returned function is called, then lets it through: what the
// page does meanwhile shows.
export async function holdNext(page, pattern, times = 1) {
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route(pattern, async (route) => {
    await held;
    await route.continue();
  }, times ? { times } : {});
  return release;
}

export const holdAll = (page, pattern) => holdNext(page, pattern, 0);

// Lets the program answer the page's next request to `pattern` that
// `which(request)` accepts, and keeps the answer from the page: `kept`
// settles once it is kept. `release()` lets it in late, waits until the page
// has had it and drawn twice, and stops holding.
export async function holdAnswer(page, pattern, which = () => true) {
  let held = null;
  let taken;
  const kept = new Promise((resolve) => (taken = resolve));
  await page.route(pattern, async (route) => {
    if (held || !which(route.request())) return settled(route.continue());
    held = { route, response: await route.fetch() };
    taken();
  });
  return {
    kept,
    async release() {
      await kept;
      const late = page.waitForResponse((r) => r.request() === held.route.request());
      await held.route.fulfill({ response: held.response });
      await late;
      await page.unroute(pattern);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    },
  };
}

// Holds the page's next request to `pattern` that `which(request)` accepts
// before it reaches the program, so it is answered as things stand when it
// is let go: `held` settles once it is held; `release()` sends it on, waits
// for its answer and until the page has drawn twice.
export async function holdAsk(page, pattern, which = () => true) {
  let seen;
  const held = new Promise((resolve) => (seen = resolve));
  let go;
  const gone = new Promise((resolve) => (go = resolve));
  let answered = null;
  await page.route(pattern, async (route) => {
    if (answered || !which(route.request())) return route.fallback();
    answered = page.waitForResponse((r) => r.request() === route.request());
    seen();
    await gone;
    return route.fallback();
  });
  return {
    held,
    async release() {
      go();
      await answered;
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    },
  };
}

// Keeps the page's /api/ requests from now on; `told()` gives them, one a
// line, with when they went and came back (ms from now) and their status,
// for a failure to say what the page asked and what it was told.
export function apiLog(page) {
  const t0 = Date.now();
  const rows = new Map();
  const api = (r) => new URL(r.url()).pathname.startsWith("/api/");
  page.on("request", (r) => {
    if (!api(r)) return;
    let op = "";
    try {
      op = JSON.parse(r.postData() || "{}").op || "";
    } catch {
      // Not JSON.
    }
    rows.set(r, { from: Date.now() - t0, what: r.method() + " " + new URL(r.url()).pathname + (op ? " " + op : ""), status: "no answer" });
  });
  page.on("response", (res) => {
    const row = rows.get(res.request());
    if (row) row.status = String(res.status());
  });
  page.on("requestfinished", (r) => {
    const row = rows.get(r);
    if (row) row.to = Date.now() - t0;
  });
  page.on("requestfailed", (r) => {
    const row = rows.get(r);
    if (row) {
      row.to = Date.now() - t0;
      row.status += " failed: " + (r.failure()?.errorText || "?");
    }
  });
  return {
    told: () => [...rows.values()].map((x) => x.from + "-" + (x.to ?? "…") + " ms " + x.what + " → " + x.status).join("\n"),
  };
}

// One desk operation asked by the page itself, as its own scripts ask it:
// the answer's JSON.
export function pageOp(page, op, body) {
  return page.evaluate(
    async ([op, body]) => (await fetch("/api/apps/" + op, { method: "POST", body: JSON.stringify(body) })).json(),
    [op, body],
  );
}

// The element's box once it is drawn. The space drawing draws itself again
// when a save or a reload answers, and an element caught between two
// drawings has no box.
export async function boxOf(locator) {
  for (;;) {
    await locator.waitFor({ state: "visible" });
    const box = await locator.boundingBox();
    if (box) return box;
  }
}

// Holds the mouse down on `button` while `during()` runs, then lets go:
// what a redraw in the middle of a press does to the click shows.
export async function pressWhile(page, button, during) {
  const box = await boxOf(button);
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await during();
  await page.mouse.up();
}

// Answers the desk's dialog that asks for words (in place of the browser's
// prompt) with `words`, or cancels it when `words` is null; gives its question.
// Only keys: a press the test holds elsewhere stays held.
export async function answerWords(page, words) {
  const dlg = page.locator("#ask-words[open]");
  await dlg.waitFor();
  const question = await dlg.locator(".ask-text").textContent();
  const input = dlg.locator("input");
  if (words === null) await input.press("Escape");
  else {
    await input.fill(words);
    await input.press("Enter");
  }
  await dlg.waitFor({ state: "detached" });
  return question;
}

// Types `where` into the folder browser's path field once a listing has
// come: a listing writes the field, and one that comes while the field is
// being typed into is mixed with what was typed.
export async function fillFolderPath(dlg, where) {
  await dlg.locator(".fb-where span, .fb-list .fb-error").first().waitFor();
  await dlg.locator(".fb-path").fill(where);
}
