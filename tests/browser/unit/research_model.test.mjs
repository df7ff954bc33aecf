// The research page's rules: topics and findings, tracked numbers read as
// Markdown, their own refresh, and the cards of a discussion answer.
import { test } from "node:test";
import assert from "node:assert/strict";

import {
  answerCards, cardKey, chooseTopic, evidenceTarget, findingFromForm, inlineRuns, isResearch, keepFindingBody, keepTrackBody,
  looksMarkdown, markdownBlocks, numberByTitle, numberShown, refreshChoice, refreshDue, replacedFindings,
  newKeepKey, spaceIDFrom, topicCounts, topicFindings,
} from "../../../assets/desk/talk/research_model.js";

const projects = new Set(["lab"]);
const fence = (info, body) => "```" + info + "\n" + body + "\n```";

test("only the boolean true makes a research space, and a new space's id follows its name", () => {
  assert.equal(isResearch({ research: true }), true);
  for (const v of ["true", 1, undefined, null]) assert.equal(isResearch({ research: v }), false, String(v));
  const cases = [
    ["Price study", [], "price-study"],
    ["  Ünïcode -- Test!! ", [], "n-code-test"],
    ["???", [], "space"],
    ["Lab", ["lab", "lab-2"], "lab-3"],
    ["a".repeat(50), [], "a".repeat(40)],
  ];
  for (const [name, taken, want] of cases) assert.equal(spaceIDFrom(name, taken), want, name);
});

test("a topic shows its current findings, decisions first, and folds the replaced ones", () => {
  const findings = [
    { id: "f5", outcome: "winner", title: "five", topic: "t-main" },
    { id: "f4", outcome: "decision", title: "four", topic: "t-main" },
    { id: "f3", outcome: "result", title: "three", topic: "l1" },
    { id: "f2", outcome: "decision", title: "two", topic: "t-main", superseded_by: "f4" },
    { id: "f1", outcome: "note", title: "one" },
  ];
  assert.deepEqual(topicFindings(findings, "t-main").map((f) => f.id), ["f4", "f5", "f1"]);
  assert.deepEqual(topicFindings(findings, "l1").map((f) => f.id), ["f3"]);
  assert.deepEqual(topicFindings(findings, "").map((f) => f.id), ["f4", "f5", "f3", "f1"]);
  assert.deepEqual(replacedFindings(findings, "t-main").map((f) => f.id), ["f2"]);
  assert.deepEqual(topicCounts(findings), { "t-main": 3, l1: 1 });
});

test("the page opens on the topic asked for, else the main one, an open one, the first", () => {
  const leads = [{ id: "l1", status: "dropped" }, { id: "l2", status: "open" }];
  assert.equal(chooseTopic(leads, "l1"), "l1");
  assert.equal(chooseTopic(leads, "gone"), "l2");
  assert.equal(chooseTopic([...leads, { id: "t-main", status: "answered" }], ""), "t-main");
  assert.equal(chooseTopic([{ id: "l1", status: "dropped" }], ""), "l1");
  assert.equal(chooseTopic([], "l1"), "");
});

test("the finding form gives the route's finding; evidence opens links and instruments only", () => {
  assert.deepEqual(findingFromForm({ outcome: "winner", title: " Fast ", tldr: " ", evidence: "a\n\n  b \n" }),
    { outcome: "winner", title: "Fast", evidence: ["a", "b"] });
  const cases = [
    ["https://example.org/x?y=1", { kind: "link", href: "https://example.org/x?y=1" }],
    ["javascript:alert(1)", { kind: "text" }],
    ["app:prices#week=3", { kind: "app", app: "prices", page: "", hash: "#week=3" }],
    ["app:prices/report.html#q", { kind: "app", app: "prices", page: "report.html", hash: "#q" }],
    ["app:prices/../../etc#q", { kind: "text" }],
    ["app:Prices", { kind: "text" }],
    ["the log of 3 May", { kind: "text" }],
  ];
  for (const [entry, want] of cases) assert.deepEqual(evidenceTarget(entry), want, entry);
});

test("a number's output is Markdown when it ran well and reads as a table, heading, bold line or list", () => {
  const table = "| day | sales |\n|---|--:|\n| Mon | 3 |\n| Tue | 4 |";
  const cases = [
    [table, true],
    ["# Weekly", true],
    ["**Total: 7**", true],
    ["- one\n- two", true],
    ["1. one", true],
    ["total 7\nsome | pipe", false],
    ["3 files", false],
    ["", false],
  ];
  for (const [out, want] of cases) assert.equal(looksMarkdown(out), want, out);
  assert.equal(numberShown({ last: { ok: true, text: table } }).kind, "md");
  assert.equal(numberShown({ last: { ok: false, text: "exit 1 in 0s\n" + table } }).kind, "text");
  assert.equal(numberShown({}).kind, "none");
});

test("Markdown blocks: a table with its alignment, headings, lists, code and paragraphs", () => {
  const blocks = markdownBlocks("## Sales\n\n| day | n |\n|:--|--:|\n| Mon | 3 |\n| a \\| b | 4 |\n\n- x\n- **y**\n\n```\n<b>raw</b>\n```\nline one\nline two");
  assert.deepEqual(blocks, [
    { type: "h", level: 2, text: "Sales" },
    { type: "table", head: ["day", "n"], rows: [["Mon", "3"], ["a | b", "4"]], align: ["", "right"] },
    { type: "list", ordered: false, items: ["x", "**y**"] },
    { type: "code", text: "<b>raw</b>" },
    { type: "p", text: "line one\nline two" },
  ]);
  assert.deepEqual(inlineRuns("a **b** `<i>` c"), [{ text: "a " }, { text: "b", bold: true }, { text: " " }, { text: "<i>", code: true }, { text: " c" }]);
});

test("a number refreshes by itself only at 1, 5 or 15 minutes, once that long has passed", () => {
  assert.deepEqual(["1", "5", "15", "2", "", null, "abc"].map(refreshChoice), [1, 5, 15, 0, 0, 0, 0]);
  const n = { last: { at: 1_000_000 } };
  assert.equal(refreshDue(n, 0, 9_000_000), false);
  assert.equal(refreshDue(n, 1, 1_000_000 + 59_999), false);
  assert.equal(refreshDue(n, 1, 1_000_000 + 60_000), true);
  assert.equal(refreshDue(n, 1, 1_000_000 + 60_000, 1_030_000), false, "a run started here counts");
  assert.equal(refreshDue({}, 5, 1_000_000), true, "never run");
  assert.equal(numberByTitle({ numbers: [{ id: "n1", title: "Weekly Sales" }] }, " weekly sales ").id, "n1");
  assert.equal(numberByTitle({ numbers: [] }, "x"), null);
});

test("an answer's finding and track blocks become cards; any other block stays text", () => {
  const finding = { project: "lab", outcome: " WINNER ", title: "Caching halves the time", tldr: "From 8 s to 4 s.", evidence: "bench.txt", next: ["a", "b", "c", "d"] };
  const track = { project: "lab", title: "Weekly sales", on: "db1", command: "python3 ~/tessary-research/lab/weekly.py" };
  const answer = [
    "I measured it.",
    fence("finding", JSON.stringify(finding)),
    fence("json", '{"a": 1}'),
    fence("finding", '{"project": "other", "outcome": "winner", "title": "x"}'),
    fence("finding", '{"project": "lab", "outcome": "great", "title": "x"}'),
    fence("finding", '{"project": "lab", "outcome": "note", "title": "  "}'),
    fence("finding", "not json"),
    fence(" track ", JSON.stringify(track)),
    fence("track", '{"project": "lab", "title": "no command"}'),
    "Done.",
  ].join("\n");
  const { text, cards } = answerCards(answer, projects);
  assert.equal(cards.length, 2);
  assert.deepEqual(cards[0], {
    kind: "finding",
    project: "lab",
    finding: { outcome: "winner", title: "Caching halves the time", tldr: "From 8 s to 4 s.", evidence: ["bench.txt"], supersedes: "", lead: "" },
    next: ["a", "b", "c"],
  });
  assert.deepEqual(cards[1], { kind: "track", project: "lab", number: { title: "Weekly sales", on: "db1", command: track.command } });
  assert.ok(text.startsWith("I measured it."));
  assert.ok(text.endsWith("Done."));
  assert.ok(!text.includes("Caching halves"));
  assert.ok(!text.includes("Weekly sales"));
  for (const stays of ['{"a": 1}', '"project": "other"', '"great"', "not json", "no command"]) assert.ok(text.includes(stays), stays);

  const unclosed = "Text\n```finding\n" + JSON.stringify(finding);
  assert.deepEqual(answerCards(unclosed, projects), { text: unclosed, cards: [] });
  assert.equal(answerCards(answer, new Set()).cards.length, 0, "no research space, no card");
});

test("keeping a card sends the route's add or number_add with the thread", () => {
  const { cards } = answerCards(
    fence("finding", JSON.stringify({ project: "lab", outcome: "decision", title: "Use the cache", lead: "l1", next: ["why?"] })) +
      "\n" + fence("track", JSON.stringify({ project: "lab", title: "T", command: "c" })),
    projects,
  );
  assert.deepEqual(keepFindingBody(cards[0], "  The whole answer.  ", "th1"), {
    op: "add",
    space: "lab",
    finding: { outcome: "decision", title: "Use the cache", lead: "l1", by: "suggested", detail: "The whole answer." },
    thread: "th1",
    next: ["why?"],
  });
  assert.deepEqual(keepTrackBody(cards[1], "th1"), { op: "number_add", space: "lab", number: { title: "T", command: "c" }, thread: "th1" });
});

test("a card's keep key is the same for one answer's card anywhere, and differs for any other", () => {
  const key = cardKey("th1", 0, "The answer.");
  assert.match(key, /^c[0-9a-f]{16}$/);
  assert.equal(cardKey("th1", 0, "The answer."), key);
  for (const [thread, i, answer] of [["th2", 0, "The answer."], ["th1", 1, "The answer."], ["th1", 0, "The answer!"]]) {
    assert.notEqual(cardKey(thread, i, answer), key, thread + i + answer);
  }
  const card = { project: "lab", finding: { outcome: "note", title: "T", evidence: [] }, next: [] };
  assert.equal(keepFindingBody(card, "", "th1", key).key, key);
  assert.equal("key" in keepFindingBody(card, "", "th1"), false);
  assert.match(newKeepKey(), /^k[0-9a-f]{24}$/);
  assert.notEqual(newKeepKey(), newKeepKey());
});
