// The spaces' own rules behind the space menu: new ids, archiving, deleting
// with the gone list, a space's picture and a folder space's state.
import { test } from "node:test";
import assert from "node:assert/strict";

import {
  folderStateKey, iconImage, newSpaceID, spaceIDs, withArchived, withNewSpace, withoutSpace,
} from "../../../assets/desk/spaces/space_menu_model.js";

test("a new space's id comes from its name and is made free", () => {
  const cases = [
    ["My Garden", [], "my-garden"],
    ["My Garden", ["my-garden"], "my-garden-2"],
    ["My Garden", ["my-garden", "my-garden-2"], "my-garden-3"],
    ["  --Ünïcode & Co!! ", [], "n-code-co"],
    ["日本", [], "space"],
    ["日本", ["space"], "space-2"],
    ["a".repeat(39) + " b", [], "a".repeat(39)],
    ["x".repeat(60), [], "x".repeat(40)],
  ];
  for (const [name, taken, want] of cases) assert.equal(newSpaceID(name, taken), want, name);
});

test("the first new space stores the home space with the older layout's groups", () => {
  const layout = { groups: [{ id: "own", ids: ["a"] }] };
  const first = withNewSpace(undefined, { id: "my-garden", name: "My Garden", icon: "🌱" }, layout);
  assert.deepEqual(first, {
    v: 1,
    current: "my-garden",
    spaces: [
      { id: "mine", kind: "own", name: "", icon: "🏠", groups: layout.groups },
      { id: "my-garden", kind: "own", name: "My Garden", icon: "🌱", groups: [{ id: "g0", ids: [] }] },
    ],
  });
  const second = withNewSpace(first, { id: "my-garden-2", name: "My Garden", icon: "" }, layout);
  assert.deepEqual(spaceIDs(second), ["mine", "my-garden", "my-garden-2"]);
  assert.equal(second.spaces[2].icon, "📁");
  assert.equal(second.current, "my-garden-2");
});

test("archiving keeps the space and its keys; deleting remembers the id in the gone list", () => {
  const value = { v: 1, current: "b", spaces: [{ id: "mine" }, { id: "b", name: "B", extra: 7 }, { id: "c" }] };
  const archived = withArchived(value, "b", true);
  assert.deepEqual(archived.spaces[1], { id: "b", name: "B", extra: 7, archived: true });
  assert.deepEqual(withArchived(archived, "b", false).spaces[1], { id: "b", name: "B", extra: 7 });
  assert.equal(value.spaces[1].archived, undefined, "the value read is left as it was");

  const { value: after, gone } = withoutSpace(value, ["x", "b"], "b");
  assert.deepEqual(spaceIDs(after), ["mine", "c"]);
  assert.equal(after.current, "mine");
  assert.deepEqual(gone, ["x", "b"]);
  const many = Array.from({ length: 200 }, (_, i) => "s" + i);
  const cut = withoutSpace(value, many, "c").gone;
  assert.equal(cut.length, 200);
  assert.equal(cut[0], "s1");
  assert.equal(cut[199], "c");
  assert.equal(withoutSpace(value, undefined, "c").value.current, "b");
});

test("only a PNG, JPEG or WebP data URL is a space's picture; a folder's state names its text", () => {
  const cases = [
    ["data:image/png;base64,iVBORw0KGgo=", true],
    ["data:image/jpeg;base64,/9j/4AAQ", true],
    ["data:image/webp;base64,UklGR", true],
    ["data:image/svg+xml;base64,PHN2Zz4=", false],
    ["javascript:alert(1)", false],
    ["https://example.com/a.png", false],
    [42, false],
  ];
  for (const [src, ok] of cases) assert.equal(iconImage({ iconImg: src }), ok ? src : "", String(src));
  assert.equal(folderStateKey({ folder_state: "gone" }), "sfolder_gone");
  assert.equal(folderStateKey({ folder_state: "conflict" }), "sfolder_conflict");
  assert.equal(folderStateKey({ folder_state: "bad" }), "sfolder_bad");
  assert.equal(folderStateKey({ folder: "/x" }), "");
  assert.equal(folderStateKey(null), "");
});
