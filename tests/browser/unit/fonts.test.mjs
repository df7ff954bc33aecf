// Every character the desk and the library panel write has a font on this
// machine, so none draws as a missing glyph (a box) in Debian's chromium.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";

import { TEXTS } from "../../../assets/desk/lib/i18n.js";

// The code points some installed font covers, from fontconfig's ranges.
function covered() {
  const ranges = [];
  const out = execFileSync("fc-list", ["--format=%{charset}\\n"], { encoding: "utf8" });
  for (const word of out.split(/\s+/)) {
    if (!word) continue;
    const [a, b] = word.split("-").map((h) => parseInt(h, 16));
    ranges.push([a, b === undefined ? a : b]);
  }
  return (cp) => ranges.some(([a, b]) => cp >= a && cp <= b);
}

test("every character of the texts has a font", () => {
  const has = covered();
  const texts = Object.values(TEXTS).flat();
  // The library panel writes its own texts in its script.
  texts.push(readFileSync(new URL("../../../assets/library/panel.js", import.meta.url), "utf8"));
  const missing = new Set();
  for (const text of texts) {
    for (const ch of text) {
      const cp = ch.codePointAt(0);
      // Controls, and the emoji the colour emoji font draws as pictures.
      if (cp < 0x20 || (cp >= 0xfe00 && cp <= 0xfe0f) || cp === 0x200d) continue;
      if (!has(cp)) missing.add(ch + " U+" + cp.toString(16).toUpperCase().padStart(4, "0"));
    }
  }
  assert.deepEqual([...missing], []);
});
