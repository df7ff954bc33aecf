// The Gallery stand-in for browser tests (tests/tools/gallery_standin): its
// base address, `env` for the program (that address and the key its list is
// signed with), and `send` of one command ({put, text} or
// {changeAfterSigning, text}), each answered "ok".
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import path from "node:path";
import readline from "node:readline";

import { repoRoot } from "./program.mjs";

// A zip of `files` (name -> text), made by Python's zipfile: an app's bundle
// as the Gallery serves it.
export function zipOf(files) {
  const script = "import io,json,sys,zipfile\nb=io.BytesIO()\nz=zipfile.ZipFile(b,'w')\n" +
    "for k,v in json.load(sys.stdin).items(): z.writestr(k,v)\nz.close()\nsys.stdout.buffer.write(b.getvalue())";
  return execFileSync("python3", ["-c", script], { input: JSON.stringify(files) });
}

export async function startGallery() {
  const bin = process.env.TESSARY_GALLERY_STANDIN || path.join(repoRoot, "build", "tests", "gallery_standin");
  const child = spawn(bin, [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const { base, key } = JSON.parse((await lines.next()).value);
  return {
    base,
    env: { TESSARY_GALLERY_BASE: base, TESSARY_GALLERY_KEY: key },
    async send(cmd) {
      child.stdin.write(JSON.stringify(cmd) + "\n");
      assert.equal((await lines.next()).value, "ok");
    },
    stop() {
      child.stdin.end();
    },
  };
}
