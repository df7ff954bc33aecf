// The team service stand-in (tests/fakes/team_service.py) for browser tests,
// and plain HTTP requests with a body and headers of their own.
import { spawn } from "node:child_process";
import http from "node:http";
import path from "node:path";
import readline from "node:readline";

import { launchBrowser } from "./browser.mjs";
import { repoRoot, startProgram } from "./program.mjs";

// The stand-in with one team made by `team` (the control route's body), the
// real program speaking to the stand-in (with `env` added to its
// environment, and startProgram's `options`), and a browser; `stop` ends them.
export async function startTeamSuite(team, env = {}, options = {}) {
  const suite = {
    service: await startService(),
    async stop() {
      if (suite.browser) await suite.browser.close();
      if (suite.program) await suite.program.stop();
      suite.service.child.kill();
    },
  };
  try {
    suite.team = (await suite.service.control("team", team)).id;
    suite.program = await startProgram({ ...options, env: { ...env, CORVANE_TEAMS_RELAY: suite.service.url } });
    suite.browser = await launchBrowser();
  } catch (e) {
    await suite.stop();
    throw e;
  }
  return suite;
}

// The stand-in on a free port: its address once it says it listens, and
// `control(op, body)` for its control routes (GET without a body).
export async function startService() {
  const child = spawn("/usr/bin/python3", [path.join(repoRoot, "tests/fakes/team_service.py")], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const lines = readline.createInterface({ input: child.stdout });
  const port = await new Promise((resolve, reject) => {
    lines.once("line", (line) => (line.startsWith("PORT ") ? resolve(line.slice(5)) : reject(new Error(line))));
    child.once("exit", () => reject(new Error("the team service stand-in ended")));
  });
  const url = "http://127.0.0.1:" + port;
  return {
    child,
    url,
    async control(op, body) {
      const r = await send(url + "/_control/" + op, {
        method: body === undefined ? "GET" : "POST",
        body: body === undefined ? undefined : JSON.stringify(body),
        headers: { "content-type": "application/json" },
      });
      return JSON.parse(r.text);
    },
  };
}

// One request with a body and headers; the status, headers and text.
export function send(url, { method = "GET", body, headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    if (body !== undefined) headers = { ...headers, "content-length": Buffer.byteLength(body) };
    const req = http.request(url, { method, headers }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (c) => (text += c));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on("error", reject);
    req.setTimeout(60000, () => req.destroy(new Error("no answer from " + url)));
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// POST /api/teams/<op> of the program with a JSON body: the answer's JSON.
export async function teamsPost(program, op, value) {
  const r = await send("http://127.0.0.1:" + program.deskPort + "/api/teams/" + op, {
    method: "POST",
    body: JSON.stringify(value),
    headers: { "content-type": "application/json" },
  });
  return JSON.parse(r.text);
}

// Waits until the program's output matches `re`.
export async function outputMatches(program, re, ms = 60000) {
  const deadline = Date.now() + ms;
  while (!re.test(program.output())) {
    if (Date.now() > deadline) throw new Error("the program did not log " + re + ":\n" + program.output());
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}
