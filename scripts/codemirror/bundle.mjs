// Bundles scripts/codemirror/entry.mjs and gathers the licences of every
// package that went into it.
import { build } from "esbuild";
import { readFileSync, writeFileSync, existsSync } from "node:fs";
import { dirname, join } from "node:path";

const out = "assets/desk/codemirror.min.js";
const result = await build({
  entryPoints: ["scripts/codemirror/entry.mjs"],
  bundle: true,
  minify: true,
  format: "esm",
  target: "es2020",
  outfile: out,
  metafile: true,
  legalComments: "none",
});

// The packages whose files are in the bundle, with their licence texts.
const packages = new Map();
for (const input of Object.keys(result.metafile.inputs)) {
  const m = input.match(/node_modules\/((?:@[^/]+\/)?[^/]+)\//);
  if (!m) continue;
  const root = input.slice(0, input.indexOf(m[0]) + m[0].length);
  if (!packages.has(m[1])) packages.set(m[1], root);
}
let notice = "The desk's code editor (codemirror.min.js) bundles these packages:\n\n";
for (const [name, root] of [...packages].sort()) {
  const pkg = JSON.parse(readFileSync(join(root, "package.json"), "utf8"));
  notice += `${name} ${pkg.version} (${pkg.license})\n`;
  for (const file of ["LICENSE", "LICENSE.md", "LICENSE.txt"]) {
    const p = join(root, file);
    if (existsSync(p)) {
      notice += "\n" + readFileSync(p, "utf8").trim() + "\n";
      break;
    }
  }
  notice += "\n----------------------------------------------------------------------\n\n";
}
writeFileSync(join(dirname(out), "codemirror-NOTICE.txt"), notice);
console.log(`${out}: ${packages.size} packages`);
