// The git dialog's rules: which buttons a folder's state offers and which
// one leads.
import { test } from "node:test";
import assert from "node:assert/strict";

import { gitButtons, mainButton, stateLine } from "../../../assets/desk/spaces/folder_git_model.js";

const clean = { git: true, branch: "main", ahead: 0, behind: 0, changes: [], conflicts: [], merging: false, remote: true };

test("the buttons and the main one follow the folder's state", () => {
  const cases = [
    { name: "no repository", status: { git: false, changes: [], conflicts: [] }, main: "init", has: ["init"] },
    { name: "clean", status: clean, main: "", has: ["commit", "pull", "push", "remote"] },
    { name: "changed", status: { ...clean, changes: [{ path: "NOTES.md", status: " M", area: "notes" }] }, main: "commit", has: ["commit", "pull", "push", "remote"] },
    { name: "behind", status: { ...clean, behind: 1, ahead: 2 }, main: "pull", has: ["commit", "pull", "push", "remote"] },
    { name: "ahead", status: { ...clean, ahead: 2 }, main: "push", has: ["commit", "pull", "push", "remote"] },
    { name: "no remote", status: { ...clean, remote: false, ahead: 1 }, main: "push", has: ["commit", "remote"] },
    { name: "files to settle", status: { ...clean, merging: true, conflicts: ["a"], changes: [{ path: "a", status: "UU", area: "other" }] }, main: "", has: ["abort", "resolve"] },
    { name: "settled", status: { ...clean, merging: true }, main: "finish", has: ["finish", "abort"] },
  ];
  for (const c of cases) {
    const on = Object.entries(gitButtons(c.status)).filter(([, v]) => v).map(([k]) => k);
    assert.deepEqual(on.sort(), [...c.has].sort(), c.name);
    assert.equal(mainButton(c.status), c.main, c.name);
  }
  assert.equal(mainButton(clean, "need_pull"), "pull");
  assert.equal(mainButton(clean, "commit_first"), "commit");
});

test("the state line names the branch and what waits", () => {
  assert.deepEqual(stateLine({ git: false }), [["git_not_repo", {}]]);
  assert.deepEqual(stateLine({ ...clean, ahead: 2, behind: 1 }), [
    ["git_branch", { branch: "main" }], ["git_ahead", { n: 2 }], ["git_behind", { n: 1 }], ["git_clean", {}],
  ]);
  assert.deepEqual(stateLine({ ...clean, merging: true }), [["git_branch", { branch: "main" }], ["git_merging", {}]]);
});
