// Phone alerts through a plan, allowed in Debian's chromium: the real
// program installs the alert tool on a real sshd from a loopback download
// folder (checked against its SHA256SUMS), enrolls it with the code typed
// on the approval page, and adds a cron check to the sessions' crontab
// stand-in. The code reaches the tool on standard input and shows nowhere.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import http from "node:http";
import os from "node:os";
import path from "node:path";

import { keepScreenshot, launchBrowser } from "./support/browser.mjs";
import { hubToken, proposePlan, startSshd, stopSshd } from "./support/plans.mjs";
import { startProgram } from "./support/program.mjs";

const tool = [
  "#!/bin/sh",
  'printf \'%s\\n\' "$*" >> "$HOME/link-calls"',
  'case "$1" in',
  "  status) echo 'Tessary Link stand-in: ready' ;;",
  '  enroll) echo "enrolled with $2" ;;',
  "  test) echo 'test alert sent' ;;",
  "esac",
  "",
].join("\n");
const code = "CV-7Q2M-X9KD";

let sshd, facts, sshHome, program, browser, files, token;

function serveFiles() {
  const sums = crypto.createHash("sha256").update(tool).digest("hex") + "  vellumark-link-linux-amd64\n";
  const server = http.createServer((req, res) => {
    if (req.url === "/dl/SHA256SUMS") res.end(sums);
    else if (req.url === "/dl/vellumark-link-linux-amd64") res.end(tool);
    else {
      res.statusCode = 404;
      res.end("no");
    }
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

before(async () => {
  sshHome = await mkdtemp(path.join(os.tmpdir(), "tessary-alerts-home-"));
  ({ child: sshd, facts } = await startSshd(sshHome));
  files = await serveFiles();
  program = await startProgram({
    env: {
      HOME: sshHome,
      PATH: facts.path,
      VELLUMARK_LINK_BASE: `http://127.0.0.1:${files.address().port}/dl`,
    },
  });
  await writeFile(
    path.join(program.data, "computer.json"),
    JSON.stringify({ checks: {}, machines: { [facts.alias]: { added: 1 } }, always: {} }),
  );
  token = await hubToken(program);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (program) await program.stop();
  if (files) await new Promise((resolve) => files.close(resolve));
  await stopSshd(sshd);
  if (sshHome) await rm(sshHome, { recursive: true, force: true });
});

test("install, enroll and a url check on a shared machine, allowed on the page", async () => {
  const alias = facts.alias;
  const plan = await proposePlan(program, token, {
    title: "Alerts from the server",
    steps: [
      { task: "link.install", on: alias },
      { task: "link.enroll", on: alias, name: "web1" },
      { task: "check.url", on: alias, url: "http://127.0.0.1:9/health", every: "10m" },
    ],
  });
  assert.equal(plan.ok, true, JSON.stringify(plan));
  assert.equal(plan.status, "waiting");

  const p = await browser.context.newPage();
  await p.goto(`http://127.0.0.1:${program.deskPort}/plan?id=${encodeURIComponent(plan.id)}`);
  await p.waitForSelector("#code");
  await p.fill("#code", code.toLowerCase());
  await keepScreenshot(p, "plan-alerts-waiting");
  await p.click("button[data-answer=allow]");
  await p.waitForFunction(() => document.querySelector("#status")?.textContent === "Done", null, { timeout: 90000 });
  const outputs = await p.locator(".output").allTextContents();
  await keepScreenshot(p, "plan-alerts-done");
  await p.close();

  assert.ok(outputs[0].startsWith(`installed $HOME/.local/bin/vellumark-link on ${alias} (`), outputs[0]);
  assert.ok(outputs[0].includes("SHA-256 checked here)"), outputs[0]);
  assert.ok(outputs[1].includes("enrolled with CV-••••-••••"), outputs[1]);
  for (const o of outputs) assert.equal(o.includes(code), false, o);

  // The code reached the tool, and is in no log.
  const calls = await readFile(path.join(facts.remoteHome, "link-calls"), "utf8");
  assert.ok(calls.includes(`enroll ${code} --name web1\ntest\n`), calls);
  const log = await readFile(path.join(program.data, "computer-log.jsonl"), "utf8");
  assert.equal(log.includes(code), false);

  const computer = JSON.parse(await readFile(path.join(program.data, "computer.json"), "utf8"));
  const ids = Object.keys(computer.checks);
  assert.equal(ids.length, 1);
  const id = ids[0];
  assert.equal(computer.checks[id].kind, "url");
  const table = await readFile(path.join(facts.remoteHome, ".crontab-table"), "utf8");
  assert.ok(
    table.endsWith(
      `*/10 * * * * /bin/sh "$HOME/.config/vellumark-link/checks/${id}.sh" >/dev/null 2>&1 # vellumark-check ${id}\n`,
    ),
    table,
  );
});
