// Pyodide in Debian's chromium against the real program: with npm's
// pyodide@0.28.3 files as the cache (CORVANE_PYODIDE_DIR), a page on the
// desk's own host loads Pyodide from /pyodide/v0.28.3/full/ and runs Python.
// The files are checked against the digests built into the program.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { access } from "node:fs/promises";
import path from "node:path";

import { launchBrowser } from "./support/browser.mjs";
import { repoRoot, request, startProgram } from "./support/program.mjs";

const npmFiles = process.env.TESSARY_PYODIDE_NPM || path.join(repoRoot, "node_modules", "pyodide");

let program;
let browser;
let missing = null;

describe("Pyodide from the desk's host", () => {
  before(async () => {
    try {
      await access(path.join(npmFiles, "pyodide.asm.wasm"));
    } catch {
      missing = "npm's pyodide@0.28.3 is not installed (npm install, or TESSARY_PYODIDE_NPM)";
      // scripts/setup installs it: in CI its absence is a failure, not a skip.
      if (process.env.CI === "true") throw new Error(missing);
      return;
    }
    program = await startProgram({ env: { CORVANE_PYODIDE_DIR: npmFiles } });
    browser = await launchBrowser();
  });
  after(async () => {
    if (browser) await browser.close();
    if (program) await program.stop();
  });

  test("the checked files are served with a year of caching", async (t) => {
    if (missing) return t.skip(missing);
    const r = await request(program.deskPort, "/pyodide/v0.28.3/full/pyodide.mjs");
    assert.equal(r.status, 200);
    assert.match(r.headers["content-type"], /^text\/javascript/);
    assert.equal(r.headers["cache-control"], "public, max-age=31536000, immutable");
  });

  test("Python's 1+1 gives 2", async (t) => {
    if (missing) return t.skip(missing);
    const page = await browser.context.newPage();
    await page.goto(program.deskURL);
    const got = await page.evaluate(async () => {
      const base = "/pyodide/v0.28.3/full/";
      const { loadPyodide } = await import(base + "pyodide.mjs");
      const pyodide = await loadPyodide({ indexURL: base });
      return pyodide.runPython("1+1");
    });
    assert.equal(got, 2);
    await page.close();
  });
});
