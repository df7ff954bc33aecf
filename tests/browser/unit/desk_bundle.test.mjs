// The page loads the desk's two bundles, not its modules and style sheets:
// the committed script must be what scripts/build-desk makes of the modules
// as they are now, and the sheet the one the build joins from styles/.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";

import { bundleFile, deskBundle, deskDir } from "../../../scripts/desk/bundle.mjs";

test("the committed bundle is what the modules make", async () => {
  const committed = readFileSync(path.join(deskDir, bundleFile), "utf8");
  assert.ok(committed === (await deskBundle()), `assets/desk/${bundleFile} differs from the desk's modules: run scripts/build-desk`);
});

test("the page loads the bundle and the sheet the build joins", () => {
  const page = readFileSync(path.join(deskDir, "index.html"), "utf8");
  const joined = /^into\s+(\S+)\s*$/m.exec(readFileSync(path.join(deskDir, "styles", "ORDER"), "utf8"))[1];
  assert.deepEqual([...page.matchAll(/<link rel="stylesheet" href="([^"]+)">/g)].map((m) => m[1]), [joined]);
  assert.deepEqual([...page.matchAll(/<script type="module" src="([^"]+)">/g)].map((m) => m[1]), [bundleFile]);
});
