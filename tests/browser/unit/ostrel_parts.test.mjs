// The bridge client is kept in parts and joined into /ostrel-shim.js twice:
// by the embed step (cmake/embed_gen.cmake) for the program, and by the
// tests' helper. Both must give the same bytes and stop on the same faults.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { joinParts, ostrelPartsDir } from "../support/ostrel_shim.mjs";

const embedGen = fileURLToPath(new URL("../../../cmake/embed_gen.cmake", import.meta.url));
const hasCmake = spawnSync("cmake", ["--version"]).status === 0;
const work = mkdtempSync(path.join(tmpdir(), "ostrel-parts-"));
test.after(() => rmSync(work, { recursive: true, force: true }));

function cmakeJoin(dir) {
  const out = path.join(dir, "..", path.basename(dir) + ".joined");
  const r = spawnSync("cmake", [`-DORDER=${path.join(dir, "ORDER")}`, `-DOUT=${out}`, "-P", embedGen], { encoding: "utf8" });
  const joined = existsSync(out) ? readFileSync(out) : null;
  return { status: r.status, error: String(r.stderr).replace(/\s+/g, " "), joined };
}

let folders = 0;
function folder(files) {
  const dir = path.join(work, "parts" + folders++);
  mkdirSync(dir);
  for (const [name, body] of Object.entries(files)) writeFileSync(path.join(dir, name), body);
  return dir;
}

test("the embed step and the tests join the bridge client's parts to the same bytes", { skip: !hasCmake && "no cmake" }, () => {
  const out = path.join(work, "ostrel-shim.js");
  const r = spawnSync("cmake", [`-DORDER=${path.join(ostrelPartsDir, "ORDER")}`, `-DOUT=${out}`, "-P", embedGen], { encoding: "utf8" });
  assert.equal(r.status, 0, r.stderr);
  const ours = joinParts(ostrelPartsDir);
  assert.ok(ours.length > 50000, "the whole script");
  assert.ok(readFileSync(out).equals(ours), "cmake's join differs from the tests' join");
});

test("parts join in the listed order with nothing between them; other files are no parts", () => {
  const dir = folder({
    ORDER: "# a comment; with a semicolon\ninto one.js\n\nb.js\n  a.js  \n",
    "a.js": "A\n",
    "b.js": "B",
    "notes.txt": "not a part",
  });
  assert.equal(joinParts(dir).toString(), "BA\n");
  if (hasCmake) {
    const r = cmakeJoin(dir);
    assert.equal(r.status, 0, r.error);
    assert.equal(String(r.joined), "BA\n");
  }
});

test("a faulty list of parts stops the join, the same way in both", () => {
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
    const dir = folder({ ORDER: c.order, "a.js": "A", "b.js": "B" });
    assert.throws(() => joinParts(dir), c.want, c.name);
    if (hasCmake) {
      const r = cmakeJoin(dir);
      assert.notEqual(r.status, 0, c.name + ": cmake joined anyway");
      assert.match(r.error, c.want, c.name);
      assert.equal(r.joined, null, c.name + ": cmake left a joined file");
    }
  }
});
