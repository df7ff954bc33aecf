// How the Discuss panel shows a thread's document and names its threads.
import { test } from "node:test";
import assert from "node:assert/strict";

import { t } from "../../../assets/desk/lib/i18n.js";
import { docView, threadName } from "../../../assets/desk/talk/discuss.js";

test("documents show as Markdown or text, raw HTML always as text", () => {
  for (const [path, kind] of [["analysis.md", "md"], ["notes/plan.MARKDOWN", "md"], ["data.csv", "text"], ["page.html", "text"], ["x", "text"]]) {
    const v = docView(path, "<b>hi</b>", "dark");
    assert.equal(v.kind, kind, path);
    assert.equal(v.escapeHTML, true);
    assert.equal(v.text, "<b>hi</b>");
  }
});

test("a thread without a title is a new discussion", () => {
  assert.equal(threadName({ title: "Pricing" }, t), "Pricing");
  assert.equal(threadName({ title: "  " }, t), "New discussion");
  assert.equal(threadName(null, t), "New discussion");
});
