// The desk's "Name & link" dialog in Debian's chromium against the real
// program: a bad link named at once, the program's check answered while
// typing, and a change that moves the app, reopens it under its new link and
// leaves the old link redirecting.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { access, readFile, writeFile } from "node:fs/promises";
import path from "node:path";

import { deskAndApps, keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { request, startProgram } from "./support/program.mjs";

const page = (title) => `<!doctype html><title>${title}</title><h1>${title}</h1>`;

let program;
let browser;

before(async () => {
  // The stand-in agent names a new app other than the name drawn from its ask.
  const scenario = {
    steps: [
      { tool: "write_file", input: { path: "plugin.json", content: JSON.stringify({ name: "Gym Log", icon: "🏋" }) } },
      { tool: "write_file", input: { path: "index.html", content: page("Gym Log") } },
      { text: "Your gym log is ready." },
    ],
  };
  program = await startProgram({
    agent: { scenario, file: true },
    apps: {
      myapp: { "plugin.json": JSON.stringify({ name: "Notes", icon: "📝" }), "index.html": page("Notes") },
      other: { "plugin.json": JSON.stringify({ name: "Other" }), "index.html": page("Other") },
      shop: { "plugin.json": JSON.stringify({ name: "Shop" }), "index.html": page("Shop") },
    },
  });
  browser = await launchBrowser();
  await deskAndApps(browser.context, program.deskPort);
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

// A tab that keeps its page errors and the bodies of its rename requests.
async function watchedTab() {
  const tab = await browser.context.newPage();
  const errors = [];
  tab.on("pageerror", (e) => errors.push(String(e.stack)));
  const sent = [];
  tab.on("request", (r) => {
    if (r.url().endsWith("/api/apps/rename")) sent.push(JSON.parse(r.postData()));
  });
  return { tab, errors, sent };
}

describe("the Name & link dialog", { timeout: 180000 }, () => {
  test("checks a link while it is typed and changes link and name", async () => {
    const { tab, errors, sent } = await watchedTab();
    await tab.goto(program.deskURL + "#app/myapp");
    await tab.locator("#appbar-name", { hasText: "Notes" }).waitFor();
    await tab.locator("#appbar-link").click();
    const dialog = tab.locator("#link-dialog");
    await dialog.waitFor();
    assert.equal(await dialog.locator("#link-title").textContent(), "Name & link: Notes");
    assert.equal(await dialog.locator("#link-id").inputValue(), "myapp");
    const state = dialog.locator("#link-state");

    // The page's own rules answer without asking the program.
    for (const [typed, said] of [
      ["Bad_Link", "a link may only have lowercase letters, digits and single hyphens (my-app-2)"],
      ["a--b", "a link may only have lowercase letters, digits and single hyphens (my-app-2)"],
      ["a".repeat(31), "a link has at most 30 characters"],
    ]) {
      await dialog.locator("#link-id").fill(typed);
      await state.filter({ hasText: said }).waitFor();
    }
    assert.deepEqual(sent, []);

    // The program's check answers after the last key.
    await dialog.locator("#link-id").fill("other");
    await state.filter({ hasText: "other is taken by another app" }).waitFor();
    await dialog.locator("#link-id").fill("");
    await dialog.locator("#link-id").pressSequentially("my-new");
    await state.filter({ hasText: "This link is free." }).waitFor();
    assert.ok(sent.length >= 2);
    for (const body of sent) assert.deepEqual(Object.keys(body).sort(), ["check", "id", "newId"]);
    assert.ok(sent.every((b) => b.check === true && b.id === "myapp"));
    assert.deepEqual(sent.at(-1), { id: "myapp", newId: "my-new", check: true });
    await keepScreenshot(tab, "app-link-check");

    // Save: the link and the new name in one call, the app opens anew.
    await dialog.locator("#link-name").fill("  My Notes ");
    sent.length = 0;
    const changed = tab.waitForResponse((r) => r.url().endsWith("/api/apps/rename"));
    await dialog.locator("#link-save").click();
    const answer = await (await changed).json();
    assert.deepEqual(sent, [{ id: "myapp", newId: "my-new", check: false, name: "My Notes" }]);
    assert.equal(answer.ok, true);
    assert.equal(answer.url, `http://my-new.localhost:${program.deskPort}/app/my-new/`);
    await tab.waitForFunction(() => location.hash === "#app/my-new");
    await tab.locator("#appbar-name", { hasText: "My Notes" }).waitFor();
    assert.equal(await dialog.isVisible(), false);
    await tab.locator(".tab[data-app='my-new']").waitFor();
    assert.equal(await tab.locator(".tab[data-app='myapp']").count(), 0);
    await tab.locator(".toast", { hasText: "My Notes is now at " + answer.url }).waitFor();
    await tab.frameLocator("iframe[data-app='my-new']").locator("h1", { hasText: "Notes" }).waitFor();
    await keepScreenshot(tab, "app-link-changed");

    const manifest = JSON.parse(await readFile(path.join(program.appsDir, "my-new", "plugin.json"), "utf8"));
    assert.equal(manifest.name, "My Notes");
    assert.equal(await readFile(path.join(program.data, "desk_aliases.json"), "utf8"), '{\n "myapp": "my-new"\n}');
    const old = await request(program.deskPort, "/app/myapp/index.html?a=1");
    assert.equal(old.status, 302);
    assert.equal(old.headers.location, `http://my-new.localhost:${program.deskPort}/app/my-new/index.html?a=1`);

    // A change of the name alone keeps the link; the old link is the app's own.
    await tab.locator("#appbar-link").click();
    await dialog.locator("#link-id").fill("myapp");
    await state.filter({ hasText: "This link is free." }).waitFor();
    await dialog.locator("#link-id").fill("my-new");
    await dialog.locator("#link-name").fill("Notes");
    await dialog.locator("#link-name").press("Enter");
    await tab.locator("#appbar-name", { hasText: /^Notes$/ }).waitFor();
    assert.equal(JSON.parse(await readFile(path.join(program.appsDir, "my-new", "plugin.json"), "utf8")).name, "Notes");
    assert.deepEqual(errors, []);
    await tab.close();
  });

  test("shows the program's refusal and keeps the dialog open", async () => {
    const tab = await browser.context.newPage();
    await tab.goto(program.deskURL + "#app/other");
    await tab.locator("#appbar-name", { hasText: "Other" }).waitFor();
    await tab.locator("#appbar-link").click();
    const dialog = tab.locator("#link-dialog");
    await dialog.locator("#link-name").fill("名".repeat(81));
    await dialog.locator("#link-state", { hasText: "a name has at most 80 characters" }).waitFor();
    await dialog.locator("#link-name").fill("Other");
    // An old link of another app: refused by the check and by Save alike.
    await dialog.locator("#link-id").fill("myapp");
    await dialog.locator("#link-state", { hasText: "myapp is the old link of another app" }).waitFor();
    await dialog.locator("#link-save").click();
    await dialog.locator("#link-state", { hasText: "myapp is the old link of another app" }).waitFor();
    assert.ok(await dialog.isVisible());
    await dialog.locator("#link-cancel").click();
    assert.equal(await dialog.isVisible(), false);
    await tab.close();
  });

  test("a change whose answer is lost on the way shows as made when the program made it", async () => {
    const { tab, errors } = await watchedTab();
    await tab.route("**/api/apps/rename", async (route) => {
      if (JSON.parse(route.request().postData()).check) return route.continue();
      await route.fetch();
      return route.abort("connectionreset");
    });
    await tab.goto(program.deskURL + "#app/other");
    await tab.locator("#appbar-name", { hasText: "Other" }).waitFor();
    await tab.locator("#appbar-link").click();
    const dialog = tab.locator("#link-dialog");
    await dialog.locator("#link-id").fill("other-two");
    await dialog.locator("#link-state", { hasText: "This link is free." }).waitFor();
    await dialog.locator("#link-save").click();
    await tab.waitForFunction(() => location.hash === "#app/other-two");
    await tab.locator(".toast", { hasText: `Other is now at http://other-two.localhost:${program.deskPort}/app/other-two/` }).waitFor();
    assert.equal(await dialog.isVisible(), false);
    await tab.locator("#appbar-name", { hasText: "Other" }).waitFor();
    await access(path.join(program.appsDir, "other-two", "plugin.json"));
    assert.deepEqual(errors, []);
    await tab.close();
  });

  // Two tabs change one app: the second finds the link moved by the first,
  // and says what the program holds, not the name it asked for; a refusal
  // given after the move is said as given.
  test("a change another tab made first is told as the program holds it", async () => {
    const open = async () => {
      const w = await watchedTab();
      await w.tab.goto(program.deskURL + "#app/shop");
      await w.tab.locator("#appbar-name", { hasText: "Shop" }).waitFor();
      await w.tab.locator("#appbar-link").click();
      await w.tab.locator("#link-dialog[open]").waitFor();
      return w;
    };
    const save = async (tab, name, link) => {
      const dialog = tab.locator("#link-dialog");
      await dialog.locator("#link-name").fill(name);
      await dialog.locator("#link-id").fill(link);
      await dialog.locator("#link-state", { hasText: "This link is free." }).waitFor();
      await dialog.locator("#link-save").click();
    };
    const first = await open();
    const second = await open();
    const url = `http://till.localhost:${program.deskPort}/app/till/`;
    await save(first.tab, "Till", "till");
    await first.tab.locator(".toast", { hasText: "Till is now at " + url }).waitFor();

    // The stale tab's Save: the program no longer has "shop".
    const refused = second.tab.waitForResponse((r) => r.url().endsWith("/api/apps/rename") && r.status() === 400);
    await second.tab.locator("#link-dialog #link-name").fill("Counter");
    await second.tab.locator("#link-dialog #link-id").fill("till");
    await second.tab.locator("#link-dialog #link-save").click();
    await refused;
    await second.tab.waitForFunction(() => location.hash === "#app/till");
    await second.tab.locator(".toast", { hasText: "Till is now at " + url }).waitFor();
    assert.equal(await second.tab.locator(".toast", { hasText: "Counter" }).count(), 0);
    assert.equal(JSON.parse(await readFile(path.join(program.appsDir, "till", "plugin.json"), "utf8")).name, "Till");

    // A refusal that comes after the link moved (the name could not be
    // written) stays a refusal.
    const failed = "the link changed, but the name did not: plugin.json: no space left on device";
    await second.tab.route("**/api/apps/rename", async (route) => {
      if (JSON.parse(route.request().postData()).check) return route.continue();
      await route.fetch();
      return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ ok: false, error: failed }) });
    });
    await second.tab.locator("#appbar-name", { hasText: "Till" }).waitFor();
    await second.tab.locator("#appbar-link").click();
    await save(second.tab, "Till Two", "till-two");
    const dialog = second.tab.locator("#link-dialog");
    await dialog.locator("#link-state", { hasText: failed }).waitFor();
    assert.ok(await dialog.isVisible());
    assert.equal(await second.tab.locator(".toast", { hasText: "Till Two" }).count(), 0);
    await dialog.locator("#link-cancel").click();
    assert.deepEqual(first.errors, []);
    assert.deepEqual(second.errors, []);
    await first.tab.close();
    await second.tab.close();
  });

  test("a new app's link moves to the name the AI gave it", async () => {
    const { tab, errors, sent } = await watchedTab();
    // The first try finds the build still holding the app.
    let held = false;
    await tab.route("**/api/apps/rename", (route) => {
      if (held) return route.continue();
      held = true;
      return route.fulfill({
        status: 200,
        contentType: "application/json",
        body: JSON.stringify({ ok: false, error: "Gym Log is being built or has a run going: change its link when that finishes" }),
      });
    });
    await tab.goto(program.deskURL);
    await tab.locator("#new-app").click();
    await tab.locator("#build-prompt").fill("build an app for the gym");
    await tab.locator("#build-send").click();
    await tab.locator(".build-entry", { hasText: "Done: the app is open." }).waitFor();
    await tab.waitForFunction(() => location.hash === "#app/gym-log");
    await tab.locator("#appbar-name", { hasText: "Gym Log" }).waitFor();
    await tab.frameLocator("iframe[data-app='gym-log']").locator("h1", { hasText: "Gym Log" }).waitFor();
    assert.equal(await tab.locator("#build-head").textContent(), "Change Gym Log");

    assert.ok(sent.length >= 2, JSON.stringify(sent));
    for (const body of sent) assert.deepEqual(body, { id: "app-for-the-gym", newId: "gym-log", check: false });
    assert.equal(JSON.parse(await readFile(path.join(program.data, "desk_aliases.json"), "utf8"))["app-for-the-gym"], "gym-log");
    // The chat went with the app's history, saved before the move.
    const chatFile = path.join(program.data, "desk-apps-history", "gym-log", "chat.json");
    const chat = JSON.parse(await readFile(chatFile, "utf8"));
    assert.ok(chat.some((e) => e.role === "user" && e.text === "build an app for the gym"), JSON.stringify(chat));
    await assert.rejects(access(path.join(program.appsDir, "app-for-the-gym")));
    await assert.rejects(access(path.join(program.data, "desk-apps-history", "app-for-the-gym")));
    assert.deepEqual(errors, []);
    await tab.close();
  });

  test("a new app's link moved with the answer lost on the way is followed under the new link", async () => {
    await writeFile(program.scenarioFile, JSON.stringify({
      steps: [
        { tool: "write_file", input: { path: "plugin.json", content: JSON.stringify({ name: "Swim Log", icon: "🏊" }) } },
        { tool: "write_file", input: { path: "index.html", content: page("Swim Log") } },
        { text: "Your swim log is ready." },
      ],
    }));
    const { tab, errors, sent } = await watchedTab();
    // The program moves the app; its answer never reaches the page.
    let lost = false;
    await tab.route("**/api/apps/rename", async (route) => {
      if (lost) return route.continue();
      lost = true;
      await route.fetch();
      return route.abort("connectionreset");
    });
    await tab.goto(program.deskURL);
    await tab.locator("#new-app").click();
    await tab.locator("#build-prompt").fill("build an app for swimming");
    await tab.locator("#build-send").click();
    await tab.locator(".build-entry", { hasText: "Done: the app is open." }).waitFor();
    await tab.waitForFunction(() => location.hash === "#app/swim-log");
    await tab.locator("#appbar-name", { hasText: "Swim Log" }).waitFor();
    assert.equal(await tab.locator("#build-head").textContent(), "Change Swim Log");
    assert.ok(lost);
    assert.deepEqual(sent[0], { id: "app-for-swimming", newId: "swim-log", check: false });
    // The chat went with the app, and nothing is kept under the old link.
    const chat = JSON.parse(await readFile(path.join(program.data, "desk-apps-history", "swim-log", "chat.json"), "utf8"));
    assert.ok(chat.some((e) => e.role === "user" && e.text === "build an app for swimming"), JSON.stringify(chat));
    await tab.locator("#build-prompt").fill("more");
    await tab.evaluate(() => new Promise((r) => setTimeout(r, 600)));
    await assert.rejects(access(path.join(program.data, "desk-apps-history", "app-for-swimming")));
    assert.deepEqual(errors, []);
    await tab.close();
  });
});
