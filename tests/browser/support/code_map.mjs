// A program whose home space has a code folder on the machine "box" with a
// kept code map and an architecture record, and a browser on its desk: the
// start of the code map's browser tests.
import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";

import { deskOnly, launchBrowser } from "./browser.mjs";
import { startProgram } from "./program.mjs";

// {commands, map, mapAt, nodes}: the folder's commands, the kept map and its
// time, the architecture record's parts. Gives {program, browser, spaceDir}.
export async function startCodeMapDesk({ commands = [], map, mapAt = Date.now(), nodes }) {
  const program = await startProgram({});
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
