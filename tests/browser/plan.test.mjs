// The approval page in Debian's chromium against the real program and a
// real sshd on 127.0.0.1: a plan for a machine met for the first time
// shows its key's fingerprint, Allow trusts the key and runs the step, the
// page shows the result, a question that ended elsewhere shows as ended
// without a press, and no app's origin can reach a plan. Texts from
// the proposer show as text. Screenshots are kept under
// build/browser-artifacts/.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";

import { holdAnswer, keepScreenshot, launchBrowser, pressWhile } from "./support/browser.mjs";
import { hubToken, proposePlan, startSshd, stopSshd } from "./support/plans.mjs";
import { inFlight } from "./support/hurried.mjs";
import { deskOp, request, startProgram } from "./support/program.mjs";

let sshd;
let facts;
let sshHome;
let program;
let browser;
let token;

const desk = () => `http://127.0.0.1:${program.deskPort}`;

const propose = (plan) => proposePlan(program, token, plan);

// Denies, from `page` (a desk page), every plan that waits.
const denyWaiting = (page) => page.evaluate(async () => {
  const { plans } = await (await fetch("/api/plans")).json();
  for (const plan of plans.filter((x) => x.status === "waiting")) {
    const v = await (await fetch("/api/plans/" + plan.id)).json();
    await fetch("/api/plans/" + plan.id, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ token: v.token, answer: "deny" }),
    });
  }
});

// The banner of the desk page `page` looks at once, as when the page is shown again.
const look = (page) => page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));

async function openPlan(id) {
  const p = await browser.context.newPage();
  await p.goto(`${desk()}/plan?id=${encodeURIComponent(id)}`);
  // Drawn: the plan with its status line, or only the error.
  await p.waitForSelector("#plan > *");
  return p;
}

before(async () => {
  sshHome = await mkdtemp(path.join(os.tmpdir(), "tessary-plan-home-"));
  ({ child: sshd, facts } = await startSshd(sshHome));
  // The program reads the client configuration the sshd wrote into this
  // home, through the ssh that the sshd put first on PATH.
  // The stand-in agent runs a command on the test sshd when asked to change
  // the app; marked production there, the command waits for the person's yes.
  program = await startProgram({
    env: { HOME: sshHome, PATH: facts.path },
    apps: { notes: { "plugin.json": JSON.stringify({ name: "Notes" }), "index.html": "<p>notes</p>" } },
    agent: { scenario: { steps: [{ tool: "run_command", input: { on: facts.newHostAlias, command: "rm -f nothing-here" } }, { text: "Done." }] } },
  });
  await writeFile(
    path.join(program.data, "computer.json"),
    JSON.stringify({ checks: {}, machines: { [facts.newHostAlias]: { added: 1 } }, always: {} }),
  );
  token = await hubToken(program);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (program) await program.stop();
  await stopSshd(sshd);
  if (sshHome) await rm(sshHome, { recursive: true, force: true });
});

describe("the approval page", () => {
  let waiting;
  const title = "<img src=x onerror=window.__hit=1>Free space";

  test("a first connection waits with the server's fingerprint", async () => {
    waiting = await propose({
      title,
      why: "see how full the disk is",
      steps: [{ on: facts.newHostAlias, command: "df -h /", why: "see the free space" }],
    });
    assert.equal(waiting.ok, true, JSON.stringify(waiting));
    assert.equal(waiting.status, "waiting");
    assert.equal(waiting.hosts.length, 1);
    assert.equal(waiting.hosts[0].address, `[127.0.0.1]:${facts.port}`);
    assert.match(waiting.hosts[0].fingerprints[0], /^SHA256:\S+ ED25519$/);
    for (const key of ["token", "from", "why", "has_code"]) assert.equal(key in waiting, false, key);

    const p = await openPlan(waiting.id);
    await p.waitForSelector("button[data-answer=allow]");
    assert.equal(await p.textContent("h1"), title);
    assert.equal(await p.locator("img").count(), 0);
    assert.equal(await p.evaluate(() => window.__hit), undefined);
    const host = await p.textContent(".card.host");
    assert.ok(host.includes(`First connection to ${facts.newHostAlias} ([127.0.0.1]:${facts.port})`), host);
    assert.ok(host.includes(waiting.hosts[0].fingerprints[0]), host);
    assert.equal(await p.textContent(".commands"), "df -h /");
    assert.equal(await p.textContent("#status"), "Waiting for your answer");
    // A free command offers no always-allow box.
    assert.equal(await p.locator("#always").count(), 0);
    await keepScreenshot(p, "plan-waiting-new-host");

    await p.click("button[data-answer=allow]");
    await p.waitForFunction(() => document.querySelector("#status")?.textContent === "Done", null, {
      timeout: 60000,
    });
    assert.equal((await p.textContent(".result")).trim(), "✓");
    assert.match(await p.textContent(".output"), /Filesystem/);
    const known = await readFile(facts.newHostKnownHosts, "utf8");
    assert.ok(known.includes(`[127.0.0.1]:${facts.port} ssh-ed25519 `), known);
    await keepScreenshot(p, "plan-done");

    // The token the page held answers nothing any more.
    const again = await p.evaluate(
      async ({ id, token }) => {
        const r = await fetch("/api/plans/" + id, {
          method: "POST",
          headers: { "content-type": "application/json" },
          body: JSON.stringify({ token, answer: "allow" }),
        });
        return { status: r.status, body: await r.json() };
      },
      { id: waiting.id, token: "" },
    );
    assert.deepEqual(again, {
      status: 409,
      body: { ok: false, error: "this question has been answered or has expired" },
    });
    await p.close();
  });

  test("a failed step shows its error and output", async () => {
    const plan = await propose({
      title: "Break on purpose",
      steps: [{ on: facts.newHostAlias, command: "echo broken; exit 4", why: "show a failure" }],
    });
    assert.equal(plan.ok, true, JSON.stringify(plan));
    assert.equal(plan.hosts, null);
    const p = await openPlan(plan.id);
    await p.click("button[data-answer=allow]");
    await p.waitForFunction(
      () => document.querySelector("#status")?.textContent === "Stopped at an error",
      null,
      { timeout: 60000 },
    );
    assert.equal(await p.textContent(".result"), "✗ exit status 4");
    assert.equal((await p.textContent(".output")).trim(), "broken");
    await keepScreenshot(p, "plan-failed-step");
    await p.close();
  });

  test("a double click on Allow answers once and shows no refusal under Done", async () => {
    const plan = await propose({
      title: "Twice in a hurry",
      steps: [{ on: facts.newHostAlias, command: "echo once", why: "answer once" }],
    });
    assert.equal(plan.ok, true, JSON.stringify(plan));
    const p = await openPlan(plan.id);
    const answers = [];
    p.on("request", (r) => {
      if (r.method() === "POST" && new URL(r.url()).pathname === "/api/plans/" + plan.id) answers.push(r.postData());
    });
    const quiet = inFlight(p);
    await p.dblclick("button[data-answer=allow]");
    await p.waitForFunction(() => document.querySelector("#status")?.textContent === "Done", null, { timeout: 60000 });
    // Each answer loads the page again: the error line of the last load.
    await quiet();
    assert.equal(await p.textContent("#error"), "");
    assert.equal(answers.length, 1, answers.join("\n"));
    assert.equal(JSON.parse(answers[0]).answer, "allow");
    await p.close();
  });

  test("a question answered in another window shows as ended on the page still waiting, without a press", async () => {
    const plan = await propose({
      title: "Count the users",
      steps: [{ on: facts.newHostAlias, command: "who", why: "see who is on" }],
    });
    assert.equal(plan.ok, true, JSON.stringify(plan));
    const first = await openPlan(plan.id);
    await first.waitForSelector("button[data-answer=allow]");
    // It reads the plan again while it waits, and draws nothing anew while
    // nothing changed: the nodes stay.
    await first.evaluate(() => (document.querySelector("button[data-answer=allow]").standing = true));
    const reading = () => first.waitForResponse((r) =>
      new URL(r.url()).pathname === "/api/plans/" + plan.id && r.request().method() === "GET");
    await reading();
    await reading();
    assert.equal(await first.evaluate(() => document.querySelector("button[data-answer=allow]").standing), true);

    // The question ends through the program, from another window.
    const second = await openPlan(plan.id);
    await second.click("button[data-answer=deny]");
    await second.waitForFunction(() => document.querySelector("#status")?.textContent === "Not allowed: nothing ran");
    await first.waitForFunction(() => document.querySelector("#status")?.textContent === "Not allowed: nothing ran");
    assert.equal(await first.locator("button").count(), 0);
    assert.equal(await first.textContent("#error"), "");
    await keepScreenshot(first, "plan-ended-elsewhere");
    await first.close();
    await second.close();
  });

  test("a production question the agent gave up shows as ended on the page still waiting, without a press", async () => {
    const record = path.join(program.data, "computer.json");
    const kept = await readFile(record, "utf8");
    await writeFile(record, JSON.stringify({ ...JSON.parse(kept), production: { [facts.newHostAlias]: true } }));
    try {
      await givenUp();
    } finally {
      // A failure leaves no build waiting on a question.
      await deskOp(program, "build_stop", { id: "notes" });
      await writeFile(record, kept);
    }
  });

  async function givenUp() {
    const plans = async () => JSON.parse((await request(program.deskPort, "/api/plans")).body).plans;
    const before = new Set((await plans()).map((p) => p.id));
    // The app's build is asked; its command waits for a yes.
    const asked = fetch(desk() + "/api/apps/build", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ id: "notes", prompt: "tidy up there" }),
    }).then((r) => r.text());
    let question;
    for (const end = Date.now() + 60000; !question; await new Promise((resolve) => setTimeout(resolve, 100))) {
      if (Date.now() > end) throw new Error("no production question");
      question = (await plans()).find((p) => !before.has(p.id) && p.status === "waiting");
    }
    const p = await openPlan(question.id);
    await p.waitForSelector("button[data-answer=allow]");
    assert.equal(await p.textContent("#status"), "Waiting for your answer");
    // The person stops the build: its call, and with it the question, ends.
    assert.equal((await deskOp(program, "build_stop", { id: "notes" })).stopped, true);
    await asked;
    await p.waitForFunction(() => document.querySelector("#status")?.textContent === "Expired: nothing ran");
    assert.equal(await p.locator("button").count(), 0);
    await keepScreenshot(p, "plan-ended-by-the-agent");
    await p.close();
  }

  test("an unknown plan shows the sentence and no buttons", async () => {
    const p = await openPlan("nope");
    assert.equal(await p.locator("button").count(), 0);
    assert.equal(await p.textContent(".error"), "no such plan (it may have expired)");
    await p.close();
  });

  test("the page is unframed and no app's origin reaches plans", async () => {
    const page = await request(program.deskPort, "/plan");
    assert.equal(page.headers["x-frame-options"], "DENY");
    assert.equal(
      page.headers["content-security-policy"],
      "frame-ancestors 'none'; default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'",
    );
    const host = `someapp.localhost:${program.deskPort}`;
    for (const p of ["/plan", "/api/plans", "/api/plans/" + waiting.id, "/api/computer"]) {
      const r = await request(program.deskPort, p, { host });
      assert.equal(r.status, 403, p);
      assert.equal(r.body.trim(), "refused", p);
    }
  });

  test("the desk shows a banner while a plan waits", async () => {
    const plan = await propose({
      title: "Look at the uptime",
      steps: [{ on: facts.newHostAlias, command: "uptime", why: "see how long it runs" }],
    });
    assert.equal(plan.ok, true, JSON.stringify(plan));
    const p = await browser.context.newPage();
    await p.goto(desk() + "/desk/");
    await p.waitForSelector("#plan-banner:not([hidden])", { timeout: 20000 });
    assert.equal(
      await p.textContent(".plan-banner-text"),
      "Tessary wants to do something on this computer: Look at the uptime",
    );
    const [popup] = await Promise.all([p.waitForEvent("popup"), p.click(".plan-banner-review")]);
    await popup.waitForSelector("button[data-answer=deny]");
    await popup.click("button[data-answer=deny]");
    await popup.waitForFunction(() => document.querySelector("#status")?.textContent === "Not allowed: nothing ran");
    await p.waitForSelector("#plan-banner[hidden]", { state: "attached", timeout: 20000 });
    await p.close();
  });

  // The person reads the banner about one plan and presses Review as a newer
  // one comes in: the look that draws the newer one lands while the button
  // is held down (by the mouse, or by the space bar, whose release clicks).
  // The page that opens is the plan read, and its answer leaves the newer
  // one waiting.
  const holds = [
    ["the mouse", (p, during) => pressWhile(p, p.locator(".plan-banner-review"), during)],
    ["the space bar", async (p, during) => {
      await p.focus(".plan-banner-review");
      await p.keyboard.down("Space");
      await during();
      await p.keyboard.up("Space");
    }],
  ];
  for (const [by, hold] of holds) {
    test(`Review held down by ${by} while a newer plan comes in opens the plan the banner showed`, async () => {
      const p = await browser.context.newPage();
      await p.goto(desk() + "/desk/");
      await denyWaiting(p);
      const read = await propose({ title: "Read this one", steps: [{ on: facts.newHostAlias, command: "uptime", why: "see the load" }] });
      assert.equal(read.ok, true, JSON.stringify(read));
      await look(p);
      const text = p.locator(".plan-banner-text");
      await text.filter({ hasText: "Read this one" }).waitFor({ timeout: 20000 });

      let newer;
      let opened;
      await hold(p, async () => {
        newer = await propose({ title: "Newer than it", steps: [{ on: facts.newHostAlias, command: "who", why: "see who is on" }] });
        assert.equal(newer.ok, true, JSON.stringify(newer));
        opened = p.waitForEvent("popup");
        await look(p);
        await text.filter({ hasText: "Newer than it" }).waitFor({ timeout: 20000 });
      });
      const popup = await opened;
      await popup.waitForSelector("button[data-answer=deny]");
      assert.equal(new URL(popup.url()).searchParams.get("id"), read.id);
      assert.equal(await popup.textContent("h1"), "Read this one");
      await popup.click("button[data-answer=deny]");
      await popup.waitForFunction(() => document.querySelector("#status")?.textContent === "Not allowed: nothing ran");
      const status = async (id) => JSON.parse((await request(program.deskPort, "/api/plans/" + id)).body).status;
      assert.equal(await status(read.id), "denied");
      assert.equal(await status(newer.id), "waiting");
      await popup.close();

      // Pressed now, Review opens the plan the banner shows.
      const [next] = await Promise.all([p.waitForEvent("popup"), p.click(".plan-banner-review")]);
      await next.waitForSelector("button[data-answer=deny]");
      assert.equal(new URL(next.url()).searchParams.get("id"), newer.id);
      await next.close();
      await denyWaiting(p);
      await p.close();
    });
  }

  // The banner looks when the desk is shown again as well as every 4 s: a
  // look whose answer comes after a later one's is older than what that
  // one showed, and a plan answered meanwhile does not come back.
  test("a look overtaken by a later one does not bring back an answered plan", async () => {
    const p = await browser.context.newPage();
    await p.goto(desk() + "/desk/");
    await denyWaiting(p);
    const plan = await propose({ title: "Look at the load", steps: [{ on: facts.newHostAlias, command: "uptime", why: "see the load" }] });
    assert.equal(plan.ok, true, JSON.stringify(plan));
    await look(p);
    await p.waitForSelector("#plan-banner:not([hidden])", { timeout: 20000 });

    const stale = await holdAnswer(p, "**/api/plans");
    await look(p);
    await stale.kept;
    await denyWaiting(p);
    await look(p);
    await p.waitForSelector("#plan-banner[hidden]", { state: "attached", timeout: 20000 });
    await stale.release();
    assert.equal(await p.locator("#plan-banner").isHidden(), true);
    await p.unroute("**/api/plans");
    await p.close();
  });
});
