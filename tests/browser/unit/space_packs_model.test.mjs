// The Gallery's packs on the spaces value: a pack's groups, using a pack,
// keeping a preset space in step, reset and undo, make my own.
import { test } from "node:test";
import assert from "node:assert/strict";

import { makeOwn, packGroups, resetToPack, stepAll, undoReset, usePack } from "../../../assets/desk/spaces/space_packs_model.js";

const names = (groups) => groups.map((g) => [g.name, g.ids]);

test("a pack's groups", () => {
  for (const [pack, want] of [
    [{ apps: ["a", "b", "c"], groups: [{ name: "One", apps: ["a", "x"] }, { name: "Two", apps: ["a"] }] }, [["One", ["a", "b", "c"]]]],
    [{ apps: ["a", "b"], groups: [{ name: { en: "Work", es: "Trabajo" }, apps: ["b"] }, { name: "", apps: ["a"] }] }, [["Work", ["b"]], ["Apps", ["a"]]]],
    [{ apps: ["a", "b"] }, [["Apps", ["a", "b"]]]],
    [{ apps: ["a"], groups: [{ name: "Empty", apps: ["zzz"] }] }, [["Apps", ["a"]]]],
  ]) assert.deepEqual(names(packGroups(pack)), want);
  assert.deepEqual(packGroups({ apps: ["a"], groups: [{ name: { en: "W", zh: "工" }, apps: ["a"] }] })[0].label, { en: "W", zh: "工" });
});

const PACK = { id: "study", v: 1, name: { en: "Study" }, apps: ["notes", "cards", "phone-only"], groups: [{ name: "Read", apps: ["notes"] }, { name: "Learn", apps: ["cards"] }] };

test("using a pack puts loose apps at home first and makes the preset current", () => {
  const v = usePack({ v: 1, current: "mine", spaces: [{ id: "mine", kind: "own", groups: [{ id: "own", ids: ["notes"] }] }] }, PACK, ["notes", "todo"]);
  assert.equal(v.current, "pack-study");
  assert.deepEqual(v.spaces[0].groups[0].ids, ["notes", "todo"]);
  const p = v.spaces[1];
  assert.equal(p.kind, "preset");
  assert.equal(p.icon, "✨");
  assert.equal(p.packV, 1);
  assert.deepEqual(names(p.groups), [["Read", ["notes", "phone-only"]], ["Learn", ["cards"]]]);
  assert.deepEqual(p.packGroups, p.groups);
  // A second use does not add the space twice; no stored space makes a home.
  assert.equal(usePack(v, PACK, []).spaces.length, 2);
  assert.deepEqual(usePack(null, PACK, ["x"]).spaces.map((s) => s.id), ["mine", "pack-study"]);
});

test("a new pack version: untouched groups follow, changed ones get the apps added", () => {
  const V2 = { ...PACK, v: 2, apps: ["notes", "quiz", "phone-only"], groups: [{ name: "All", apps: ["notes", "quiz"] }] };
  const untouched = usePack({}, PACK, []);
  assert.deepEqual(stepAll(untouched, [V2], 5), ["quiz"]);
  const s = untouched.spaces.find((x) => x.id === "pack-study");
  assert.deepEqual(names(s.groups), [["All", ["notes", "quiz", "phone-only"]]]);
  assert.deepEqual(s.removed, ["cards"]);
  assert.deepEqual(s.note, { added: ["quiz"], at: 5 });
  assert.equal(s.packV, 2);
  assert.equal(stepAll(untouched, [V2], 6), null);

  const moved = usePack({}, PACK, []);
  const m = moved.spaces.find((x) => x.id === "pack-study");
  m.groups[1].name = "Mine";
  m.hidden = ["cards"];
  stepAll(moved, [V2], 7);
  // "quiz" finds no group named "All" here: the first group takes it.
  assert.deepEqual(names(m.groups), [["Read", ["notes", "phone-only", "quiz"]], ["Mine", []]]);
  assert.deepEqual(m.hidden, []);
  assert.deepEqual(m.removed, ["cards"]);
  // An added app joins the group named as its pack group.
  const m3 = usePack({}, { ...PACK, groups: [{ name: "Other", apps: ["cards"] }, { name: "All", apps: ["notes"] }] }, []).spaces[0];
  m3.groups[0].name = "Renamed";
  stepAll({ spaces: [m3] }, [V2], 8);
  assert.deepEqual(names(m3.groups), [["Renamed", ["phone-only"]], ["All", ["notes", "quiz"]]]);
});

test("reset, undo and make my own", () => {
  const v = usePack({ spaces: [{ id: "mine", kind: "own", groups: [{ id: "own", ids: [] }] }] }, PACK, []);
  const s = v.spaces[1];
  s.groups[0].ids.push("extra");
  s.hidden = ["cards"];
  resetToPack(v, s, PACK);
  assert.deepEqual(names(s.groups), names(packGroups(PACK)));
  assert.deepEqual([s.hidden, s.removed], [[], []]);
  assert.deepEqual(v.spaces[0].groups[0].ids, ["extra"]);
  assert.deepEqual(s.undo.hidden, ["cards"]);
  // Reset again: the space is its pack already, and Undo still goes back
  // to before the first.
  resetToPack(v, s, PACK);
  assert.deepEqual(s.undo.hidden, ["cards"]);
  undoReset(s);
  assert.equal(s.undo, undefined);
  assert.deepEqual(s.hidden, ["cards"]);
  assert.ok(s.groups[0].ids.includes("extra"));

  s.removed = ["gone"];
  makeOwn(s, "Study");
  assert.equal(s.kind, "own");
  assert.equal(s.name, "Study");
  assert.ok(s.groups[0].ids.includes("gone"));
  for (const k of ["pack", "packV", "packApps", "packGroups", "note"]) assert.equal(k in s, false, k);
  assert.deepEqual([s.hidden, s.removed], [[], []]);
});
