// The desk's modules in one file, so that a load asks for one script, not a
// hundred. `deskBundle()` makes it in memory; run as a script, it writes it
// into assets/desk/, where it is committed beside its sources. (The style
// sheets are joined by the build, from assets/desk/styles/ORDER.)
import { build } from "esbuild";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL("../../", import.meta.url));
export const deskDir = path.join(root, "assets", "desk");
export const bundleFile = "desk.bundle.js";

const banner = "// Made by scripts/build-desk from the modules beside it: edit those, then run it.\n";

// The code editor is loaded when a file is first opened, not with the desk.
// It sits beside the bundle, and the import is resolved from the bundle's
// address, so it stays as the module wrote it, wherever that module is.
export const editorFile = "./codemirror.min.js";
const editorBesideBundle = {
  name: "editor-beside-bundle",
  setup(b) {
    b.onResolve({ filter: /codemirror\.min\.js$/ }, (args) => {
      if (args.path !== editorFile) throw new Error(`${args.importer}: import the editor as "${editorFile}"`);
      return { path: editorFile, external: true };
    });
  },
};

export async function deskBundle() {
  const result = await build({
    absWorkingDir: deskDir,
    entryPoints: ["desk.js"],
    bundle: true,
    format: "esm",
    plugins: [editorBesideBundle],
    banner: { js: banner.trimEnd() },
    write: false,
    outfile: bundleFile,
    charset: "utf8",
    logLevel: "silent",
  });
  return result.outputFiles[0].text;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const made = await deskBundle();
  writeFileSync(path.join(deskDir, bundleFile), made);
  console.log(`assets/desk/${bundleFile}: ${made.length} bytes`);
}
