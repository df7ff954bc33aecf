// The "Name & link" dialog's own rules: the program's link pattern and
// lengths, and a request that carries the name only when it changed.
import { test } from "node:test";
import assert from "node:assert/strict";

import { linkProblem, nameLink, nameProblem, renameBody } from "../../../assets/desk/apps/app_link_model.js";

test("links", () => {
  for (const [link, key] of [
    ["my-app-2", null],
    ["a".repeat(30), null],
    ["a".repeat(31), "link_long"],
    ["My-app", "link_bad"],
    ["my_app", "link_bad"],
    ["my--app", "link_bad"],
    ["-app", "link_bad"],
    ["app-", "link_bad"],
    ["", "link_bad"],
  ]) assert.equal(linkProblem(link)?.key ?? null, key, link);
  assert.deepEqual(linkProblem("a".repeat(31)).vars, { n: 30 });
});

test("names count code points", () => {
  assert.equal(nameProblem("名".repeat(80)), null);
  assert.equal(nameProblem("😀".repeat(80)), null);
  assert.equal(nameProblem("名".repeat(81)).key, "link_name_long");
  assert.equal(nameProblem("  " + "a".repeat(80) + "  "), null);
});

test("the request", () => {
  const app = { id: "notes", name: "Notes" };
  assert.deepEqual(renameBody(app, "my-notes", "Notes", true), { id: "notes", newId: "my-notes", check: true });
  assert.deepEqual(renameBody(app, "notes", " New ", false), { id: "notes", newId: "notes", check: false, name: "New" });
  assert.deepEqual(renameBody(app, "notes", "   ", false), { id: "notes", newId: "notes", check: false });
});

test("the link a new app's name gives", () => {
  for (const [name, id, want] of [
    ["Gym Log", "app-for-the-gym", "gym-log"],
    ["Café Tracker!", "app", "caf-tracker"],
    ["Water Tracker", "water-tracker", null],
    ["Water Tracker", "water-tracker-2", null],
    ["Water Tracker", "water-tracker-x", "water-tracker"],
    ["记账本", "app-for-the-gym", null],
    ["!!!", "my-app", null],
    ["", "my-app", null],
    ["a".repeat(29) + " b", "x", "a".repeat(29)],
    ["A".repeat(40), "x", "a".repeat(30)],
  ]) {
    assert.equal(nameLink(name, id), want, `${name} / ${id}`);
  }
});
