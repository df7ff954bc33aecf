// The page loads the desk's bundles, not its modules: they must be what
// scripts/build-desk makes of the modules and style sheets as they are now.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";

import { bundleFiles, deskBundle, deskDir, styleSheets } from "../../../scripts/desk/bundle.mjs";

test("the committed bundles are what the modules and style sheets make", async () => {
  const made = await deskBundle();
  for (const [kind, name] of Object.entries(bundleFiles)) {
    const committed = readFileSync(path.join(deskDir, name), "utf8");
    assert.ok(committed === made[kind], `assets/desk/${name} differs from the desk's sources: run scripts/build-desk`);
  }
});

test("the page loads the bundles, and every style sheet of the desk is in one", () => {
  const page = readFileSync(path.join(deskDir, "index.html"), "utf8");
  assert.deepEqual([...page.matchAll(/<link rel="stylesheet" href="([^"]+)">/g)].map((m) => m[1]), [bundleFiles.css]);
  assert.deepEqual([...page.matchAll(/<script type="module" src="([^"]+)">/g)].map((m) => m[1]), [bundleFiles.js]);
  const sheets = readdirSync(deskDir).filter((f) => f.endsWith(".css") && f !== bundleFiles.css);
  assert.deepEqual([...sheets].sort(), [...styleSheets].sort());
});
