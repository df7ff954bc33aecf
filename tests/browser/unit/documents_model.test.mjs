// The Documents view's tree, narrowing, row texts and the viewer's asks.
import { test } from "node:test";
import assert from "node:assert/strict";

import {
  agoText, buildTree, countOf, findListed, matches, sizeText, spaceTree, viewerSandbox,
} from "../../../assets/desk/docs/documents_model.js";

const doc = (app, path, more = {}) => ({ src: "data", app, name: app.toUpperCase(), path, size: 1, when: 1, kind: "md", ...more });
const TEXTS = { research: "Research", spaces: "Spaces", other: "Apps in no space" };

test("the tree puts apps under their spaces, research apart, and the rest in no space", () => {
  const docs = [
    doc("notes", "data/a.md"), doc("notes", "data/b.md"), doc("calc", "report.csv"),
    doc("space:home", "plan.md", { src: "space", name: "Home" }), doc("lab", "data/x.md"),
    doc("space:study", "findings.md", { src: "space", name: "Study" }),
  ];
  const spaces = [
    { id: "home", name: "Home", icon: "🏠", apps: ["notes", "gone"] },
    { id: "study", name: "Study", research: true, apps: ["lab", "notes"] },
    { id: "empty", name: "Empty", apps: ["nothing"] },
  ];
  const tree = buildTree(docs, spaces, TEXTS);
  assert.deepEqual(tree.map((s) => [s.label, countOf(s)]), [["Research", 4], ["Spaces", 3], ["Apps in no space", 1]]);
  const home = tree[1].children[0];
  assert.equal(home.key, "space:home");
  assert.deepEqual(home.docs.map((d) => d.path), ["plan.md"]);
  assert.deepEqual(home.children.map((c) => [c.key, c.label, c.docs.length]), [["space:home/notes", "NOTES", 2]]);
  // An app in two spaces is under both.
  assert.deepEqual(tree[0].children[0].children.map((c) => c.label), ["LAB", "NOTES"]);
  assert.deepEqual(tree[2].children.map((c) => c.key), ["other/calc"]);
  assert.deepEqual(buildTree([], spaces, TEXTS), []);
  assert.deepEqual(spaceTree(docs, spaces[0]).map((n) => [n.key, n.docs.length]), [["space:home", 1], ["space:home/notes", 2]]);
});

test("narrowing by search and source", () => {
  const d = doc("notes", "data/Weekly.md", { title: "Plans", src: "run" });
  const cases = [
    ["", "", true], ["weekly", "", true], ["NOTES", "", true], ["plans", "", true], ["  ", "", true],
    ["nothing", "", false], ["", "run", true], ["", "data", false], ["week", "discuss", false],
  ];
  for (const [find, src, want] of cases) assert.equal(matches(d, find, src), want, find + "/" + src);
});

test("sizes and times", () => {
  const cases = [[0, "0 B"], [1023, "1023 B"], [1024, "1 KB"], [1048575, "1023 KB"], [1048576, "1.0 MB"], [5767168, "5.5 MB"]];
  for (const [n, want] of cases) assert.equal(sizeText(n), want, String(n));
  const now = Date.UTC(2026, 0, 10);
  assert.equal(agoText(now - 3 * 60000, now, "en"), "3 minutes ago");
  assert.equal(agoText(now - 2 * 86400000, now, "en"), "2 days ago");
  assert.equal(agoText(now - 3 * 60000, now, "es"), "hace 3 minutos");
});

test("a viewer's ask names only a listed document of the same source, owner and thread", () => {
  const docs = [
    doc("notes", "data/img/a.png", { kind: "image" }),
    doc("other", "data/img/b.png", { kind: "image" }),
    { src: "run", app: "notes", path: "/home/p/out/pic.png", kind: "image" },
    { src: "discuss", app: "notes", thread: "t1", path: "img/c.png", kind: "image" },
  ];
  const shown = doc("notes", "data/note.md");
  const cases = [
    [shown, "data/img/a.png", "data/img/a.png"],
    [shown, "/data/img/a.png", "data/img/a.png"],
    [shown, "data/img/b.png", null],
    [shown, "", null],
    [{ src: "run", app: "notes", path: "/home/p/out/r.md" }, "home/p/out/pic.png", "/home/p/out/pic.png"],
    [{ src: "discuss", app: "notes", thread: "t1", path: "n.md" }, "img/c.png", "img/c.png"],
    [{ src: "discuss", app: "notes", thread: "t2", path: "n.md" }, "img/c.png", null],
  ];
  for (const [s, rel, want] of cases) {
    const found = findListed(docs, s, rel);
    assert.equal(found ? found.path : null, want, rel);
  }
  assert.equal(viewerSandbox("md"), "allow-scripts allow-modals");
  assert.equal(viewerSandbox("csv"), "allow-scripts allow-modals");
  assert.equal(viewerSandbox("html"), "allow-scripts");
  assert.equal(viewerSandbox("image"), "allow-scripts");
});
