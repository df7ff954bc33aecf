// The Fix Tessary page's rules: a change's state, the ask's body, which
// tool results repaint the changes, the chat kept, and the trouble line.
import { test } from "node:test";
import assert from "node:assert/strict";

import {
  changeState, changesJournal, changesShown, fixAsk, fixChatToSave, troubleAsk, troubleShown,
} from "../../../assets/desk/repair/fix_model.js";

test("a change is in one state, read undone, waiting, declined, done", () => {
  for (const [c, state] of [
    [{ undone: true, waiting: true }, "undone"],
    [{ waiting: true, declined: true }, "waiting"],
    [{ declined: true }, "declined"],
    [{}, "done"],
    [null, "done"],
  ]) assert.equal(changeState(c), state, JSON.stringify(c));
  assert.deepEqual(changesShown([{ id: "c1" }, { id: "c2" }]).map((c) => c.id), ["c2", "c1"]);
  assert.deepEqual(changesShown(undefined), []);
});

test("the ask names its page, is fresh on an empty chat and carries a model and files only when given", () => {
  assert.deepEqual(fixAsk("help", "", true, "", []), { prompt: "help", page: "fix", fresh: true });
  assert.deepEqual(fixAsk("help", "docs", false, "opus", [{ name: "a.png" }]),
    { prompt: "help", page: "docs", fresh: false, model: "opus", attachments: [{ name: "a.png" }] });
});

test("only a good result of a changing tool repaints the changes", () => {
  assert.equal(changesJournal({ type: "tool_result", name: "app_edit_file", ok: true }), true);
  assert.equal(changesJournal({ type: "tool_result", name: "undo_change", ok: true }), true);
  assert.equal(changesJournal({ type: "tool_result", name: "app_edit_file", ok: false }), false);
  assert.equal(changesJournal({ type: "tool_result", name: "health", ok: true }), false);
  assert.equal(changesJournal({ type: "tool_call", name: "app_edit_file" }), false);
});

test("the chat keeps its newest 200 entries", () => {
  const list = Array.from({ length: 205 }, (_, i) => ({ role: "ai", text: String(i) }));
  const kept = fixChatToSave(list);
  assert.equal(kept.length, 200);
  assert.equal(kept[0].text, "5");
});

test("the trouble line shows errors until that last one is dismissed", () => {
  const trouble = { ok: true, count: 2, last: "10:00:00 notes/error boom", log: ["a", "b"] };
  assert.equal(troubleShown(trouble, null), true);
  assert.equal(troubleShown(trouble, "10:00:00 notes/error boom"), false);
  assert.equal(troubleShown({ ...trouble, count: 0 }, null), false);
  assert.equal(troubleShown({ ok: false, error: "no app" }, null), false);
  const t = (key, vars) => key + ":" + vars.log;
  assert.equal(troubleAsk(t, trouble), "fix_trouble_ask:a\nb");
});
