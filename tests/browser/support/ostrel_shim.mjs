// The bridge client as the program serves it at /ostrel-shim.js: the parts
// in assets/ostrel/ joined by the embed step itself (cmake/embed_gen.cmake),
// so tests read what is served and the join rule lives in one place.
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const embedGen = fileURLToPath(new URL("../../../cmake/embed_gen.cmake", import.meta.url));
const partsDir = fileURLToPath(new URL("../../../assets/ostrel/", import.meta.url));

// Runs the embed step's join of `dir` (which holds an ORDER file) into
// `out`; the exit status and the message it stopped with, if any.
export function cmakeJoin(dir, out) {
  const r = spawnSync("cmake", [`-DORDER=${path.join(dir, "ORDER")}`, `-DOUT=${out}`, "-P", embedGen], { encoding: "utf8" });
  return { status: r.status, error: String(r.stderr).replace(/\s+/g, " ") };
}

export function ostrelShimSource() {
  const work = mkdtempSync(path.join(tmpdir(), "ostrel-shim-"));
  try {
    const out = path.join(work, "ostrel-shim.js");
    const r = cmakeJoin(partsDir, out);
    if (r.status !== 0) throw new Error("joining assets/ostrel/: " + r.error);
    return readFileSync(out, "utf8");
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}
