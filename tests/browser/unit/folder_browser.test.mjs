// The folder browser's pure rules: which folders show, the path below, and
// what a detection says to the person.
import { test } from "node:test";
import assert from "node:assert/strict";

import { childPath, detectLines, shownDirs } from "../../../assets/desk/lib/folder_browser.js";

test("hidden folders show only on the switch; a sub-folder's path joins with one slash", () => {
  const dirs = [{ name: "Alpha", git: true }, { name: "beta" }, { name: ".cache" }, { name: ".git" }, null];
  assert.deepEqual(shownDirs(dirs, false).map((d) => d.name), ["Alpha", "beta"]);
  assert.deepEqual(shownDirs(dirs, true).map((d) => d.name), ["Alpha", "beta", ".cache", ".git"]);
  assert.deepEqual(shownDirs(undefined, true), []);
  for (const [base, name, want] of [["/", "etc", "/etc"], ["/home/me", "code", "/home/me/code"], ["/home/me/", "x y", "/home/me/x y"]]) {
    assert.equal(childPath(base, name), want);
  }
});

test("a detection reads as kinds, commands, branch, Claude Code and conventions", () => {
  const cases = [
    {
      name: "a repository here",
      found: { kinds: ["cpp", "python"], commands: [{ name: "Build", run: "make -j8" }, { name: "Python tests", run: "python3 -m pytest -q" }], git: true, branch: "main", claude: "", claude_found: true, conventions: true },
      want: ["cpp, python", "Build: make -j8\nPython tests: python3 -m pytest -q", "main", "on this computer", "yes"],
    },
    {
      name: "an empty folder on a machine without Claude Code",
      found: { kinds: null, commands: [], git: false, branch: "", claude: "", claude_found: false, conventions: false },
      want: ["none found", "none found", "not a git repository", "not found there: the code chat runs Claude Code, so install it there", "no"],
    },
    {
      name: "a folder here without Claude Code",
      found: { kinds: null, commands: [], git: true, branch: "main", claude: "", claude_found: false, conventions: false },
      want: ["none found", "none found", "main", "not found there: the code chat runs Claude Code, so install it there", "no"],
    },
    {
      name: "Claude Code found on the machine",
      found: { kinds: ["cpp"], commands: [], git: true, branch: "", claude: "/opt/claude", claude_found: true },
      want: ["cpp", "none found", "unknown", "there, at /opt/claude", "no"],
    },
  ];
  for (const c of cases) {
    const lines = detectLines(c.found);
    assert.deepEqual(lines.map((l) => l[0]), ["fb_kinds", "fb_commands", "fb_branch", "fb_claude", "fb_conventions"], c.name);
    assert.deepEqual(lines.map((l) => l[1]), c.want, c.name);
  }
});
