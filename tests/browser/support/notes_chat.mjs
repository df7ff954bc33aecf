// The program with one Notes app and the stand-in agent, as the tests of
// its conversations start it: the agent reads program.scenarioFile, which a
// test rewrites before a turn, and notices go to a file of program.dir
// instead of the desktop.
import path from "node:path";

import { programFolder, startProgram } from "./program.mjs";

export const notesPage = "<!doctype html><title>Notes</title><h1>Notes</h1>";
const MANIFEST = JSON.stringify({ name: "Notes", icon: "📝", entry: "index.html", version: 1, permissions: [] });

export function startNotes(scenario) {
  const dir = programFolder();
  return startProgram({
    dir,
    apps: { notes: { "plugin.json": MANIFEST, "index.html": notesPage } },
    agent: { scenario, file: true },
    env: { VELLUMARK_NOTIFY_LOG: path.join(dir, "notices") },
  });
}

// Opens the Notes app on the desk, then its panel behind `button`.
export async function openNotesPanel(program, page, button, panel) {
  await page.goto(program.deskURL + "#app/notes");
  await page.locator('iframe.app-frame[data-app="notes"]').waitFor();
  await page.locator(button).click();
  await page.locator(panel).waitFor();
}
