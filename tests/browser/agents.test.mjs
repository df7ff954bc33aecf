// The AI settings' coding agents in Debian's chromium against the real
// program, with the stand-in agent as Claude Code: the agents are listed,
// Sign in shows the sign-in address and the code field, a reload shows them
// again, and the code ends signed in. A screenshot is kept under build/browser-artifacts/.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFile, symlink, writeFile } from "node:fs/promises";
import path from "node:path";

import { holdAsk, keepScreenshot, launchBrowser, pressWhile } from "./support/browser.mjs";
import { countActs, inFlight } from "./support/hurried.mjs";
import { deskOp, fakeAgent, programFolder, startProgram } from "./support/program.mjs";

let program;
let browser;
let dir;

// Each step waits on the stand-in agent (a Python script) starting once more:
// on a busy machine that alone can take half a minute.
describe("the coding agents of the AI settings", { timeout: 300000 }, () => {
  before(async () => {
    dir = programFolder();
    const claude = path.join(dir, "claude");
    await symlink(fakeAgent, claude);
    await writeFile(path.join(dir, "signed-in"), "false");
    const scenario = {
      logged_in_file: path.join(dir, "signed-in"),
      login_lines: ["Opening your browser...", "If it does not open, visit https://claude.test/oauth?code=true."],
      log: path.join(dir, "agent.log"),
    };
    program = await startProgram({ dir, agent: { scenario, command: claude } });
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (program) await program.stop();
  });

  // First: it needs the agent's list to say "not signed in".
  test("Sign in pressed while the page follows a sign-in begun before a reload begins a new one", async () => {
    const page = await browser.context.newPage();
    page.setDefaultTimeout(90000);
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    await page.goto(program.deskURL + "#ai");
    const claude = page.locator("#agents li[data-agent='claude'][data-signed-in='no']");
    await claude.waitFor();
    await claude.locator(".agent-sign-in").click();
    await page.locator(".agent-url").waitFor();
    const first = (await deskOp(program, "shell", { fn: "SignInState", args: [] })).value;
    assert.equal(first.running, true);
    // Reloaded, the page follows the sign-in under way; the person asks for
    // a fresh one.
    await page.reload();
    await page.locator("#agent-code").waitFor();
    await claude.locator(".agent-sign-in").click();
    // The new sign-in is the one shown, with a code field of its own.
    await page.locator(".agent-code:not([data-key='code:" + first.number + "'])").waitFor({ timeout: 30000 });
    const second = (await deskOp(program, "shell", { fn: "SignInState", args: [] })).value;
    assert.notEqual(second.number, first.number);
    assert.equal(second.running, true);
    // Its Cancel is the new one's. Left signed out, for the tests after.
    await page.locator(".agent-task .agent-cancel").click();
    await page.locator(".agent-note[data-kind='error']").waitFor();
    assert.equal(await page.locator(".agent-note").textContent(), "cancelled");
    const ended = (await deskOp(program, "shell", { fn: "SignInState", args: [] })).value;
    assert.equal(ended.number, second.number);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("signs Claude Code in with the code from the sign-in page", async () => {
    const page = await browser.context.newPage();
    // The browser files run side by side: a busy machine needs more than 30 s.
    page.setDefaultTimeout(90000);
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    // As the view comes on screen it looks for a sign-in or an install under
    // way; that look is held, so Sign in is pressed while it still runs.
    let releaseLook;
    const lookHeld = new Promise((resolve) => (releaseLook = resolve));
    let lookAsked;
    const lookSeen = new Promise((resolve) => (lookAsked = resolve));
    let held = false;
    await page.route("**/api/apps/shell", async (route) => {
      const body = JSON.parse(route.request().postData() || "{}");
      if (!held && body.fn === "InstallState") {
        held = true;
        lookAsked();
        await lookHeld;
      }
      return route.fallback();
    });
    await page.goto(program.deskURL + "#ai");
    const claude = page.locator("#agents li[data-agent='claude']");
    await claude.waitFor();
    const ids = await page.locator("#agents li").evaluateAll((lis) => lis.map((li) => li.dataset.agent));
    assert.deepEqual(ids, ["claude", "codex", "qwen", "antigravity", "gemini", "opencode"]);
    // The first list does not know yet; the next one does.
    await page.locator("#agents li[data-agent='claude'][data-signed-in='no']").waitFor();
    assert.equal(await claude.locator(".agent-state").textContent(), "Not signed in");
    assert.ok(await page.locator("#agents li[data-agent='codex'] .agent-install").isVisible());

    await lookSeen;
    await claude.locator(".agent-sign-in").click();
    releaseLook();
    // The press waited for the look, and was not lost to it.
    const link = page.locator(".agent-url");
    await link.waitFor();
    assert.equal(await link.getAttribute("href"), "https://claude.test/oauth?code=true");
    // A reload in the middle follows the sign-in that runs, not a new one.
    await page.reload();
    await link.waitFor();
    assert.equal(await link.getAttribute("href"), "https://claude.test/oauth?code=true");
    await page.locator("#agent-code").fill("abc");
    await keepScreenshot(page, "desk-agent-sign-in");
    await page.locator("#agent-code-send").click();
    await page.locator(".agent-note[data-kind='ok']").waitFor();
    assert.equal(await page.locator(".agent-note").textContent(), "Claude (Claude Code) is signed in");
    await page.locator("#agents li[data-agent='claude'][data-signed-in='yes']").waitFor();
    assert.equal(await claude.locator(".agent-state").textContent(), "Signed in");
    assert.equal(await claude.locator(".agent-sign-in").count(), 0);
    const logins = (await readFile(path.join(dir, "agent.log"), "utf8"))
      .split("\n").filter(Boolean).map((l) => JSON.parse(l)).filter((e) => e.event === "login");
    assert.deepEqual(logins.map((e) => e.code), ["abc"]);
    await keepScreenshot(page, "desk-agent-signed-in");
    assert.deepEqual(errors, []);
    await page.close();
  });

  // While `cut.down`, the page's shell calls get no answer, as through a
  // proxy that drops its connections (those `spare` picks go through);
  // `cut.first` settles at the first dropped call that `counts` picks.
  async function cutShellCalls(page, { spare = () => false, counts = () => true } = {}) {
    const cut = { down: false };
    cut.first = new Promise((resolve) => (cut.settle = resolve));
    await page.route("**/api/apps/shell", async (route) => {
      const body = JSON.parse(route.request().postData() || "{}");
      if (cut.down && !spare(body)) {
        if (counts(body)) cut.settle();
        return route.abort("connectionreset");
      }
      return route.fallback();
    });
    return cut;
  }

  // Ends the sign-in under way with `code`, sent from outside the page.
  async function endSignIn(code) {
    assert.equal((await deskOp(program, "shell", { fn: "SignInCode", args: [code] })).value, "");
    while ((await deskOp(program, "shell", { fn: "SignInState", args: [] })).value.running) await new Promise((r) => setTimeout(r, 100));
  }

  test("a sign-in that ends while the connection is cut shows as ended once it is back", async () => {
    await writeFile(path.join(dir, "signed-in"), "false");
    const page = await browser.context.newPage();
    page.setDefaultTimeout(90000);
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    const cut = await cutShellCalls(page, { spare: (body) => body.fn === "SignInCode" });
    // A sign-in under way as the view comes on screen is followed.
    assert.equal((await deskOp(program, "shell", { fn: "SignIn", args: ["claude"] })).ok, true);
    await page.goto(program.deskURL + "#ai");
    await page.locator(".agent-url").waitFor();
    cut.down = true;
    await cut.first;
    // The sign-in ends meanwhile (the code sent from elsewhere).
    await endSignIn("def");
    cut.down = false;
    await page.locator(".agent-note[data-kind='ok']").waitFor();
    assert.equal(await page.locator(".agent-note").textContent(), "Claude (Claude Code) is signed in");
    await page.locator("#agents li[data-agent='claude'][data-signed-in='yes']").waitFor();
    assert.equal(await page.locator(".agent-url").count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });
  test("a remote window's sign-in that ends while the connection is cut shows as ended once it is back", async () => {
    await writeFile(path.join(dir, "signed-in"), "false");
    const page = await browser.context.newPage();
    page.setDefaultTimeout(90000);
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e.stack)));
    const cut = await cutShellCalls(page, { counts: (body) => body.fn === "SignInState" });
    assert.equal((await deskOp(program, "shell", { fn: "SignIn", args: ["claude"] })).ok, true);
    // A remote window's page: its calls go to this program's shell route.
    await page.goto(program.deskURL + "?remote=box#computer");
    const cancel = page.locator("#agent-cancel");
    await cancel.waitFor();
    cut.down = true;
    await cut.first;
    await endSignIn("ghi");
    cut.down = false;
    await cancel.waitFor({ state: "detached" });
    assert.equal(await page.locator("#agent-code").count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  // The AI settings, and a remote window's This computer: what the page
  // says once the sign-in it follows has ended.
  const views = [
    { name: "the AI settings", where: "#ai", cancel: ".agent-task .agent-cancel",
      ended: (page) => page.locator(".agent-note[data-kind='ok']").waitFor() },
    { name: "a remote window's This computer", where: "?remote=box#computer", cancel: "#agent-cancel",
      ended: (page) => page.locator("#agent-cancel").waitFor({ state: "detached" }) },
  ];
  for (const view of views) {
    test(`${view.name}: a code typed for a sign-in that another tab replaced does not reach the new one`, async () => {
      await writeFile(path.join(dir, "signed-in"), "false");
      const logins = async () => (await readFile(path.join(dir, "agent.log"), "utf8"))
        .split("\n").filter(Boolean).map((l) => JSON.parse(l)).filter((e) => e.event === "login").map((e) => e.code);
      const before = (await logins()).length;
      const page = await browser.context.newPage();
      page.setDefaultTimeout(90000);
      const errors = [];
      page.on("pageerror", (e) => errors.push(String(e.stack)));
      assert.equal((await deskOp(program, "shell", { fn: "SignIn", args: ["claude"] })).ok, true);
      await page.goto(program.deskURL + view.where);
      const field = page.locator("#agent-code");
      await field.waitFor();
      // The person types the code of the sign-in this page shows; meanwhile
      // another tab presses Sign in, which ends it and begins another.
      await field.fill("abc");
      const second = (await deskOp(program, "shell", { fn: "SignIn", args: ["claude"] })).value;
      assert.equal(second.running, true);
      await page.locator("#agent-code-send").click();
      // The page shows the sign-in that runs now, with a field of its own,
      // or says why the code went nowhere (or the field went: the sign-in ended).
      await page.waitForFunction(() => document.querySelector("#agent-code")?.value !== "abc" ||
        document.querySelector(".agent-note")?.hidden === false || document.querySelector("#toasts .toast"));
      const st = (await deskOp(program, "shell", { fn: "SignInState", args: [] })).value;
      assert.equal(st.running, true, "the new sign-in was given the old one's code: " + JSON.stringify(st));
      assert.ok(!st.code_sent, "the new sign-in was given the old one's code");
      await page.waitForFunction(() => document.querySelector("#agent-code")?.value === "");
      await endSignIn("jkl");
      await view.ended(page);
      assert.deepEqual((await logins()).slice(before), ["jkl"]);
      assert.deepEqual(errors, []);
      await page.close();
    });

    test(`${view.name}: Cancel of a sign-in that another tab replaced, let go on the new one's, cancels nothing`, async () => {
      await writeFile(path.join(dir, "signed-in"), "false");
      const page = await browser.context.newPage();
      page.setDefaultTimeout(90000);
      const errors = [];
      page.on("pageerror", (e) => errors.push(String(e.stack)));
      const first = (await deskOp(program, "shell", { fn: "SignIn", args: ["claude"] })).value;
      await page.goto(program.deskURL + view.where);
      await page.locator("#agent-code").waitFor();
      const url = await page.locator(".agent-url").textContent();
      // The page's next look is held until another tab's Sign in has ended
      // this sign-in and begun the next one, drawn as this one is.
      const look = await holdAsk(page, "**/api/apps/shell", (r) => (r.postDataJSON() || {}).fn === "SignInState");
      const cancels = countActs(page, "/api/apps/shell", (b) => b.fn === "CancelSignIn");
      const quiet = inFlight(page);
      let second;
      const cancel = page.locator(view.cancel);
      await cancel.scrollIntoViewIfNeeded();
      await pressWhile(page, cancel, async () => {
        await look.held;
        second = (await deskOp(program, "shell", { fn: "SignIn", args: ["claude"] })).value;
        assert.equal(second.running, true, JSON.stringify(second));
        assert.notEqual(second.number, first.number);
        for (;;) {
          const st = (await deskOp(program, "shell", { fn: "SignInState", args: [] })).value;
          if (st.url === url && st.needs_code) break;
          await new Promise((r) => setTimeout(r, 50));
        }
        await look.release();
      });
      await quiet();
      const st = (await deskOp(program, "shell", { fn: "SignInState", args: [] })).value;
      assert.equal(st.number, second.number);
      // A stopped sign-in may still show as running: the code it no longer
      // takes tells.
      const code = (await deskOp(program, "shell", { fn: "SignInCode", args: ["mno"] })).value;
      assert.equal(code, "", "the press on the replaced sign-in's Cancel stopped the new one: " + cancels() + " cancel(s)");
      while ((await deskOp(program, "shell", { fn: "SignInState", args: [] })).value.running) await new Promise((r) => setTimeout(r, 100));
      await view.ended(page);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
});

