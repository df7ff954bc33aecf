// The research view against the real program: a project's page with its
// topics, findings and a tracked number shown as a Markdown table, the kit
// dialog, and a discussion answer's finding and track cards kept onto the
// project (the stand-in agent answers). Screenshots are kept under
// build/browser-artifacts/.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFile, readdir, writeFile } from "node:fs/promises";
import path from "node:path";
import { holdAsk, keepScreenshot, launchBrowser, pageOp as call } from "./support/browser.mjs";
import { clearToasts, cutLooks, loseNextAnswer, pressAcrossRedraw } from "./support/hurried.mjs";
import { startProgram } from "./support/program.mjs";

const MANIFEST = JSON.stringify({ name: "Prices", icon: "💹", entry: "index.html", version: 1, permissions: [] });
const PAGE = "<!doctype html><title>Prices</title><h1>Prices</h1>";
const SPACES = {
  v: 1,
  current: "lab",
  spaces: [
    { id: "lab", kind: "own", name: "Price study", icon: "🔬", groups: [{ id: "g0", ids: ["prices"] }], research: true },
    { id: "plain", kind: "own", name: "Plain", icon: "📁", groups: [] },
  ],
};
const TABLE = "printf '| day | sales |\\n|---|--:|\\n| Mon | 3 |\\n| Tue | 4 |\\n'";

let program;
let browser;
let dir;
let scenarioFile;

before(async () => {
  program = await startProgram({
    apps: {
      prices: { "plugin.json": MANIFEST, "index.html": PAGE },
      tally: { "plugin.json": JSON.stringify({ name: "Tally", icon: "🧮", entry: "index.html", version: 1, permissions: [] }), "index.html": PAGE },
    },
    agent: { scenario: { steps: [{ text: "Hello." }] }, file: true },
  });
  ({ dir, scenarioFile } = program);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

async function research(page, op, body = {}) {
  const answer = await call(page, "research", { op, space: "lab", ...body });
  assert.equal(answer.ok, true, op + ": " + JSON.stringify(answer));
  return answer;
}

async function newPage() {
  const page = await browser.context.newPage();
  page.setDefaultTimeout(60000);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  return { page, errors };
}

// A new page on the desk, with the spaces stored (a test run alone finds
// none stored by the first test).
async function labPage() {
  const { page, errors } = await newPage();
  await page.goto(program.deskURL);
  const prefs = await call(page, "prefs", {});
  if (!prefs.prefs["desk:spaces"]) assert.equal((await call(page, "prefs", { set: { "desk:spaces": SPACES } })).ok, true);
  return { page, errors };
}

const texts = (locator) => locator.evaluateAll((nodes) => nodes.map((n) => n.textContent));

test("the research page shows topics, findings, a tracked number as a Markdown table, and makes a kit", async () => {
  const { page, errors } = await newPage();
  await page.goto(program.deskURL);
  assert.equal((await call(page, "prefs", { set: { "desk:spaces": SPACES } })).ok, true);
  await research(page, "set", { question: "Why do prices drift?", goal: "Set <b>better</b> prices" });
  await research(page, "add", { finding: { outcome: "decision", title: "Use the nightly feed", tldr: "It is complete." } });
  const two = await research(page, "add", {
    finding: { outcome: "result", title: "Drift is 2%", evidence: ["https://example.org/a", "app:prices#week=3"] },
  });
  const twoID = two.project.findings.find((f) => f.title === "Drift is 2%").id;
  await research(page, "add", { finding: { outcome: "result", title: "Drift is 3% <b>over a year</b>", supersedes: twoID } });
  const led = await research(page, "lead_add", { lead: { text: "Does caching help?" } });
  const lead = led.project.leads.find((l) => l.text === "Does caching help?");
  await research(page, "add", { finding: { outcome: "winner", title: "Caching halves the load", topic: lead.id } });
  const tracked = await research(page, "number_add", { number: { title: "Weekly sales", command: TABLE } });
  const number = tracked.project.numbers[0];

  // The list of projects with its counts; a plain space is not among them.
  await page.goto(program.deskURL + "#research");
  const card = page.locator('.rs-project[data-space="lab"]');
  await card.waitFor();
  assert.equal(await page.locator('.rs-project[data-space="plain"]').count(), 0);
  assert.equal(await card.locator(".rs-project-question").textContent(), "Why do prices drift?");
  assert.equal(await card.locator(".rs-project-counts").textContent(), "2 findings · 1 decisions");
  await card.locator("a").click();

  // The main topic: decisions first, the replaced finding folded away, the
  // store's words as text.
  await page.locator(".rs-findings .rs-finding").first().waitFor();
  assert.equal(await page.locator(".rs-question .rs-text").textContent(), "Why do prices drift?");
  assert.equal(await page.locator(".rs-goal .rs-text").textContent(), "Set <b>better</b> prices");
  assert.deepEqual(await texts(page.locator(".rs-topic .rs-topic-text")), ["Why do prices drift?", "Does caching help?"]);
  const shown = page.locator(".rs-findings > .rs-finding-list > .rs-finding .rs-finding-title");
  assert.deepEqual(await texts(shown), ["Use the nightly feed", "Drift is 3% <b>over a year</b>"]);
  assert.equal(await page.locator(".rs-finding-title b").count(), 0);
  assert.equal(await page.locator(".rs-replaced summary").textContent(), "Replaced findings (1)");
  assert.match(await page.locator('.rs-finding', { hasText: "Drift is 3%" }).first().locator(".rs-meta").textContent(), /replaces “Drift is 2%”/);
  assert.equal(await page.locator('.rs-replaced a[href="https://example.org/a"]').count(), 1);
  assert.equal(await page.locator(".rs-replaced .rs-instrument").textContent(), "app:prices#week=3");

  // The tracked number: never run, then refreshed with its button.
  const row = page.locator(`.rs-number[data-id="${number.id}"]`);
  assert.equal(await row.locator(".rs-number-age").textContent(), "Not run yet.");
  assert.equal(await row.locator(".rs-number-cmd code").textContent(), TABLE);
  await row.locator(".rs-number-run").click();
  await page.locator(`.rs-number[data-id="${number.id}"][data-shown="md"] table`).waitFor();
  assert.deepEqual(await texts(row.locator("th")), ["day", "sales"]);
  assert.deepEqual(await texts(row.locator("tbody td")), ["Mon", "3", "Tue", "4"]);
  assert.equal(await row.locator("tbody td").nth(1).evaluate((n) => n.style.textAlign), "right");
  const stored = (await research(page, "get")).project.numbers[0];
  assert.equal(stored.last.ok, true);
  assert.ok(!stored.last.text.startsWith("exit 0"), stored.last.text);

  // Its own refresh is kept per number in the browser.
  await row.locator(".rs-number-auto").selectOption("5");
  assert.equal(await page.evaluate((k) => localStorage.getItem(k), "desk:research:refresh:lab/" + number.id), "5");

  // A new finding on the other topic, kept with the form.
  await page.locator(".rs-topic", { hasText: "Does caching help?" }).click();
  assert.deepEqual(await texts(shown), ["Caching halves the load"]);
  await page.locator(".rs-finding-add").click();
  await page.locator(".rs-finding-form .rs-form-outcome").selectOption("gotcha");
  await page.locator(".rs-finding-form .rs-form-title").fill("Cold caches lie");
  await page.locator(".rs-finding-form .rs-form-evidence").fill("bench.txt\n\nrun 3");
  await page.locator(".rs-form-keep").click();
  await page.locator(".rs-finding-title", { hasText: "Cold caches lie" }).waitFor();
  const kept = (await research(page, "get")).project.findings.find((f) => f.title === "Cold caches lie");
  assert.deepEqual([kept.outcome, kept.topic, kept.by, kept.evidence], ["gotcha", lead.id, "you", ["bench.txt", "run 3"]]);
  await keepScreenshot(page, "research-project");

  // A dataset and the method, kept through their forms.
  await page.locator(".rs-data-add").click();
  await page.locator(".rs-data-form .rs-data-name").fill("Sales <export>");
  await page.locator(".rs-data-form .rs-data-where").fill("db1:/data/sales.csv");
  await page.locator('.rs-data-form button[type="submit"]').click();
  await page.locator(".rs-data strong", { hasText: "Sales <export>" }).waitFor();
  await page.locator(".rs-method .rs-edit").click();
  await page.locator(".rs-edit-method").fill("Times in UTC.\nThe week starts on Monday.");
  await page.locator(".rs-method button.primary").click();
  await page.locator(".rs-method .rs-text", { hasText: "Times in UTC." }).waitFor();
  const noted = (await research(page, "get")).project;
  assert.equal(noted.method, "Times in UTC.\nThe week starts on Monday.");
  assert.deepEqual([noted.data[0].name, noted.data[0].where], ["Sales <export>", "db1:/data/sales.csv"]);

  // A space that opens on its research page, and its drawing on request.
  await page.locator(".rs-open-here").check();
  for (let i = 0; i < 100; i++) {
    const prefs = await call(page, "prefs", {});
    if (prefs.prefs["desk:spaces"].spaces.find((x) => x.id === "lab").view === "research") break;
    await page.waitForTimeout(50);
  }
  await page.goto(program.deskURL + "#space/lab");
  await page.waitForURL(/#research\/lab$/);
  await page.locator(".rs-drawing").click();
  await page.locator("#view-space:not([hidden])").waitFor();
  await keepScreenshot(page, "research-readme-way");
  await page.locator("#space-research-button:not([hidden])").waitFor();
  assert.match(page.url(), /#space\/lab$/);
  await page.locator("#space-research-button").click();
  await page.waitForURL(/#research\/lab$/);

  // Reloaded, the page keeps the number's refresh choice.
  await page.reload();
  await page.locator(`.rs-number[data-id="${number.id}"] .rs-number-auto`).waitFor();
  assert.equal(await page.locator(`.rs-number[data-id="${number.id}"] .rs-number-auto`).inputValue(), "5");

  // The kit dialog: a new folder, then the same folder again.
  const kitDir = path.join(dir, "kit");
  await page.locator(".rs-kit").click();
  await page.locator(".rs-kit-dir").fill(kitDir);
  await page.locator(".rs-kit-make").click();
  await page.locator('.rs-kit-state:is([data-kind="done"], [data-kind="error"])').waitFor();
  assert.equal(await page.locator(".rs-kit-state").textContent(), "The kit is in " + kitDir + ".");
  const project = JSON.parse(await readFile(path.join(kitDir, "research", "project.json"), "utf8"));
  assert.equal(project.question, "Why do prices drift?");
  assert.equal((await readdir(path.join(kitDir, "research", "findings"))).length, 5);
  assert.equal(JSON.parse(await readFile(path.join(kitDir, "tessary-space.json"), "utf8")).research, true);
  await keepScreenshot(page, "research-kit");
  await page.locator(".rs-kit-close").click();
  // The README's way to open the kit, followed word for word on a desk
  // that shows another space (this one opens on its research page).
  const readme = await readFile(path.join(kitDir, "README.md"), "utf8");
  const way = /choose (.+?) → (.+?) → (.+?…)\./.exec(readme);
  assert.ok(way, readme);
  const spacesNow = (await call(page, "prefs", {})).prefs["desk:spaces"];
  const setSpaces = async (value) => {
    const rev = Number((await call(page, "prefs", {})).prefs["desk:spaces:rev"]) || 0;
    assert.equal((await call(page, "prefs", { set: { "desk:spaces": value }, base: { "desk:spaces": rev } })).ok, true);
  };
  await setSpaces({ ...spacesNow, current: "plain" });
  await page.goto(program.deskURL + "#apps");
  await page.locator("nav.rail a").getByText(way[1], { exact: true }).click();
  await page.waitForFunction(() => document.querySelector("#space-pick").value === "plain");
  // The full-width plus is drawn as the plus sign, which every font has.
  await page.locator("#view-space .view-head button").getByText(way[2].normalize("NFKC"), { exact: true }).click();
  await page.locator(".space-menu-pop button").getByText(way[3], { exact: true }).click();
  await page.locator(".fb-dlg h2", { hasText: "Open a project folder as a space" }).waitFor();
  await page.locator(".fb-dlg .fb-cancel").click();
  await setSpaces(spacesNow);
  await page.goto(program.deskURL + "#research/lab");
  await page.locator(".rs-kit").click();
  assert.equal(await page.locator(".rs-kit-dir").inputValue(), kitDir);
  await page.locator(".rs-kit-make").click();
  await page.locator('.rs-kit-state[data-kind="error"]').waitFor();
  assert.equal(await page.locator(".rs-kit-state").textContent(), "choose a new or empty folder for the kit");
  await page.locator(".rs-kit-close").click();
  assert.deepEqual(errors, []);
  await page.close();
});

test("a press on one tracked number's button while another's run comes back still acts", async () => {
  const { page, errors } = await newPage();
  await page.goto(program.deskURL);
  // The project of the first case, or a new one when this case runs alone.
  const prefs = await call(page, "prefs", {});
  if (!prefs.prefs["desk:spaces"]) assert.equal((await call(page, "prefs", { set: { "desk:spaces": SPACES } })).ok, true);
  const numbers = {};
  for (const title of ["First count", "Second count"]) {
    const added = await research(page, "number_add", { number: { title, command: "echo " + title.split(" ")[0] } });
    numbers[title] = added.project.numbers.find((n) => n.title === title).id;
  }
  // The second number's run is answered only once the press on the first
  // one's button is under way (below it, so its answer moves nothing).
  let release;
  const held = new Promise((r) => (release = r));
  await page.route("**/api/apps/research", async (route) => {
    const body = JSON.parse(route.request().postData() || "{}");
    if (body.op === "number_run" && body.id === numbers["Second count"]) await held;
    await route.continue();
  });
  await page.goto(program.deskURL + "#research/lab");
  const first = page.locator(`.rs-number[data-id="${numbers["First count"]}"]`);
  const second = page.locator(`.rs-number[data-id="${numbers["Second count"]}"]`);
  await second.locator(".rs-number-run").click();
  await second.locator(".rs-number-age", { hasText: "Running" }).waitFor();
  await pressAcrossRedraw(page, first.locator(".rs-number-run"), async () => {
    release();
    await second.locator(".rs-number-text", { hasText: "Second" }).waitFor();
  }, () => first.locator(".rs-number-text", { hasText: "First" }).waitFor());
  for (const id of Object.values(numbers)) await research(page, "number_delete", { id });
  assert.deepEqual(errors, []);
  await page.close();
});

test("a number's run that goes on past a reload or a lost answer is followed to its result", async () => {
  const { page, errors } = await labPage();
  // The held command says it started through one pipe, then waits for a
  // word through the other.
  const started = path.join(dir, "run-started");
  const gate = path.join(dir, "run-gate");
  execFileSync("mkfifo", [started, gate]);
  const held = `echo x > ${started}; head -c1 ${gate} >/dev/null; echo after-reload`;
  const cases = [
    { name: "reloaded while it runs", title: "Held count", command: held, shown: "after-reload", reload: true },
    { name: "its answer lost", title: "Lost count", command: "echo after-loss", shown: "after-loss", lose: true },
  ];
  for (const c of cases) {
    const added = await research(page, "number_add", { number: { title: c.title, command: c.command } });
    const id = added.project.numbers.find((n) => n.title === c.title).id;
    // Opened anew, with the number just added.
    await page.goto(program.deskURL + "#research");
    await page.goto(program.deskURL + "#research/lab");
    const row = page.locator(`.rs-number[data-id="${id}"]`);
    if (c.lose) await loseNextAnswer(page, "**/api/apps/research", (b) => b.op === "number_run");
    await row.locator(".rs-number-run").click();
    if (c.reload) {
      await readFile(started);
      await page.reload();
      await row.locator(".rs-number-age", { hasText: "Running" }).waitFor();
      assert.equal(await row.locator(".rs-number-run").isDisabled(), true, c.name);
      await writeFile(gate, "x");
    }
    await row.locator(".rs-number-text", { hasText: c.shown }).waitFor();
    assert.equal(await row.locator(".rs-number-run").isDisabled(), false, c.name);
    assert.equal((await research(page, "get")).running, undefined, c.name);
    await research(page, "number_delete", { id });
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test("a finding card and a track card in a discussion answer are kept onto the project", async () => {
  const { page, errors } = await newPage();
  await page.goto(program.deskURL);
  const before = await research(page, "get");
  const lead = before.project.leads.find((l) => l.text === "Does caching help?");
  assert.ok(lead, JSON.stringify(before.project.leads));
  const finding = {
    project: "lab", outcome: "Winner", title: "The cache <i>halves</i> the load", tldr: "Load fell from 8 to 4.",
    evidence: ["app:prices#week=3"], lead: lead.id, next: ["Does it hold at peak?", "And at night?", "On Sundays?", "Too many"],
  };
  const track = { project: "lab", title: "Load by hour", on: "", command: "printf '## Load\\n- 8 before\\n- 4 after\\n'" };
  const second = { project: "lab", outcome: "note", title: "Peak is not measured yet" };
  const answer = "Caching cut the load in half.\n\n```finding\n" + JSON.stringify(finding) + "\n```\n\n```finding\n" +
    JSON.stringify(second) + "\n```\n\n```track\n" +
    JSON.stringify(track) + "\n```\n\n```json\n{\"stays\": true}\n```";
  await writeFile(scenarioFile, JSON.stringify({
    steps: [{ tool: "watch_job", input: { check: "false", note: "pull the <logs>", every: 3600 } }, { text: answer }],
  }));

  // The topic's own discussion: a thread made for it and kept on the lead.
  await page.goto(program.deskURL + "#research/lab");
  await page.locator(".rs-topic", { hasText: "Does caching help?" }).click();
  await page.locator(".rs-topic-discuss").click();
  await page.locator("#discuss").waitFor();
  const withThread = (await research(page, "get")).project.leads.find((l) => l.id === lead.id);
  assert.ok(withThread.thread, JSON.stringify(withThread));
  await page.locator('.discuss-threads button[aria-current="true"]', { hasText: "Does caching help?" }).waitFor();

  await page.locator(".discuss-form textarea").fill("does the cache help?");
  await page.locator(".discuss-send").click();
  const findingCard = page.locator('.rs-card[data-kind="finding"]').first();
  await findingCard.waitFor();
  const entry = page.locator('.discuss-entry[data-role="ai"]').last();
  const said = await entry.evaluate((n) => [...n.childNodes].filter((c) => c.nodeType === 3).map((c) => c.textContent).join(""));
  assert.equal(said, 'Caching cut the load in half.\n\n```json\n{"stays": true}\n```');
  assert.equal(await findingCard.locator(".rs-finding-title").textContent(), "The cache <i>halves</i> the load");
  assert.equal(await findingCard.locator(".rs-finding-title i").count(), 0);
  assert.deepEqual(await texts(findingCard.locator(".rs-card-next li")), ["Does it hold at peak?", "And at night?", "On Sundays?"]);
  await keepScreenshot(page, "research-cards");

  await findingCard.locator(".rs-card-keep").click();
  await page.locator('.rs-card[data-kind="finding"][data-state="kept"]').waitFor();
  assert.equal(await findingCard.locator(".rs-card-state").textContent(), "Kept on the project page.");

  // The second card is edited first, then kept.
  const secondCard = page.locator('.rs-card[data-kind="finding"]').nth(1);
  await secondCard.locator(".rs-card-edit").click();
  await secondCard.locator(".rs-form-outcome").selectOption("gotcha");
  await secondCard.locator(".rs-form-title").fill("Peak load is not measured yet");
  await secondCard.locator(".rs-card-keep").click();
  await page.locator('.rs-card[data-kind="finding"][data-state="kept"]').nth(1).waitFor();
  let project = (await research(page, "get")).project;
  const kept = project.findings.find((f) => f.title === "The cache <i>halves</i> the load");
  assert.ok(kept, JSON.stringify(project.findings));
  assert.deepEqual(
    [kept.outcome, kept.by, kept.lead, kept.topic, kept.detail, kept.evidence],
    ["winner", "suggested", lead.id, lead.id, 'Caching cut the load in half.\n\n```json\n{"stays": true}\n```', ["app:prices#week=3"]],
  );
  const answered = project.leads.find((l) => l.id === lead.id);
  assert.deepEqual([answered.status, answered.answer], ["answered", kept.id]);
  const opened = project.leads.filter((l) => l.from === kept.id).map((l) => l.text);
  assert.deepEqual(opened, ["Does it hold at peak?", "And at night?", "On Sundays?"]);
  const edited = project.findings.find((f) => f.title === "Peak load is not measured yet");
  assert.deepEqual([edited && edited.outcome, edited && edited.by], ["gotcha", "suggested"]);

  const trackCard = page.locator('.rs-card[data-kind="track"]');
  await trackCard.locator(".rs-card-keep").click();
  await page.locator('.rs-card[data-kind="track"][data-state="ran-ok"]').waitFor();
  project = (await research(page, "get")).project;
  const number = project.numbers.find((n) => n.title === "Load by hour");
  assert.ok(number && number.last && number.last.ok, JSON.stringify(project.numbers));
  assert.equal(number.last.text.trim(), "## Load\n- 8 before\n- 4 after");
  assert.equal(number.topic, lead.id);

  // The page behind shows the kept finding and the number as Markdown.
  await page.locator("main .rs-finding-title", { hasText: "The cache <i>halves</i> the load" }).waitFor();
  await page.locator(`.rs-number[data-id="${number.id}"][data-shown="md"] h4`, { hasText: "Load" }).waitFor();

  // What became of the cards is kept with the chat: opened again, they
  // cannot be kept twice.
  // The page saves the chat after the card's state is shown: its write may
  // still be on the way.
  let last;
  for (const deadline = Date.now() + 30000; ; await page.waitForTimeout(100)) {
    const chat = await call(page, "chat", { id: "space:lab", kind: "discuss", thread: withThread.thread });
    last = chat.log.filter((e) => e.role === "ai").pop();
    if ((last.cards && last.cards[2]) || Date.now() > deadline) break;
  }
  assert.deepEqual(last.cards, { 0: "kept", 1: "kept", 2: "ran-ok" });
  // The project page lists the space's watch; its button opens the thread.
  await page.reload();
  const watch = page.locator(".rs-watch");
  await watch.waitFor();
  assert.match(await watch.textContent(), /^Waiting for: pull the <logs> \(since .+\)\. Your AI continues when it ends\. Open its discussion$/);
  await watch.locator(".rs-watch-open").click();
  await page.locator('.discuss-threads button[aria-current="true"]', { hasText: "Does caching help?" }).waitFor();
  await page.locator('.rs-card[data-kind="finding"][data-state="kept"]').nth(1).waitFor();
  assert.equal(await page.locator(".rs-card-keep").count(), 0);
  assert.equal(await page.locator('.rs-card[data-kind="finding"]').nth(1).locator(".rs-finding-title").textContent(), "Peak load is not measured yet");
  await keepScreenshot(page, "research-cards-kept");
  assert.deepEqual(errors, []);
  await page.goto("about:blank");
  await page.close();
});

test("a look at the watches that gets no answer leaves the project's watch listed", async () => {
  const { page, errors } = await newPage();
  const cutWatches = await cutLooks(page, "**/api/apps/watches");
  // The watch the discussion above set is still waiting.
  await page.goto(program.deskURL + "#research/lab");
  const watch = page.locator(".rs-watch", { hasText: "pull the <logs>" });
  await watch.waitFor();
  await page.evaluate(() => {
    window.__watchGone = false;
    new MutationObserver(() => {
      if (![...document.querySelectorAll(".rs-watch")].some((li) => li.textContent.includes("pull the <logs>"))) window.__watchGone = true;
    }).observe(document.body, { childList: true, subtree: true });
  });
  // The project page and the desk's notes of finished watches each look:
  // two looks cut are one of the project page's at least.
  await cutWatches(2);
  await page.waitForResponse((r) => r.url().endsWith("/api/apps/watches") && r.status() === 200);
  await watch.waitFor();
  assert.equal(await page.evaluate(() => window.__watchGone), false, "the watch went off the project page while it waited");
  assert.deepEqual(errors, []);
  await page.close();
});

test("a finding whose answer was lost is kept once when Keep is pressed again, from the form and from a card", async () => {
  const { page, errors } = await labPage();
  // The next "add" reaches the program, but its answer never comes back.
  let lose = 0;
  await page.route("**/api/apps/research", async (route) => {
    const body = JSON.parse(route.request().postData() || "{}");
    if (body.op === "add" && lose > 0) {
      lose--;
      await route.fetch();
      await route.abort("connectionreset");
      return;
    }
    await route.continue();
  });
  const titled = async (title) => (await research(page, "get")).project.findings.filter((f) => f.title === title).length;

  await page.goto(program.deskURL + "#research/lab");
  await page.locator(".rs-finding-add").click();
  await page.locator(".rs-finding-form .rs-form-title").fill("Lost answers repeat nothing");
  lose = 1;
  await page.locator(".rs-form-keep").click();
  await page.locator("#toasts .toast").first().waitFor();
  assert.equal(lose, 0);
  // The form is still open: the person presses Keep again.
  await page.locator(".rs-form-keep").click();
  await page.locator(".rs-findings .rs-finding-title", { hasText: "Lost answers repeat nothing" }).first().waitFor();
  await page.locator(".rs-finding-form").waitFor({ state: "detached" });
  assert.equal(await titled("Lost answers repeat nothing"), 1);

  // A card of a discussion answer, the same way.
  const card = { project: "lab", outcome: "note", title: "Cards are kept once" };
  await writeFile(scenarioFile, JSON.stringify({ steps: [{ text: "Noted.\n\n```finding\n" + JSON.stringify(card) + "\n```" }] }));
  await page.locator(".rs-discuss").click();
  await page.locator("#discuss").waitFor();
  await page.locator(".discuss-form textarea").fill("what do we know?");
  await page.locator(".discuss-send").click();
  const shown = page.locator('.rs-card[data-kind="finding"]', { hasText: "Cards are kept once" }).last();
  await shown.waitFor();
  lose = 1;
  await shown.locator(".rs-card-keep").click();
  await shown.locator(".rs-card-keep:not([disabled])").waitFor();
  assert.equal(lose, 0);
  await shown.locator(".rs-card-keep").click();
  await shown.locator(".rs-card-state", { hasText: "Kept on the project page." }).waitFor();
  assert.equal(await titled("Cards are kept once"), 1);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a card whose keep is on its way when its chat is read again is kept once, and stays kept", async () => {
  const { page, errors } = await labPage();
  const finding = { project: "lab", outcome: "note", title: "Redrawn cards keep once" };
  const track = { project: "lab", title: "Redrawn count", on: "", command: "printf '3\\n'" };
  await writeFile(scenarioFile, JSON.stringify({ steps: [{ text: "Seen.\n\n```finding\n" + JSON.stringify(finding) + "\n```\n\n```track\n" + JSON.stringify(track) + "\n```" }] }));
  await page.goto(program.deskURL + "#research/lab");
  await page.locator(".rs-discuss").click();
  await page.locator("#discuss").waitFor();
  await page.locator(".discuss-form textarea").fill("what is redrawn?");
  await page.locator(".discuss-send").click();
  const findingCard = page.locator('.rs-card[data-kind="finding"]', { hasText: "Redrawn cards keep once" });
  const trackCard = page.locator('.rs-card[data-kind="track"]', { hasText: "Redrawn count" });
  await findingCard.waitFor();
  await page.locator(".discuss-send:not([disabled])").waitFor();
  const thread = await page.locator('.discuss-threads button[aria-current="true"]').getAttribute("data-thread");

  const keepAdd = await holdAsk(page, "**/api/apps/research", (r) => JSON.parse(r.postData() || "{}").op === "add");
  const trackAdd = await holdAsk(page, "**/api/apps/research", (r) => JSON.parse(r.postData() || "{}").op === "number_add");
  await findingCard.locator(".rs-card-keep").click();
  await trackCard.locator(".rs-card-keep").click();
  await Promise.all([keepAdd.held, trackAdd.held]);
  // The thread picked again: its chat is read and drawn anew while both keeps wait.
  const read = page.waitForResponse((r) => r.url().endsWith("/api/apps/chat") && !JSON.parse(r.request().postData() || "{}").log);
  await page.locator(`.discuss-threads button[data-thread="${thread}"]`).click();
  await read;
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await findingCard.count(), 1);
  assert.equal(await findingCard.locator(".rs-card-keep[disabled]").count(), 1, "the card drawn again offered Keep while its keep was on its way");
  assert.equal(await trackCard.locator(".rs-card-keep[disabled]").count(), 1);
  await keepAdd.release();
  await trackAdd.release();
  await findingCard.locator(".rs-card-state", { hasText: "Kept on the project page." }).waitFor();
  await page.locator('.rs-card[data-kind="track"][data-state]', { hasText: "Redrawn count" }).waitFor();
  const project = (await research(page, "get")).project;
  assert.equal(project.findings.filter((f) => f.title === "Redrawn cards keep once").length, 1);
  assert.equal(project.numbers.filter((n) => n.title === "Redrawn count").length, 1);
  // What became of the cards is kept with the chat that was read again.
  let last;
  for (const deadline = Date.now() + 30000; ; await page.waitForTimeout(100)) {
    const chat = await call(page, "chat", { id: "space:lab", kind: "discuss", thread });
    last = chat.log.filter((e) => e.role === "ai").pop();
    if ((last.cards && last.cards[0] && last.cards[1]) || Date.now() > deadline) break;
  }
  assert.equal(last.cards && last.cards[0], "kept");
  assert.match(String(last.cards && last.cards[1]), /^ran-(ok|bad)$/);
  for (const n of project.numbers.filter((x) => x.title === "Redrawn count")) await research(page, "number_delete", { id: n.id });
  assert.deepEqual(errors, []);
  await page.close();
});

test("Suggest pressed again after its answer was lost shows what the AI answered, asking it once", async () => {
  const { page, errors } = await labPage();
  assert.equal((await call(page, "notes", { scope: "space:lab", text: "We tried the nightly feed.\n" })).ok, true);
  const agentLog = path.join(dir, "agent-suggest.log");
  const proposals = [{ outcome: "winner", title: "The feed is late on Mondays" }];
  await writeFile(scenarioFile, JSON.stringify({ log: agentLog, steps: [{ text: JSON.stringify(proposals) }] }));
  const { lost } = await loseNextAnswer(page, "**/api/apps/research", (b) => b.op === "suggest");
  await page.goto(program.deskURL + "#research/lab");
  await page.locator(".rs-suggest").click();
  await page.locator("#toasts .toast", { hasText: "No answer came from Tessary" }).first().waitFor();
  await lost;
  await page.locator(".rs-suggest:not([disabled])").click();
  await page.locator(".rs-proposal", { hasText: "The feed is late on Mondays" }).waitFor();
  const starts = (await readFile(agentLog, "utf8")).split("\n").filter(Boolean).map((l) => JSON.parse(l)).filter((e) => e.event === "start");
  assert.equal(starts.length, 1, "the AI was asked " + starts.length + " times");
  assert.deepEqual(errors, []);
  await page.close();
});

test("Suggest on its way when the page is reloaded shows what the AI answered, asking it once", async () => {
  const { page, errors } = await labPage();
  assert.equal((await call(page, "notes", { scope: "space:lab", text: "We tried the nightly feed.\n" })).ok, true);
  const agentLog = path.join(dir, "agent-suggest-reload.log");
  // The AI says it was asked through a pipe, then waits for a file.
  const asked = path.join(dir, "suggest-asked");
  const go = path.join(dir, "suggest-go");
  execFileSync("mkfifo", [asked]);
  const proposals = [{ outcome: "cause", title: "The feed is late after a reload" }];
  await writeFile(scenarioFile, JSON.stringify({
    log: agentLog,
    steps: [{ shell: `echo x > ${asked}` }, { wait_file: go }, { text: JSON.stringify(proposals) }],
  }));
  await page.goto(program.deskURL + "#research/lab");
  await page.locator(".rs-suggest").click();
  await readFile(asked);
  await page.reload();
  await page.locator(".rs-proposals").waitFor();
  await writeFile(go, "");
  await page.locator(".rs-proposal", { hasText: "The feed is late after a reload" }).waitFor();
  const starts = (await readFile(agentLog, "utf8")).split("\n").filter(Boolean).map((l) => JSON.parse(l)).filter((e) => e.event === "start");
  assert.equal(starts.length, 1, "the AI was asked " + starts.length + " times");
  // Answered, it is not asked for again when the page opens anew.
  await page.reload();
  await page.locator(".rs-suggest:not([disabled])").waitFor();
  assert.equal(await page.locator(".rs-proposals").count(), 0);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a proposal kept while the proposals are drawn again is taken off the list alone, and kept once", async () => {
  const { page, errors } = await labPage();
  assert.equal((await call(page, "notes", { scope: "space:lab", text: "We tried the nightly feed.\n" })).ok, true);
  const titles = ["Drawn again first", "Drawn again kept", "Drawn again last"];
  await writeFile(scenarioFile, JSON.stringify({ steps: [{ text: JSON.stringify(titles.map((title) => ({ outcome: "note", title }))) }] }));
  await page.goto(program.deskURL + "#research/lab");
  await page.locator(".rs-suggest").click();
  const proposal = (title) => page.locator(".rs-proposal", { hasText: title });
  await proposal(titles[2]).waitFor();
  const keep = await holdAsk(page, "**/api/apps/research", (r) => JSON.parse(r.postData() || "{}").op === "add");
  await proposal(titles[1]).locator(".rs-proposal-keep").click();
  await keep.held;
  // Another proposal dropped while the keep waits: the list is drawn anew.
  await proposal(titles[0]).locator(".rs-proposal-drop").click();
  await proposal(titles[0]).waitFor({ state: "detached" });
  assert.equal(await proposal(titles[1]).locator(".rs-proposal-keep[disabled]").count(), 1, "the proposal drawn again offered Keep while its keep was on its way");
  await keep.release();
  await proposal(titles[1]).waitFor({ state: "detached" });
  assert.deepEqual(await texts(page.locator(".rs-proposal .rs-finding-title")), [titles[2]]);
  // A keep that ends after the proposals were shut leaves them shut.
  const last = await holdAsk(page, "**/api/apps/research", (r) => JSON.parse(r.postData() || "{}").op === "add");
  await proposal(titles[2]).locator(".rs-proposal-keep").click();
  await last.held;
  await page.locator(".rs-proposals-close").click();
  await last.release();
  assert.equal(await page.locator(".rs-proposals").count(), 0);
  await page.locator(".rs-finding-title", { hasText: titles[2] }).waitFor();
  const kept = (await research(page, "get")).project.findings.filter((f) => titles.includes(f.title));
  assert.deepEqual(kept.map((f) => f.title).sort(), [titles[1], titles[2]].sort());
  for (const f of kept) await research(page, "delete", { id: f.id });
  assert.deepEqual(errors, []);
  await page.close();
});

test("a kit made whose answer was lost, or whose page was reloaded, made again, says where the kit is", async () => {
  const cases = [
    { name: "its answer lost", folder: "kit-lost" },
    { name: "the page reloaded before its answer", folder: "kit-reloaded", reload: true },
  ];
  for (const c of cases) {
    const { page, errors } = await labPage();
    const kitDir = path.join(dir, c.folder);
    let made;
    let reloaded = () => {};
    if (c.reload) {
      // The program makes the kit; its answer is held until the page is
      // reloaded, and goes nowhere.
      let reached;
      made = new Promise((resolve) => (reached = resolve));
      const gone = new Promise((resolve) => (reloaded = resolve));
      let held = false;
      await page.route("**/api/apps/research", async (route) => {
        const body = JSON.parse(route.request().postData() || "{}");
        if (held || body.op !== "kit") return route.fallback();
        held = true;
        await route.fetch();
        reached();
        await gone;
        await route.abort("connectionreset").catch(() => {});
      });
    } else {
      ({ lost: made } = await loseNextAnswer(page, "**/api/apps/research", (b) => b.op === "kit"));
    }
    await page.goto(program.deskURL + "#research/lab");
    const makeKit = async () => {
      await page.locator(".rs-kit").click();
      await page.locator(".rs-kit-dir").fill(kitDir);
      await page.locator(".rs-kit-make").click();
    };
    await makeKit();
    if (!c.reload) await page.locator('.rs-kit-state[data-kind="error"]', { hasText: "No answer came from Tessary" }).waitFor();
    await made;
    assert.equal(JSON.parse(await readFile(path.join(kitDir, "tessary-space.json"), "utf8")).research, true, c.name);
    if (c.reload) {
      await page.reload();
      reloaded();
      await makeKit();
    } else {
      await page.locator(".rs-kit-make:not([disabled])").click();
    }
    await page.locator('.rs-kit-state:is([data-kind="done"], [data-kind="error"])').waitFor();
    assert.equal(await page.locator(".rs-kit-state").textContent(), "The kit is in " + kitDir + ".", c.name);
    await page.locator(".rs-kit-close").click();
    assert.deepEqual(errors, [], c.name);
    await page.close();
  }
});

test("a topic's discussion started from two tabs, one after the other or both at once, goes on in one thread", async () => {
  const setup = await newPage();
  await setup.page.goto(program.deskURL);
  const prefs = await call(setup.page, "prefs", {});
  if (!prefs.prefs["desk:spaces"]) assert.equal((await call(setup.page, "prefs", { set: { "desk:spaces": SPACES } })).ok, true);
  const cases = [
    // B shows the topic before A starts its discussion.
    { name: "one after the other", topic: "Do two tabs share a topic?", together: false },
    // Both make the topic's thread at the same moment.
    { name: "both at once", topic: "Do two tabs press at once?", together: true },
  ];
  for (const c of cases) {
    const lead = (await research(setup.page, "lead_add", { lead: { text: c.topic } })).project.leads.find((l) => l.text === c.topic);
    const tabs = [await newPage(), await newPage()];
    // Both tabs' makes of the thread are let through once both were sent.
    let arrived = 0;
    let both;
    const sent = new Promise((resolve) => (both = resolve));
    for (const { page } of tabs) {
      await page.route("**/api/apps/threads", async (route) => {
        const body = JSON.parse(route.request().postData() || "{}");
        if (c.together && body.new === true) {
          if (++arrived === 2) both();
          await sent;
        }
        await route.continue();
      });
      await page.goto(program.deskURL + "#research/lab");
      await page.locator(`.rs-topic[data-lead="${lead.id}"]`).click();
      await page.locator(".rs-topic-shown", { hasText: c.topic }).waitFor();
    }
    const current = (page) => page.locator('#discuss .discuss-threads button[aria-current="true"]', { hasText: c.topic });
    if (c.together) {
      await Promise.all(tabs.map(({ page }) => page.locator(".rs-topic-discuss").click()));
      await Promise.all(tabs.map(({ page }) => current(page).waitFor()));
    } else {
      for (const { page } of tabs) {
        await page.locator(".rs-topic-discuss").click();
        await current(page).waitFor();
      }
    }
    const threads = (await call(setup.page, "threads", { id: "space:lab" })).threads.filter((t) => t.title === c.topic);
    assert.equal(threads.length, 1, c.name + ": " + JSON.stringify(threads));
    assert.equal((await research(setup.page, "get")).project.leads.find((l) => l.id === lead.id).thread, threads[0].id, c.name);
    for (const { page } of tabs) assert.equal(await current(page).getAttribute("data-thread"), threads[0].id, c.name);
    for (const { page, errors } of tabs) {
      assert.deepEqual(errors, [], c.name);
      await page.close();
    }
  }
  assert.deepEqual(setup.errors, []);
  await setup.page.close();
});

test("a delete whose answer was lost leaves no card of what it deleted to press again", async () => {
  const { page, errors } = await labPage();
  const finding = (await research(page, "add", { finding: { outcome: "note", title: "Deleted once, lost answer" } })).project.findings.find((f) => f.title === "Deleted once, lost answer");
  const number = (await research(page, "number_add", { number: { title: "Lost count", command: "echo 1" } })).project.numbers.find((n) => n.title === "Lost count");
  const data = (await research(page, "data_set", { data: { name: "Lost export" } })).project.data.find((d) => d.name === "Lost export");
  let lose = "";
  await page.route("**/api/apps/research", async (route) => {
    const body = JSON.parse(route.request().postData() || "{}");
    if (lose && body.op === lose) {
      lose = "";
      await route.fetch();
      await route.abort("connectionreset");
      return;
    }
    await route.continue();
  });
  await page.goto(program.deskURL + "#research/lab");
  await page.locator(".rs-findings .rs-finding").first().waitFor();
  const cases = [
    ["delete", `.rs-finding[data-id="${finding.id}"]`, ".rs-finding-delete", (p) => (p.findings || []).some((f) => f.id === finding.id)],
    ["number_delete", `.rs-number[data-id="${number.id}"]`, ".rs-number-delete", (p) => (p.numbers || []).some((n) => n.id === number.id)],
    ["data_delete", `.rs-data[data-id="${data.id}"]`, ".rs-data-top button:nth-of-type(2)", (p) => (p.data || []).some((d) => d.id === data.id)],
  ];
  for (const [op, card, press, stored] of cases) {
    const shown = page.locator(card);
    await shown.waitFor();
    await clearToasts(page);
    lose = op;
    await shown.locator(press).click();
    await page.locator("#ask").locator('button[value="yes"]').click();
    await page.locator("#toasts .toast", { hasText: "No answer came from Tessary" }).first().waitFor();
    assert.equal(lose, "", op);
    assert.equal(stored((await research(page, "get")).project), false, op);
    // The page looks again: nothing is left to press a second time.
    await shown.waitFor({ state: "detached", timeout: 15000 });
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test("a delete on its way while the page is drawn anew is not offered a second time", async () => {
  const { page, errors } = await labPage();
  const finding = (await research(page, "add", { finding: { outcome: "note", title: "Deleted while drawn anew" } })).project.findings.find((f) => f.title === "Deleted while drawn anew");
  const number = (await research(page, "number_add", { number: { title: "Count drawn anew", command: "echo 1" } })).project.numbers.find((n) => n.title === "Count drawn anew");
  const data = (await research(page, "data_set", { data: { name: "Export drawn anew" } })).project.data.find((d) => d.name === "Export drawn anew");
  await page.goto(program.deskURL + "#research/lab");
  const cases = [
    ["delete", `.rs-finding[data-id="${finding.id}"]`, ".rs-finding-delete"],
    ["number_delete", `.rs-number[data-id="${number.id}"]`, ".rs-number-delete"],
    ["data_delete", `.rs-data[data-id="${data.id}"]`, ".rs-data-top button:nth-of-type(2)"],
  ];
  for (const [op, card, press] of cases) {
    const shown = page.locator(card);
    await shown.waitFor();
    await clearToasts(page);
    const held = await holdAsk(page, "**/api/apps/research", (r) => JSON.parse(r.postData() || "{}").op === op);
    await shown.locator(press).click();
    await page.locator("#ask").locator('button[value="yes"]').click();
    await held.held;
    // The page drawn anew while the delete waits: a finding's form opened.
    await page.locator(".rs-finding-add").click();
    await page.locator(".rs-finding-form").waitFor();
    assert.equal(await shown.locator(press).isDisabled(), true, op + ": the page drawn anew offered the delete while it was on its way");
    await held.release();
    await shown.waitFor({ state: "detached" });
    assert.equal(await page.locator("#toasts .toast").count(), 0, op + ": " + (await page.locator("#toasts").textContent()));
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test("a finding's form whose keep is on its way while the page is drawn anew keeps Keep off, and closes only itself", async () => {
  const { page, errors } = await labPage();
  const was = (await research(page, "get")).project.status || "exploring";
  const f = (await research(page, "add", { finding: { outcome: "note", title: "Form drawn anew" } })).project.findings.find((x) => x.title === "Form drawn anew");
  await page.goto(program.deskURL + "#research/lab");
  const form = page.locator(".rs-finding-form");
  const op = (r) => JSON.parse(r.postData() || "{}").op;

  // An edit kept while the page is drawn anew by another change.
  await page.locator(`.rs-finding[data-id="${f.id}"] .rs-finding-edit`).click();
  await form.locator(".rs-form-title").fill("Form drawn anew, edited");
  const update = await holdAsk(page, "**/api/apps/research", (r) => op(r) === "update");
  await form.locator(".rs-form-keep").click();
  await update.held;
  const set = page.waitForResponse((r) => r.url().endsWith("/api/apps/research") && op(r.request()) === "set");
  await page.locator(".rs-status-pick").selectOption(was === "paused" ? "exploring" : "paused");
  await set;
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await form.locator(".rs-form-keep").isDisabled(), true, "the form drawn anew offered Keep while its keep was on its way");
  await update.release();
  await form.waitFor({ state: "detached" });
  await page.locator(`.rs-finding[data-id="${f.id}"] .rs-finding-title`, { hasText: "Form drawn anew, edited" }).waitFor();
  assert.equal(await page.locator("#toasts .toast").count(), 0, await page.locator("#toasts").textContent());

  // A new finding kept while another form was opened: that one stays open.
  await page.locator(".rs-finding-add").click();
  await form.locator(".rs-form-title").fill("Added under another form");
  const add = await holdAsk(page, "**/api/apps/research", (r) => op(r) === "add");
  await form.locator(".rs-form-keep").click();
  await add.held;
  await page.locator(`.rs-finding[data-id="${f.id}"] .rs-finding-edit`).click();
  await form.locator(".rs-form-title").fill("Typed meanwhile");
  await add.release();
  await page.locator(".rs-finding-title", { hasText: "Added under another form" }).waitFor();
  assert.equal(await form.locator(".rs-form-title").inputValue(), "Typed meanwhile");
  const findings = (await research(page, "get")).project.findings;
  assert.equal(findings.filter((x) => x.title === "Added under another form").length, 1);
  await form.locator("button", { hasText: "Cancel" }).click();
  for (const x of findings.filter((x) => x.id === f.id || x.title === "Added under another form")) await research(page, "delete", { id: x.id });
  await research(page, "set", { status: was });
  assert.deepEqual(errors, []);
  await page.close();
});

test("an edit saved over a change made meanwhile by the AI or another page is refused until the person saves again", async () => {
  const { page, errors } = await newPage();
  const other = await newPage();
  await page.goto(program.deskURL);
  const prefs = await call(page, "prefs", {});
  if (!prefs.prefs["desk:spaces"]) assert.equal((await call(page, "prefs", { set: { "desk:spaces": SPACES } })).ok, true);
  await research(page, "set", { method: "Old method.", method_set: true });
  const added = await research(page, "add", { finding: { outcome: "note", title: "Edited twice" } });
  const id = added.project.findings.find((f) => f.title === "Edited twice").id;

  // The person edits the method while the AI records one in a discussion.
  await page.goto(program.deskURL + "#research/lab");
  await page.locator(".rs-method .rs-edit").click();
  await page.locator(".rs-edit-method").fill("Mine.");
  await writeFile(scenarioFile, JSON.stringify({
    steps: [{ tool: "research_method", input: { project: "lab", text: "Times in UTC." } }, { text: "Recorded it." }],
  }));
  await other.page.goto(program.deskURL + "#research/lab");
  await other.page.locator(".rs-discuss").click();
  await other.page.locator(".discuss-form textarea").fill("we use UTC");
  await other.page.locator(".discuss-send").click();
  await other.page.locator('.discuss-entry[data-role="ai"]', { hasText: "Recorded it." }).waitFor();
  assert.equal((await research(page, "get")).project.method, "Times in UTC.");
  await page.locator(".rs-method button.primary").click();
  await page.locator(".rs-method .rs-changed", { hasText: "Times in UTC." }).waitFor();
  await keepScreenshot(page, "research-changed-meanwhile");
  assert.equal((await research(page, "get")).project.method, "Times in UTC.");
  assert.equal(await page.locator(".rs-edit-method").inputValue(), "Mine.");
  // Seen, and saved again: the person's text is kept.
  await page.locator(".rs-method button.primary").click();
  await page.locator(".rs-method .rs-text", { hasText: "Mine." }).waitFor();
  assert.equal((await research(page, "get")).project.method, "Mine.");

  // A finding edited on two pages.
  await page.locator(`.rs-finding[data-id="${id}"] .rs-finding-edit`).click();
  await page.locator(".rs-finding-form .rs-form-tldr").fill("My summary.");
  await research(other.page, "update", { id, finding: { outcome: "result", title: "Edited on the other page" } });
  await page.locator(".rs-form-keep").click();
  await page.locator(".rs-finding-form .rs-changed", { hasText: "Edited on the other page" }).waitFor();
  let stored = (await research(page, "get")).project.findings.find((f) => f.id === id);
  assert.deepEqual([stored.outcome, stored.title, stored.tldr], ["result", "Edited on the other page", undefined]);
  assert.equal(await page.locator(".rs-finding-form .rs-form-tldr").inputValue(), "My summary.");
  await page.locator(".rs-form-keep").click();
  await page.locator(".rs-finding-form").waitFor({ state: "detached" });
  stored = (await research(page, "get")).project.findings.find((f) => f.id === id);
  assert.deepEqual([stored.title, stored.tldr], ["Edited twice", "My summary."]);
  await research(page, "delete", { id });
  assert.deepEqual(errors, []);
  assert.deepEqual(other.errors, []);
  await other.page.close();
  await page.close();
});

test("a new dataset or a topic's rename saved over what the AI or another page did meanwhile is refused until saved again", async () => {
  const { page, errors } = await labPage();
  const other = await newPage();
  const led = await research(page, "lead_add", { lead: { text: "Is Friday slow?" } });
  const lead = led.project.leads.find((l) => l.text === "Is Friday slow?");
  await page.goto(program.deskURL + "#research/lab");
  const visits = () => research(page, "get").then((a) => a.project.data.filter((d) => d.name.toLowerCase() === "visits"));

  // The person fills in a new dataset while the AI records one of that name.
  await page.locator(".rs-data-add").click();
  await page.locator(".rs-data-form .rs-data-name").fill("Visits");
  await page.locator(".rs-data-form .rs-data-note").fill("Mine.");
  await writeFile(scenarioFile, JSON.stringify({
    steps: [{ tool: "research_data", input: { project: "lab", name: "visits", where: "web logs" } }, { text: "Recorded the logs." }],
  }));
  await other.page.goto(program.deskURL + "#research/lab");
  await other.page.locator(".rs-discuss").click();
  await other.page.locator(".discuss-form textarea").fill("the visits are in the web logs");
  await other.page.locator(".discuss-send").click();
  await other.page.locator('.discuss-entry[data-role="ai"]', { hasText: "Recorded the logs." }).waitFor();
  await page.locator('.rs-data-form button[type="submit"]').click();
  await page.locator(".rs-data-form .rs-changed", { hasText: "web logs" }).waitFor();
  assert.deepEqual((await visits()).map((d) => [d.where, d.note]), [["web logs", undefined]]);
  assert.equal(await page.locator(".rs-data-form .rs-data-note").inputValue(), "Mine.");
  // Seen, and saved again: the person's words are kept, in the one dataset.
  await page.locator('.rs-data-form button[type="submit"]').click();
  await page.locator(".rs-data-form").waitFor({ state: "detached" });
  assert.deepEqual((await visits()).map((d) => [d.name, d.where, d.note]), [["Visits", undefined, "Mine."]]);

  // A topic renamed on another page while this one still shows its old
  // question.
  await page.locator(`.rs-topic[data-lead="${lead.id}"]`).click();
  await page.locator(".rs-topic-shown", { hasText: "Is Friday slow?" }).waitFor();
  await research(other.page, "lead_set", { id: lead.id, lead: { text: "Is Friday slower than Monday?" } });
  const rename = async (words) => {
    await page.locator(".rs-topic-rename").click();
    await page.locator("#ask-words .ask-words-input").fill(words);
    await page.locator("#ask-words button.primary").click();
  };
  await clearToasts(page);
  await rename("Is Friday quiet?");
  await page.locator("#toasts .toast", { hasText: "this topic was changed meanwhile" }).waitFor();
  await page.locator(".rs-topic-shown", { hasText: "Is Friday slower than Monday?" }).waitFor();
  const topic = async () => (await research(page, "get")).project.leads.find((l) => l.id === lead.id).text;
  assert.equal(await topic(), "Is Friday slower than Monday?");
  await rename("Is Friday quiet?");
  await page.locator(".rs-topic-shown", { hasText: "Is Friday quiet?" }).waitFor();
  assert.equal(await topic(), "Is Friday quiet?");

  await research(page, "lead_delete", { id: lead.id });
  for (const d of await visits()) await research(page, "data_delete", { id: d.id });
  assert.deepEqual(errors, []);
  assert.deepEqual(other.errors, []);
  await other.page.close();
  await page.close();
});

test("a research project is started from the list, and an existing space is made one", async () => {
  const { page, errors } = await newPage();
  await page.goto(program.deskURL + "#research");
  await page.locator(".rs-new-name").fill("Ad spend");
  await page.locator(".rs-new-question").fill("Which channel pays back?");
  await page.locator(".rs-new button[type=submit]").click();
  await page.waitForURL(/#research\/ad-spend$/);
  await page.locator(".rs-question .rs-text", { hasText: "Which channel pays back?" }).waitFor();
  const made = (await call(page, "prefs", {})).prefs["desk:spaces"].spaces.find((x) => x.id === "ad-spend");
  assert.deepEqual([made.name, made.research, made.view], ["Ad spend", true, "research"]);

  await page.locator(".rs-back").click();
  await page.locator('.rs-project[data-space="ad-spend"]').waitFor();
  await page.locator(".rs-make-pick").selectOption("plain");
  await page.locator(".rs-make button").click();
  await page.waitForURL(/#research\/plain$/);
  await page.locator(".rs-findings .note").waitFor();
  const plain = (await call(page, "prefs", {})).prefs["desk:spaces"].spaces.find((x) => x.id === "plain");
  assert.equal(plain.research, true);
  await keepScreenshot(page, "research-new");
  assert.deepEqual(errors, []);
  await page.close();
});

test("a project's page lists the deployments of its apps and looks at them again on Refresh", async () => {
  const { page, errors } = await newPage();
  await page.goto(program.deskURL);
  const rev = Number((await call(page, "prefs", {})).prefs["desk:spaces:rev"]) || 0;
  assert.equal((await call(page, "prefs", { set: { "desk:spaces": SPACES }, base: { "desk:spaces": rev } })).ok, true);
  for (const record of [{ app: "prices", dir: "~/prices-live" }, { app: "tally", dir: "~/tally-live" }]) {
    const a = await call(page, "servers", { op: "register", record });
    assert.equal(a.ok, true, JSON.stringify(a));
  }
  const asked = [];
  page.on("request", (r) => {
    if (!r.url().endsWith("/api/apps/research")) return;
    const body = JSON.parse(r.postData() || "{}");
    if (body.op === "sources") asked.push(body.refresh);
  });
  const rows = () => page.locator(".rs-source").evaluateAll((nodes) => nodes.map((n) => [
    n.querySelector(".rs-source-app").textContent,
    n.querySelector(".rs-source-where").textContent,
    n.querySelector(".rs-source-state").textContent,
  ]));

  await page.goto(program.deskURL + "#research/lab");
  await page.locator(".rs-source").first().waitFor();
  // Only the project's own app; the other app's deployment is not its.
  assert.deepEqual(await rows(), [["prices", "this computer:~/prices-live", "not looked at yet"]]);
  await page.locator(".rs-sources-refresh").click();
  await page.locator(".rs-source-state", { hasNotText: "not looked at yet" }).waitFor({ timeout: 90000 });
  const [[, , state]] = await rows();
  assert.match(state, /^(reached|running|stopped)/, state);
  assert.equal(await page.locator(".rs-sources-refresh").isDisabled(), false);
  assert.deepEqual(asked, [false, true]);
  // The state looked at is kept with the deployment: a new page shows it.
  const again = await newPage();
  await again.page.goto(program.deskURL + "#research/lab");
  await again.page.locator(".rs-source-state", { hasNotText: "not looked at yet" }).waitFor();
  await keepScreenshot(page, "research-sources");
  await again.page.close();
  assert.deepEqual(errors, []);
  await page.close();
});
