// The bridge client as the program serves it at /ostrel-shim.js: the parts
// in assets/ostrel/ joined as that folder's ORDER file lists them. The rule
// is the embed step's (cmake/embed_gen.cmake), so tests read what is served.
import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const ostrelPartsDir = fileURLToPath(new URL("../../../assets/ostrel/", import.meta.url));

// The parts of a folder, in order, as full paths. Throws where the build
// stops: a part listed but missing or listed twice, a .js file not listed,
// no "into NAME" line.
export function orderedParts(dir) {
  const order = path.join(dir, "ORDER");
  const lines = readFileSync(order, "utf8").split("\n").filter((l) => !/^[ \t]*#/.test(l));
  const parts = [];
  let into = "";
  for (const raw of lines) {
    if (raw.includes(";")) throw new Error(`${order}: a line holds a ';'`);
    const line = raw.trim();
    if (line === "") continue;
    const m = /^into[ \t]+([A-Za-z0-9][A-Za-z0-9._-]*)$/.exec(line);
    if (m) {
      if (into) throw new Error(`${order}: more than one "into" line`);
      into = m[1];
    } else if (/^[A-Za-z0-9][A-Za-z0-9._-]*\.js$/.test(line)) {
      if (parts.includes(line)) throw new Error(`${order}: ${line} is listed twice`);
      parts.push(line);
    } else {
      throw new Error(`${order}: not a part name: ${line}`);
    }
  }
  if (!into) throw new Error(`${order}: no "into NAME" line names the joined file`);
  if (parts.length === 0) throw new Error(`${order}: lists no parts`);
  const present = readdirSync(dir, { withFileTypes: true })
    .filter((e) => e.isFile() && e.name.endsWith(".js"))
    .map((e) => e.name);
  for (const p of parts) {
    if (!present.includes(p)) throw new Error(`${order}: ${p} is listed but missing`);
  }
  for (const n of present) {
    if (!parts.includes(n)) throw new Error(`${order}: ${n} is a part that is not listed`);
  }
  return parts.map((p) => path.join(dir, p));
}

export function joinParts(dir) {
  return Buffer.concat(orderedParts(dir).map((p) => readFileSync(p)));
}

export function ostrelShimSource() {
  return joinParts(ostrelPartsDir).toString("utf8");
}
