// The check of names used but defined nowhere passes on the tree and fails
// on a name a line uses out of the scope that defines it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { appendFileSync, cpSync, mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL("../../../", import.meta.url));
const check = path.join(root, "scripts", "check-desk-names");
const assets = path.join(root, "assets");

test("the page's scripts use only names they define or the page has", () => {
  execFileSync(check, [assets], { encoding: "utf8" });
});

test("a name used out of every scope that defines it fails the check", () => {
  const cases = [
    { name: "a name pasted from other code", file: "desk/spaces/space_work.js", line: "export function gone() { return body.length; }", says: "body" },
    { name: "a let read outside its block", file: "desk/lib/dom.js", line: "export function gone(x) { if (x) { let y = 1; } return y; }", says: "y" },
    { name: "a catch param after its catch", file: "desk/teams/teams.js", line: "export function gone() { try { JSON.parse('x'); } catch (err) {} return err; }", says: "err" },
    { name: "a window global a stray name reads", file: "desk/apps/ink.js", line: "export function gone() { return status; }", says: "status" },
    { name: "a name written, never declared", file: "kit/1/kit.js", line: "function gone() { counter = 1; }", says: "counter" },
    { name: "a part of the bridge client", file: "ostrel/rooms.js", line: "  function gone() { return roomz; }", says: "roomz" },
    { name: "one side panel tab's name in the other", file: "library/build.js", line: "function gone() { return panelOnly; }", says: "panelOnly" },
  ];
  for (const c of cases) {
    const tmp = mkdtempSync(path.join(os.tmpdir(), "desk-names-"));
    try {
      const copy = path.join(tmp, "assets");
      cpSync(assets, copy, { recursive: true,
        filter: (p) => !p.endsWith(".min.js") && !p.endsWith("desk.bundle.js") && !p.includes(`${path.sep}katex`) });
      appendFileSync(path.join(copy, c.file), "\n" + c.line + "\n");
      const run = spawnSync(check, [copy], { encoding: "utf8" });
      assert.equal(run.status, 1, `${c.name}: the check passed`);
      assert.match(run.stdout, new RegExp(`^assets/${c.file}:\\d+:\\d+: ${c.says}$`, "m"), c.name);
      assert.equal(run.stdout.trim().split("\n").length, 1, `${c.name}: ${run.stdout}`);
    } finally {
      rmSync(tmp, { recursive: true, force: true });
    }
  }
});
