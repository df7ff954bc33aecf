// record_deployment through the real program and the stand-in agent: a
// build's agent records where its app runs, computer.json keeps the record
// as the builder's, and a second app recorded in the same folder hears of
// the clash.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFile, stat, writeFile } from "node:fs/promises";
import path from "node:path";

import { launchBrowser } from "./support/browser.mjs";
import { programFolder, startProgram } from "./support/program.mjs";

const app = (name) => ({
  "plugin.json": JSON.stringify({ name, icon: "📝", entry: "index.html", version: 1, permissions: [] }),
  "index.html": `<!doctype html><title>${name}</title><h1>${name}</h1>`,
});

let program;
let browser;
let dir;
let scenarioFile;
let agentLog;

before(async () => {
  dir = programFolder();
  scenarioFile = path.join(dir, "scenario.json");
  agentLog = path.join(dir, "agent.jsonl");
  program = await startProgram({
    dir,
    apps: { notes: app("Notes"), tasks: app("Tasks") },
    agent: { scenario: scenarioFile, log: agentLog },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await program?.stop();
});

// One build of `id` whose agent calls record_deployment with `input`; the
// tool's answer as the agent got it.
async function buildRecording(page, id, input) {
  await writeFile(
    scenarioFile,
    JSON.stringify({ steps: [{ tool: "record_deployment", input }, { text: "Recorded." }] }),
  );
  await writeFile(agentLog, "");
  const started = await page.evaluate(async (id) => {
    // The answer is the build's event stream, one JSON line each; it ends with the build.
    const r = await fetch("/api/apps/build", { method: "POST", body: JSON.stringify({ id, prompt: "record where it runs" }) });
    return { status: r.status, text: await r.text() };
  }, id);
  assert.equal(started.status, 200, started.text);
  await page.waitForFunction(
    async (id) => {
      const r = await fetch("/api/apps/build_state", { method: "POST", body: JSON.stringify({ id }) });
      return !(await r.json()).running;
    },
    id,
    { polling: 200, timeout: 90000 },
  );
  const events = (await readFile(agentLog, "utf8")).split("\n").filter(Boolean).map((l) => JSON.parse(l));
  const call = events.find((e) => e.event === "tool" && e.name === "record_deployment");
  assert.ok(call, (await readFile(agentLog, "utf8")) + program.output().slice(-3000));
  return call.result.content.map((c) => c.text).join("");
}

test("record_deployment stores the builder's record and names a clash", async () => {
  const page = await browser.context.newPage();
  page.setDefaultTimeout(90000);
  await page.goto(program.deskURL);

  const first = await buildRecording(page, "notes", {
    dir: "~/shared/",
    services: [{ name: " web ", run: "python3 app.py" }],
    status: { reached: true },
    id: "someone-elses",
  });
  assert.match(first, /recorded as notes-[0-9a-f]{6} \(this computer:~\/shared\/\); the person sees it on Tessary's Services page/);
  const file = path.join(program.data, "computer.json");
  assert.equal((await stat(file)).mode & 0o777, 0o600);
  const saved = JSON.parse(await readFile(file, "utf8"));
  const [id, record] = Object.entries(saved.deployments)[0];
  assert.match(id, /^notes-[0-9a-f]{6}$/);
  assert.equal(record.by, "builder");
  assert.equal(record.app, "notes");
  assert.deepEqual(record.services, [{ name: "web", run: "python3 app.py" }]);
  assert.equal(record.status, undefined);
  assert.ok(record.added > 0);

  const second = await buildRecording(page, "tasks", { dir: "~/shared" });
  assert.match(second, /\. CLASH: that folder is also registered for notes: move this app to its own folder$/);

  const refused = await buildRecording(page, "tasks", { machine: "web 1", dir: "~/t" });
  assert.equal(refused, '"web 1" is not a machine: its name in ~/.ssh/config, or user@host');
  await page.close();
});
