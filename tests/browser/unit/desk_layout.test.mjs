// The desk's import check passes on the tree and fails on an import up the
// order of its parts or sideways between two of them.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { appendFileSync, cpSync, mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL("../../../", import.meta.url));
const check = path.join(root, "scripts", "check-desk-layout");
const desk = path.join(root, "assets", "desk");

test("the desk's imports point down its parts", () => {
  execFileSync(check, [desk], { encoding: "utf8" });
});

test("an import up the order or between two parts fails the check", () => {
  const cases = [
    { name: "lib imports a part", file: "lib/dom.js", line: 'import { build } from "../apps/build.js";', says: "lib does not use apps" },
    { name: "a part imports one above it", file: "apps/ink.js", line: 'import { x } from "../spaces/space_view.js";', says: "apps does not use spaces" },
    { name: "two parts side by side", file: "agents/own_ai.js", line: 'import {\n  listDocs,\n} from "../docs/documents.js";', says: "agents does not use docs" },
    { name: "a dynamic import sideways", file: "teams/teams.js", line: 'const m = () => import("../talk/discuss.js");', says: "teams does not use talk" },
    { name: "a part imports the entry", file: "talk/discuss.js", line: 'import "../desk.js";', says: "talk imports the page's entry" },
    { name: "a module that is not there", file: "code/codekit.js", line: 'import { gone } from "./gone.js";', says: "no such module" },
  ];
  for (const c of cases) {
    const tmp = mkdtempSync(path.join(os.tmpdir(), "desk-layout-"));
    try {
      const copy = path.join(tmp, "desk");
      cpSync(desk, copy, { recursive: true, filter: (p) => !p.endsWith(".min.js") && !p.endsWith("desk.bundle.js") });
      appendFileSync(path.join(copy, c.file), "\n" + c.line + "\n");
      const run = spawnSync(check, [copy], { encoding: "utf8" });
      assert.equal(run.status, 1, `${c.name}: the check passed`);
      assert.match(run.stdout, new RegExp(`^assets/desk/${c.file}:\\d+: .*${c.says}$`, "m"), c.name);
      assert.equal(run.stdout.trim().split("\n").length, 1, `${c.name}: ${run.stdout}`);
    } finally {
      rmSync(tmp, { recursive: true, force: true });
    }
  }
});

test("the desk asks in its own dialogs, never the browser's prompt", () => {
  // A prompt blocks the page, looks like the browser's and not the desk's,
  // and the window's web view may not show it at all.
  const grep = spawnSync("grep", ["-rlE", "window\\.prompt", desk, "--include=*.js",
    "--exclude=desk.bundle.js", "--exclude=*.min.js"], { encoding: "utf8" });
  assert.equal(grep.status, 1, grep.stdout + grep.stderr);
});
