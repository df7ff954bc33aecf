// The Components page's rules that need no page: the page's own check after
// an AI change, the build asks, the pins, Update's lines and the drawing's
// component cards.
import { test } from "node:test";
import assert from "node:assert/strict";

import { askOf, changedAfterCheck, toolsOfLastAsk } from "../../../assets/desk/code/comp_panel.js";
import { compOfPath, pinOf, updateLines } from "../../../assets/desk/code/components.js";
import { partPlace, spaceComponents } from "../../../assets/desk/spaces/comp_cards.js";
import { compSize } from "../../../assets/desk/spaces/space_layout.js";
import { t } from "../../../assets/desk/lib/i18n.js";

test("files changed after the last check are checked by the page", () => {
  const cases = [
    { name: "no tools", kind: "comp", tools: [], want: false },
    { name: "read only", kind: "comp", tools: ["mcp__corvane__read_file", "mcp__corvane__list_files"], want: false },
    { name: "write, no test", kind: "comp", tools: ["mcp__corvane__write_file"], want: true },
    { name: "write then test", kind: "comp", tools: ["mcp__corvane__write_file", "mcp__corvane__run_tests"], want: false },
    { name: "test then edit", kind: "comp", tools: ["run_tests", "edit_file"], want: true },
    { name: "delete after test", kind: "comp", tools: ["write_file", "run_tests", "delete_file"], want: true },
    { name: "a module's build is its check", kind: "mod", tools: ["write_file", "build"], want: false },
    { name: "run_tests is no check of a module", kind: "mod", tools: ["write_file", "run_tests"], want: true },
    { name: "build is no check of a component", kind: "comp", tools: ["write_file", "build"], want: true },
  ];
  for (const c of cases) assert.equal(changedAfterCheck(c.tools, c.kind), c.want, c.name);
});

test("a followed build's tools are read from its log, after its ask", () => {
  const steps = (...lines) => ({ role: "steps", steps: lines });
  const cases = [
    { name: "no ask yet", entries: [], want: [] },
    { name: "an earlier ask's steps are not this one's", entries: [{ role: "user", text: "a" }, steps("write_file core.py"), { role: "ai", text: "ok" }, { role: "user", text: "b" }, steps("read_file core.py")], want: ["read_file"] },
    { name: "steps in several groups, with the agent's prefix", entries: [{ role: "user", text: "a" }, steps("run_tests"), { role: "ai", text: "now" }, steps("mcp__corvane__edit_file tests/test_x.py", "list_files")], want: ["run_tests", "mcp__corvane__edit_file", "list_files"] },
    { name: "entries that are no steps", entries: [{ role: "user" }, { role: "steps", steps: "write_file x" }, null, { role: "note", text: "write_file" }], want: [] },
  ];
  for (const c of cases) assert.deepEqual(toolsOfLastAsk(c.entries), c.want, c.name);
  assert.equal(changedAfterCheck(toolsOfLastAsk(cases[2].entries), "comp"), true);
});

test("an ask goes to its own build and chat", () => {
  const comp = askOf({ kind: "comp", lib: "feeds", comp: "rss" }, "add atom", { fresh: true, part: "atom" });
  assert.deepEqual(comp, {
    chat: "comp:feeds/rss",
    url: "/api/apps/component_build",
    body: { lib: "feeds", comp: "rss", prompt: "add atom", fresh: true, part: "atom" },
  });
  const mod = askOf({ kind: "mod", ws: "engine", module: "src-net" }, "faster", {});
  assert.deepEqual(mod, { chat: "mod:engine/src-net", url: "/api/apps/module_build", body: { ws: "engine", module: "src-net", prompt: "faster" } });
});

test("pins, addresses and Update's lines", () => {
  assert.deepEqual(pinOf("shop@1.0.0"), { app: "shop", version: "1.0.0" });
  assert.deepEqual(pinOf("a@b@2"), { app: "a@b", version: "2" });
  assert.deepEqual(pinOf("loose"), { app: "loose", version: "" });
  assert.deepEqual(compOfPath("feeds/rss"), { lib: "feeds", comp: "rss" });
  assert.equal(compOfPath("feeds"), null);
  assert.equal(compOfPath(""), null);

  const cases = [
    {
      name: "tests failed",
      answer: { ok: true, passed: false, line: "Ran 1 test · FAILED (failures=1)", updated: null, failed: {} },
      want: ["The tests failed, so no app was changed: Ran 1 test · FAILED (failures=1)"],
    },
    {
      name: "two updated, one failed",
      answer: { ok: true, passed: true, line: "OK", updated: ["shop: 1.0.0 → 1.1.0", "till: 0.9.0 → 1.1.0"], failed: { market: "only apps made on this computer can use components" } },
      want: ["Updated:", "shop: 1.0.0 → 1.1.0", "till: 0.9.0 → 1.1.0", "market was not updated: only apps made on this computer can use components"],
    },
    { name: "nothing behind", answer: { ok: true, passed: true, line: "OK", updated: null, failed: {} }, want: ["Every app that uses it has this version."] },
  ];
  for (const c of cases) assert.deepEqual(updateLines(c.answer, (k, v) => t(k, v, "en")), c.want, c.name);
});

test("a space shows the components its apps pin, with their plug-ins", () => {
  const libraries = [
    {
      id: "games",
      name: "Games",
      components: [
        { id: "board", name: "Board games", version: "1.2.0", used_by: ["arcade@1.2.0", "other@1.0.0"], part_word: "game",
          parts: [{ id: "chess", name: "Chess" }, { id: "go", name: "Go" }, { name: "no id" }] },
        { id: "unused", version: "0.1.0" },
        { id: "elsewhere", version: "0.1.0", used_by: ["other@0.1.0"] },
      ],
    },
    { id: "feeds", components: [{ id: "rss", version: "2.0.0", used_by: ["arcade"] }] },
  ];
  const got = spaceComponents(libraries, ["arcade"]);
  assert.deepEqual(got.map((c) => [c.key, c.parts, c.word, c.libName]), [
    ["c:games/board", 2, "game", "Games"],
    ["c:feeds/rss", 0, "", "feeds"],
  ]);
  assert.deepEqual(spaceComponents(libraries, []), []);

  // The plug-in cards and "+ Add" stay inside the card the layout sized.
  for (const parts of [1, 2, 3, 6]) {
    const n = parts + 1;
    const size = compSize(parts);
    for (let i = 0; i < n; i++) {
      const p = partPlace(i, n);
      assert.ok(p.x >= 0 && p.x + 112 <= size.w, `n=${n} i=${i} x`);
      assert.ok(p.y >= 58 && p.y + 46 <= size.h, `n=${n} i=${i} y`);
    }
  }
});
