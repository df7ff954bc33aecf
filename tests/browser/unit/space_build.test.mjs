// Where the space AI's pins go on the drawing, and the ask a choice sends.
import { test } from "node:test";
import assert from "node:assert/strict";

import { t } from "../../../assets/desk/lib/i18n.js";
import { choiceAsk, pinsOf, pinTarget, readAgainAfter } from "../../../assets/desk/spaces/space_build.js";

const nodes = [
  { kind: "card", key: "notes", name: "Notes" },
  { kind: "card", key: "h:h1", name: "Planner" },
  { kind: "frame", key: "g1", name: "Daily" },
  { kind: "frame", key: "g2", name: "notes" },
];

test("a pin's key finds a card, a planned app or a frame, else a name", () => {
  const cases = [
    ["notes", "card notes"],
    ["h:h1", "card h:h1"],
    ["g:g1", "frame g1"],
    ["g:nope", null],
    ["Planner", "card h:h1"],
    ["Daily", "frame g1"],
    ["", null],
    ["  ", null],
    ["other", null],
  ];
  for (const [key, want] of cases) {
    const hit = pinTarget(key, nodes);
    assert.equal(hit ? hit.kind + " " + hit.key : null, want, key);
  }
  // A card's id wins over a frame of that name.
  assert.equal(pinTarget("notes", nodes).kind, "card");
});

test("pins keep their numbers, at most six", () => {
  const marks = Array.from({ length: 8 }, (_, i) => ({ n: i + 3, id: "a" + i, note: "n" + i }));
  marks[1] = { id: "b" };
  const pins = pinsOf({ marks });
  assert.equal(pins.length, 6);
  assert.deepEqual(pins[0], { n: 3, key: "a0", note: "n0" });
  assert.deepEqual(pins[1], { n: 2, key: "b", note: "" });
  assert.deepEqual(pinsOf({}), []);
});

test("a picked choice asks with its id", () => {
  const tr = (key, vars) => t(key, vars, "en");
  assert.equal(choiceAsk(tr, { label: "The  notes\napp", id: "notes" }), "I mean: The notes app [notes]");
  assert.equal(choiceAsk(tr, null), "I mean:  []");
});

test("what a tool of the space's AI changed is read again", () => {
  const none = { spaces: false, codeMap: false, showCodeMap: false, site: false };
  const cases = [
    ["set_space", { ...none, spaces: true }],
    ["new_space", { ...none, spaces: true }],
    ["plan_pages", { ...none, spaces: true }],
    ["set_code_map", { ...none, codeMap: true }],
    ["set_code_folder", { ...none, codeMap: true, showCodeMap: true }],
    ["write_file", { ...none, site: true }],
    ["edit_file", { ...none, site: true }],
    ["delete_file", { ...none, site: true }],
    ["site_tidy", { ...none, site: true }],
    ["read_space", none],
  ];
  for (const [name, want] of cases) assert.deepEqual(readAgainAfter(name), want, name);
});
