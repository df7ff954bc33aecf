// The desk as the page loads it: its modules in one file and its style
// sheets in one, so that a load asks for two files, not a hundred and twenty.
// `deskBundle()` makes both in memory; run as a script, it writes them into
// assets/desk/, where they are committed beside their sources.
import { build } from "esbuild";
import { readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL("../../", import.meta.url));
export const deskDir = path.join(root, "assets", "desk");
export const bundleFiles = { js: "desk.bundle.js", css: "desk.bundle.css" };

// In the order they cascade.
export const styleSheets = [
  "desk.css", "documents.css", "space.css", "space_work.css", "space_build.css", "space_menu.css", "site.css",
  "discuss.css", "teams.css", "agent.css", "phone.css", "files.css", "code_map.css", "code-view.css", "research.css",
  "servers.css", "components.css", "folder_browser.css", "code_panel.css", "devices.css",
];

const banner = "// Made by scripts/build-desk from the modules beside it: edit those, then run it.\n";

export async function deskBundle() {
  const result = await build({
    absWorkingDir: deskDir,
    entryPoints: ["desk.js"],
    bundle: true,
    format: "esm",
    // The code editor is loaded when a file is first opened, not with the desk.
    external: ["./codemirror.min.js"],
    banner: { js: banner.trimEnd() },
    write: false,
    outfile: bundleFiles.js,
    charset: "utf8",
    logLevel: "silent",
  });
  const js = result.outputFiles[0].text;
  let css = banner.replace("//", "/*").replace(/\n$/, " */\n");
  for (const name of styleSheets) css += `\n/* ${name} */\n` + readFileSync(path.join(deskDir, name), "utf8");
  return { js, css };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const made = await deskBundle();
  for (const [kind, name] of Object.entries(bundleFiles)) {
    writeFileSync(path.join(deskDir, name), made[kind]);
    console.log(`assets/desk/${name}: ${made[kind].length} bytes`);
  }
}
