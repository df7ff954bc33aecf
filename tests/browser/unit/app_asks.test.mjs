// The desk's rules for its apps' asks and tells: which app may open which,
// which links leave, the reminder question and the Gallery's entries.
import { test } from "node:test";
import assert from "node:assert/strict";

import {
  galleryEntries,
  galleryEntry,
  linkTarget,
  mayOpen,
  reminderQuestion,
  reminderWhen,
  teamOf,
  unknownAsk,
} from "../../../assets/desk/apps/app_asks.js";
import { t } from "../../../assets/desk/lib/i18n.js";

const TEAM_A = "tasks--t-" + "a".repeat(24);
const TEAM_A2 = "notes--t-" + "a".repeat(24);
const TEAM_B = "tasks--t-" + "b".repeat(24);

test("a team app opens only its own team's apps, and a personal app no team app", () => {
  assert.equal(teamOf(TEAM_A), "a".repeat(24));
  assert.equal(teamOf("notes"), null);
  assert.equal(teamOf("x--t-123"), null, "too short to be a team id");
  const cases = [
    ["notes", "todo", true],
    ["notes", TEAM_A, false],
    [TEAM_A, TEAM_A2, true],
    [TEAM_A, TEAM_B, false],
    [TEAM_A, "notes", false],
  ];
  for (const [from, to, want] of cases) assert.equal(mayOpen(from, to), want, `${from} -> ${to}`);
});

test("only http and https links leave the desk", () => {
  assert.equal(linkTarget("https://example.com/a?b=1"), "https://example.com/a?b=1");
  assert.equal(linkTarget("http://127.0.0.1:1/x"), "http://127.0.0.1:1/x");
  for (const bad of ["javascript:alert(1)", "file:///etc/passwd", "mailto:a@b", "nonsense", 42, null, { href: "https://x" }]) {
    assert.equal(linkTarget(bad), null, String(bad));
  }
});

test("the reminder question names the app, the title and when", () => {
  const en = (key, vars) => t(key, vars, "en");
  assert.equal(
    reminderQuestion("Water", { title: "Water the plants", daily: { hour: 8, minute: 5 } }, en, "en"),
    '"Water" wants to remind you: Water the plants (every day at 08:05). Allow this app to set reminders on this computer?',
  );
  const long = reminderQuestion("A", { title: "x".repeat(100), daily: { hour: 0 } }, en, "en");
  assert.ok(long.includes(" " + "x".repeat(80) + " ("), "the title is cut to 80");
  assert.ok(!long.includes("x".repeat(81)));
  const at = Date.UTC(2030, 0, 2, 15, 30);
  assert.equal(reminderWhen({ at }, en, "en"), "once, at " + new Date(at).toLocaleString("en", { dateStyle: "medium", timeStyle: "short" }));
  assert.equal(reminderWhen({ at: "2030-01-02T15:30:00Z" }, en, "en"), reminderWhen({ at }, en, "en"));
  assert.equal(reminderWhen({ at: "soon" }, en, "en"), "once, at soon");
  assert.equal(reminderWhen({ daily: { hour: 23, minute: 59 } }, (k, v) => t(k, v, "es"), "es"), "todos los días a las 23:59");
});

test("the Gallery offers what installs here, marked installed or not", () => {
  const index = {
    apps: [
      { id: "g1", kind: "local", plugin: "reader", name: "Reader", version: 3, bundle: { url: "https://x/r.zip", sha256: "ab" } },
      { id: "g2", kind: "phone", plugin: "camera", name: "Camera", bundle: { url: "https://x/c.zip" } },
      { id: "g3", kind: "local", plugin: "todo", name: "Todo", version: 1, bundle: { url: "https://x/t.zip" } },
      { id: "g4", kind: "local", plugin: "", bundle: { url: "https://x/n.zip" } },
      { id: "g5", kind: "local", plugin: "nobundle" },
      null,
    ],
  };
  assert.deepEqual(galleryEntries(index, new Set(["todo"])), [
    { id: "g1", plugin: "reader", name: "Reader", version: 3, installed: false },
    { id: "g3", plugin: "todo", name: "Todo", version: 1, installed: true },
  ]);
  assert.deepEqual(galleryEntries({}, new Set()), []);
  assert.equal(galleryEntry(index, "reader").id, "g1");
  assert.equal(galleryEntry(index, "g3").plugin, "todo");
  assert.equal(galleryEntry(index, "none"), null);
});

test("an unknown ask names the kind, cut to 40 characters", () => {
  assert.equal(unknownAsk("bogus"), "unknown ask bogus");
  assert.equal(unknownAsk("k".repeat(50)), "unknown ask " + "k".repeat(40));
});
