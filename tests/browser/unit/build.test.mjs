// The build panel's stream rules: step lines, the NDJSON reader, what each
// event shows, and the agent's "Next:" line.
import { test } from "node:test";
import assert from "node:assert/strict";

import { CHAT_KEEP, chatToSave, splitNext, stopOutcome } from "../../../assets/desk/apps/build.js";
import { eventEntry, ndjsonReader, stepLine } from "../../../assets/desk/lib/chat_log.js";
import { chatLabel } from "../../../assets/desk/apps/build_history.js";
import { afterUndo, versionsOf } from "../../../assets/desk/apps/app_versions.js";

test("a step line names the tool and the first non-empty of path, function, page", () => {
  const cases = [
    ["write_file", { path: "index.html", content: "x" }, "write_file index.html"],
    ["run_python", { function: "summary", args: {} }, "run_python summary"],
    ["see_app", { page: "settings.html", width: 390 }, "see_app settings.html"],
    ["edit_file", { path: "  ", function: "f" }, "edit_file f"],
    ["list_files", {}, "list_files"],
    ["read_log", null, "read_log"],
    ["write_file", { path: 7 }, "write_file"],
  ];
  for (const [name, input, want] of cases) assert.equal(stepLine(name, input), want, want);
});

test("the reader gives whole lines as they complete, across chunks, and skips the rest", () => {
  const r = ndjsonReader();
  assert.deepEqual(r.push('{"type":"start"}\n{"type":"ass'), [{ type: "start" }]);
  assert.deepEqual(r.push('istant","text":"hi"}\nnot json\n\n{"type":"pi'), [{ type: "assistant", text: "hi" }]);
  assert.deepEqual(r.push('ng"}\n'), [{ type: "ping" }]);
  assert.deepEqual(r.push('{"type":"done"}'), []);
  assert.deepEqual(r.end(), [{ type: "done" }]);
  assert.deepEqual(r.end(), []);
});

test("events map onto the chat's roles", () => {
  const cases = [
    [{ type: "assistant", text: "Done." }, { role: "ai", text: "Done." }],
    [{ type: "assistant", text: "" }, null],
    [{ type: "delta", text: "Do" }, { role: "delta", text: "Do" }],
    [{ type: "tool_call", name: "write_file", input: { path: "a.js" } }, { role: "step", line: "write_file a.js" }],
    [{ type: "error", message: "the agent crashed" }, { role: "bad", text: "the agent crashed" }],
    [{ type: "error" }, { role: "bad", text: null }],
    [{ type: "done" }, { role: "done" }],
    [{ type: "start", build_id: "x" }, null],
    [{ type: "ping" }, null],
    [{ type: "tool_result", ok: true }, null],
    [null, null],
  ];
  for (const [e, want] of cases) assert.deepEqual(eventEntry(e), want, JSON.stringify(e));
});

test("the Next: line becomes up to three asks and leaves the answer", () => {
  assert.deepEqual(splitNext("Made it.\nNext: Add a dark mode | Let people export to CSV"), {
    text: "Made it.",
    next: ["Add a dark mode", "Let people export to CSV"],
  });
  assert.deepEqual(splitNext("Made it.\n`Next: a | b | c | d`"), { text: "Made it.", next: ["a", "b", "c"] });
  assert.deepEqual(splitNext("What should the goal be?"), { text: "What should the goal be?", next: [] });
});

test("the page writes the newest 150 entries of a chat", () => {
  const many = Array.from({ length: 200 }, (_, i) => ({ role: "user", text: String(i) }));
  const kept = chatToSave(many);
  assert.equal(CHAT_KEEP, 150);
  assert.equal(kept.length, 150);
  assert.equal(kept[0].text, "50");
  assert.equal(kept[149].text, "199");
  assert.deepEqual(chatToSave([{ role: "ai", text: "x" }]), [{ role: "ai", text: "x" }]);
  assert.deepEqual(chatToSave(null), []);
});

test("only the answer's own word counts as a stop", () => {
  const cases = [
    [{ ok: true, stopped: true }, 200, { kind: "stopped" }],
    [{ ok: true, stopped: false }, 200, { kind: "none" }],
    [{ ok: false, error: "the hub is not running" }, 503, { kind: "refused", error: "the hub is not running" }],
    [null, 502, { kind: "refused", error: "HTTP 502" }],
    [{ stopped: true }, 500, { kind: "refused", error: "HTTP 500" }],
  ];
  for (const [answer, status, want] of cases) assert.deepEqual(stopOutcome(answer, status), want);
});

test("a listed chat is headed by its name, else its first ask", () => {
  assert.equal(chatLabel({ name: "Tags", title: "add tags" }, "A chat"), "Tags");
  assert.equal(chatLabel({ name: "  ", title: "add tags" }, "A chat"), "add tags");
  assert.equal(chatLabel({ title: "" }, "A chat"), "A chat");
});

test("the kept versions after an Undo: the shown list without the one put back, else read again", () => {
  const a = { at: "20250103T080000.000", when: 3 };
  const b = { at: "20250102T080000.000", when: 2 };
  const c = { at: "20250101T080000.000", when: 1 };
  const cases = [
    { name: "the newest put back", shown: [a, b, c], answer: { restored: a.at, snapshots: 2 }, want: [b, c] },
    { name: "the last one put back", shown: [a], answer: { restored: a.at, snapshots: 0 }, want: [] },
    { name: "another page kept one meanwhile", shown: [a, b], answer: { restored: "20250104T080000.000", snapshots: 2 }, want: null },
    { name: "the count disagrees", shown: [a, b, c], answer: { restored: a.at, snapshots: 1 }, want: null },
    { name: "never read", shown: null, answer: { restored: a.at, snapshots: 0 }, want: null },
  ];
  for (const k of cases) assert.deepEqual(afterUndo(k.shown, k.answer), k.want, k.name);
});

test("an answer's versions as listed: named ones only, a time that is no number is 0", () => {
  const answer = { versions: [{ at: "20250101T080000.000", when: 1735718400000 }, { at: "old", when: "x" }, { at: "" }, null, { when: 5 }] };
  assert.deepEqual(versionsOf(answer), [{ at: "20250101T080000.000", when: 1735718400000 }, { at: "old", when: 0 }]);
  assert.deepEqual(versionsOf({ ok: true }), []);
  assert.deepEqual(versionsOf(null), []);
});
