// The bridge client is kept in parts that the embed step joins into
// /ostrel-shim.js in the order its ORDER file lists; a faulty list stops the
// build instead of serving a script with a part missing or out of place.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { cmakeJoin } from "../support/ostrel_shim.mjs";

const work = mkdtempSync(path.join(tmpdir(), "ostrel-parts-"));
test.after(() => rmSync(work, { recursive: true, force: true }));

let folders = 0;
function join(files) {
  const dir = path.join(work, "parts" + folders++);
  mkdirSync(dir);
  for (const [name, body] of Object.entries(files)) writeFileSync(path.join(dir, name), body);
  const out = dir + ".joined";
  const r = cmakeJoin(dir, out);
  return { ...r, joined: existsSync(out) ? readFileSync(out, "utf8") : null };
}

test("parts join in the listed order with nothing between them; other files are no parts", () => {
  const r = join({
    ORDER: "# a comment; with a semicolon\ninto one.js\n\nb.js\n  a.js  \n",
    "a.js": "A\n",
    "b.js": "B",
    "notes.txt": "not a part",
  });
  assert.equal(r.status, 0, r.error);
  assert.equal(r.joined, "BA\n");
});

test("style sheets join the same way; the joined file's kind is the parts' kind", () => {
  const sheets = join({ ORDER: "into one.css\nb.css\na.css\n", "a.css": "a {}\n", "b.css": "b {}\n", "c.js": "not a part" });
  assert.equal(sheets.status, 0, sheets.error);
  assert.equal(sheets.joined, "b {}\na {}\n");
  const cases = [
    { name: "a script in a style sheet's parts", order: "into one.css\na.css\nc.js\n", want: /not a part name: c\.js/ },
    { name: "a sheet not listed", order: "into one.css\na.css\n", want: /b\.css is a part that is not listed/ },
    { name: "a joined file of another kind", order: "into one.html\na.css\nb.css\n", want: /one\.html is neither a \.js nor a \.css file/ },
  ];
  for (const c of cases) {
    const r = join({ ORDER: c.order, "a.css": "a {}", "b.css": "b {}", "c.js": "C" });
    assert.notEqual(r.status, 0, c.name + ": joined anyway");
    assert.match(r.error, c.want, c.name);
    assert.equal(r.joined, null, c.name + ": left a joined file");
  }
});

test("a faulty list of parts stops the join and leaves no file", () => {
  const cases = [
    { name: "a listed part is missing", order: "into one.js\na.js\nb.js\nc.js\n", want: /c\.js is listed but missing/ },
    { name: "a part is not listed", order: "into one.js\na.js\n", want: /b\.js is a part that is not listed/ },
    { name: "a part listed twice", order: "into one.js\na.js\nb.js\na.js\n", want: /a\.js is listed twice/ },
    { name: "no into line", order: "a.js\nb.js\n", want: /no "into NAME" line/ },
    { name: "two into lines", order: "into one.js\ninto two.js\na.js\nb.js\n", want: /more than one "into" line/ },
    { name: "a path outside the folder", order: "into one.js\na.js\nb.js\n../x.js\n", want: /not a part name: \.\.\/x\.js/ },
    { name: "a semicolon outside a comment", order: "into one.js\na.js;b.js\n", want: /a line holds a ';'/ },
  ];
  for (const c of cases) {
    const r = join({ ORDER: c.order, "a.js": "A", "b.js": "B" });
    assert.notEqual(r.status, 0, c.name + ": joined anyway");
    assert.match(r.error, c.want, c.name);
    assert.equal(r.joined, null, c.name + ": left a joined file");
  }
});
