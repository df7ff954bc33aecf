// The code board's icons and the Doc view's folded line.
import { test } from "node:test";
import assert from "node:assert/strict";

import { codeIcon } from "../../../assets/desk/code/code_board.js";
import { foldedLine } from "../../../assets/desk/code/arch_doc.js";

test("each kind of part has its icon", () => {
  const cases = [
    [{ kind: "component", comp: {} }, "📦"],
    [{ kind: "pylib", comp: { marked: true } }, "📦"],
    [{ kind: "unit", comp: {}, files: ["a.py"] }, "◇"],
    [{ kind: "program", live: true }, "⚡"],
    [{ kind: "tools", live: true }, "⚡"],
    [{ kind: "library", live: true }, "📚"],
    [{ kind: "unit", files: ["README.md"] }, "📝"],
    [{ kind: "unit", files: ["n.IPYNB"] }, "📝"],
    [{ kind: "unit", files: ["run.sh"] }, "⌘"],
    [{ kind: "unit", files: ["x.bash", "x.md"] }, "⌘"],
    [{ kind: "unit", files: ["main.cpp"] }, "◇"],
    [{ kind: "folder", group: "Checks" }, "🗂"],
    [{ kind: "folder" }, "📁"],
    [{ kind: "program" }, "▶"],
    [{ kind: "headers" }, "📄"],
    [{ kind: "pylib" }, "🐍"],
    [{ kind: "tools" }, "🧰"],
    [{ kind: "lane" }, "🔬"],
    [{ kind: "later" }, "…"],
    [{ kind: "whatever" }, "📁"],
  ];
  for (const [part, icon] of cases) assert.equal(codeIcon(part), icon, JSON.stringify(part));
});

test("a folded section shows the first line of its intent, cut past 160 characters", () => {
  assert.equal(foldedLine("\n\n  First line. \nSecond"), "First line.");
  assert.equal(foldedLine(""), "");
  assert.equal(foldedLine("a".repeat(160)), "a".repeat(160));
  assert.equal(foldedLine("a".repeat(161)), "a".repeat(157) + "…");
});
