// The Code panel's page-free rules: command buttons, the Commit dialog's
// first ticks, places and links in texts, and changed files by repository.
import { test } from "node:test";
import assert from "node:assert/strict";

import { answerPlaces, changeGroups, commandLabel, commitTicks, keepNewest, linkPieces } from "../../../assets/desk/code/code_panel_model.js";
import { t } from "../../../assets/desk/lib/i18n.js";

test("the compile command reads ▶ Compile, the others their own name", () => {
  for (const [name, want] of [["Build", "▶ Compile"], ["build", "▶ Compile"], ["Test", "▶ Test"], ["Python tests", "▶ Python tests"], ["Deploy", "▶ Deploy"]]) {
    assert.equal(commandLabel(t, name), want, name);
  }
});

test("Commit ticks the chat's changed files, or all when the chat changed none", () => {
  const changes = [{ file: "a.txt" }, { file: "b.txt" }, { file: "@api/x.py" }];
  const cases = [
    { name: "the chat's", mine: ["b.txt", "@api/x.py"], want: ["b.txt", "@api/x.py"] },
    { name: "none of the chat's", mine: [], want: ["a.txt", "b.txt", "@api/x.py"] },
    { name: "the chat's committed since", mine: ["gone.txt"], want: ["a.txt", "b.txt", "@api/x.py"] },
    { name: "no mine key", mine: undefined, want: ["a.txt", "b.txt", "@api/x.py"] },
  ];
  for (const c of cases) assert.deepEqual(commitTicks(changes, c.mine), c.want, c.name);
  assert.deepEqual(commitTicks(undefined, ["a"]), []);
});

test("an answer's file:line places, without web addresses or refused names", () => {
  const text = "Changed src/net/tcp.cpp:42 and (@api/app.py:7); see https://x.example/a.py:3 and ../up.c:9, README.md:1.";
  assert.deepEqual(answerPlaces(text).map((p) => [p.file, p.line, text.slice(p.at, p.end)]), [
    ["src/net/tcp.cpp", 42, "src/net/tcp.cpp:42"],
    ["@api/app.py", 7, "@api/app.py:7"],
    ["README.md", 1, "README.md:1"],
  ]);
  assert.deepEqual(answerPlaces("no places: 12:30, v1.2:3x, a.txt:0"), []);
});

test("links in a text come out as pieces, the sentence around them kept", () => {
  assert.deepEqual(linkPieces("shop: pushed; pull request https://github.com/team/app/pull/7."), [
    { text: "shop: pushed; pull request " },
    { href: "https://github.com/team/app/pull/7", text: "https://github.com/team/app/pull/7" },
    { text: "." },
  ]);
  assert.deepEqual(linkPieces("nothing to push"), [{ text: "nothing to push" }]);
});

test("changed files by repository, the first folder first", () => {
  const status = {
    changes: [{ file: "a.txt", state: " M" }, { file: "@web/b.js", state: "??" }, { file: "c.txt", state: "A " }],
    repos: [{ id: "", name: "shop" }, { id: "web", name: "Web site" }, { id: "api", name: "api" }],
  };
  assert.deepEqual(changeGroups(status).map((g) => [g.name, g.files.map((f) => f.path)]), [
    ["shop", ["a.txt", "c.txt"]],
    ["Web site", ["b.js"]],
  ]);
  assert.deepEqual(changeGroups({ changes: [{ file: "x" }] }).map((g) => [g.id, g.files.length]), [["", 1]]);
  assert.deepEqual(keepNewest([1, 2, 3, 4], 2), [3, 4]);
});

test("a chosen folder is saved with what was found there", async () => {
  const { projectFromFound } = await import("../../../assets/desk/code/code_panel.js");
  const cases = [
    {
      name: "commands, kinds and Claude Code found",
      chosen: { host: "box", path: "~/shop", found: { kinds: ["cpp"], commands: [{ name: "Build", run: "make -j8" }], claude: "/opt/claude" } },
      want: { machine: "box", path: "~/shop", commands: [{ name: "Build", run: "make -j8" }], kinds: ["cpp"], claude: "/opt/claude" },
    },
    {
      name: "an empty folder here",
      chosen: { host: "", path: "/srv/x", found: { kinds: null, commands: [], claude: "" } },
      want: { machine: "", path: "/srv/x", commands: [] },
    },
  ];
  for (const c of cases) assert.deepEqual(projectFromFound(c.chosen), c.want, c.name);
});
