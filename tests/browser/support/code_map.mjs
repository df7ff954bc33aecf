// A program whose home space has a code folder on the machine "box" with a
// kept code map and an architecture record, and a browser on its desk: the
// start of the code map's browser tests.
import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";

import { deskOnly, launchBrowser } from "./browser.mjs";
import { startProgram } from "./program.mjs";

// A unit of a map: one file named after it.
export const mapUnit = (id, ext = ".cpp") => ({ id, name: id.split("/").pop(), kind: "unit", count: 1, files: [id + ext] });

// A map of two parts: a program that uses a library.
export const TWO_PARTS = {
  build_file: "premake5.lua",
  modules: [
    { id: "apps/server", name: "server", kind: "program", count: 2, uses: ["libs/io"], children: [mapUnit("apps/server/main")] },
    { id: "libs/io", name: "io", kind: "library", count: 2, by: ["apps/server"], children: [mapUnit("libs/io/file")] },
  ],
  later: [],
  files: 4,
};

// The project op's answers, by op: the kept map, the fresh one, and the
// folder's record with `commands`.
export const projectAnswers = (map, commands = []) => ({
  map_last: () => ({ map, machine: "box", path: "~/proj", at: Date.now(), cached: true }),
  map: () => ({ map, machine: "box", path: "~/proj" }),
  get: () => ({ project: { machine: "box", path: "~/proj", commands }, repos: [] }),
});

// {commands, map, mapAt, nodes, agent}: the folder's commands, the kept map
// and its time, the architecture record's parts, the stand-in agent
// (startProgram's). Gives {program, browser, spaceDir}.
export async function startCodeMapDesk({ commands = [], map, mapAt = Date.now(), nodes, agent }) {
  const program = await startProgram({ agent });
  const spaceDir = path.join(program.data, "desk-spaces", "mine");
  await mkdir(spaceDir, { recursive: true });
  await writeFile(path.join(spaceDir, "code.json"), JSON.stringify({ machine: "box", path: "~/proj", commands }));
  await writeFile(path.join(spaceDir, "codemap-last.json"), JSON.stringify({ at: mapAt, machine: "box", path: "~/proj", map }));
  await writeFile(path.join(spaceDir, "arch.json"), JSON.stringify({ nodes, planned: [] }));
  const prefs = { "desk:spaces": { v: 1, current: "mine", spaces: [{ id: "demo", name: "Demo", groups: [{ id: "g0", ids: [] }] }] }, "desk:spaces:rev": 1 };
  await writeFile(path.join(program.data, "desk_prefs.json"), JSON.stringify(prefs));
  const browser = await launchBrowser();
  await deskOnly(browser.context, program.deskPort);
  return { program, browser, spaceDir };
}

// The desk at `deskURL` shown in `page` on the space "mine", and its Code
// map button pressed once the desk's code has run and shows that space (a
// press before it would do nothing).
export async function pressCodeMap(page, deskURL) {
  await page.goto(deskURL + "#space/mine");
  await page.waitForFunction(() => document.querySelector("#space-pick")?.value === "mine");
  await page.locator("#space-code-button").click();
}

// The space's code pane of `program`'s desk opened in `page`, in its Doc
// view. Gives the pane.
export async function openDocView(page, program) {
  await pressCodeMap(page, program.deskURL);
  const host = page.locator("#space-code");
  const mode = host.locator('.cm-mode[data-mode="doc"]');
  await mode.waitFor().catch(async (e) => {
    // What the page showed, to tell a press that was dropped from a pane
    // that closed again.
    const seen = await page.evaluate(() => ({
      hash: location.hash,
      pressed: document.querySelector("#space-code-button")?.getAttribute("aria-pressed"),
      paneHidden: document.querySelector("#space-code")?.hidden,
      pane: (document.querySelector("#space-code")?.textContent || "").slice(0, 300),
      space: document.querySelector("#space-pick")?.value,
    })).catch((x) => String(x));
    throw new Error(`${e.message}\nthe page then: ${JSON.stringify(seen)}`);
  });
  if ((await mode.getAttribute("aria-selected")) !== "true") await mode.click();
  return host;
}
