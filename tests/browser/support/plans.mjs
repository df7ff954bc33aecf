// What the plan tests share: the test sshd (tests/tools/sshd_standin), the
// hub's bearer token and a proposal through POST /hub/plan.
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import { readFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import readline from "node:readline";

import { repoRoot } from "./program.mjs";

// The test sshd: its facts on the first line; it ends when its input closes.
export async function startSshd(home) {
  const bin = process.env.TESSARY_SSHD_STANDIN || path.join(repoRoot, "build", "tests", "sshd_standin");
  const child = spawn(bin, [], { env: { ...process.env, HOME: home }, stdio: ["pipe", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: child.stdout });
  const first = await new Promise((resolve, reject) => {
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error("the test sshd ended: " + code)));
    child.once("error", reject);
  });
  return { child, facts: JSON.parse(first) };
}

// Ends the test sshd started by startSshd (none: nothing to end).
export async function stopSshd(child) {
  if (!child) return;
  const ended = child.exitCode !== null || child.signalCode !== null ? null : new Promise((resolve) => child.once("exit", resolve));
  child.stdin.end();
  await ended;
}

// The hub's bearer token, derived from its key as the program does.
export async function hubToken(program) {
  const id = JSON.parse(await readFile(path.join(program.home, "identity.json"), "utf8"));
  const key = Buffer.from(id.key, "base64url");
  return Buffer.from(crypto.hkdfSync("sha256", key, Buffer.alloc(32), "corvane-auth", 32)).toString("base64url");
}

export function proposePlan(program, token, plan) {
  const body = JSON.stringify({ plan, from: "a browser test" });
  return new Promise((resolve, reject) => {
    const req = http.request(
      {
        host: "127.0.0.1",
        port: program.hubPort,
        path: "/hub/plan",
        method: "POST",
        headers: { authorization: "Bearer " + token, "content-type": "application/json" },
      },
      (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (c) => (text += c));
        res.on("end", () => resolve(JSON.parse(text)));
      },
    );
    req.on("error", reject);
    req.setTimeout(60000, () => req.destroy(new Error("no answer from /hub/plan")));
    req.end(body);
  });
}
