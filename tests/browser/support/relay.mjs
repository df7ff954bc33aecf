// The stand-in relay for browser tests (tests/tools/relay_standin): its
// address on the first line, then one answer line per command line.
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import path from "node:path";
import readline from "node:readline";

import { repoRoot } from "./program.mjs";

export async function startRelay() {
  const bin = process.env.TESSARY_RELAY_STANDIN || path.join(repoRoot, "build", "tests", "relay_standin");
  const child = spawn(bin, [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const first = await Promise.race([
    lines.next(),
    new Promise((_, reject) => {
      child.once("exit", (code) => reject(new Error("the stand-in relay ended: " + code)));
      child.once("error", reject);
    }),
  ]);
  let queue = Promise.resolve();
  return {
    ...JSON.parse(first.value),
    child,
    // One command at a time, so answers pair with their commands.
    call(cmd) {
      const answer = queue.then(async () => {
        child.stdin.write(JSON.stringify(cmd) + "\n");
        return JSON.parse((await lines.next()).value);
      });
      queue = answer.catch(() => {});
      return answer;
    },
  };
}

// A message sealed for a TV (12 nonce bytes, AES-GCM with its 16-byte tag),
// opened with the TV's key.
export function openSealed(key, sealed) {
  const raw = Buffer.from(sealed, "base64");
  const tag = raw.subarray(raw.length - 16);
  const d = crypto.createDecipheriv(key.length === 16 ? "aes-128-gcm" : "aes-256-gcm", key, raw.subarray(0, 12));
  d.setAuthTag(tag);
  return Buffer.concat([d.update(raw.subarray(12, raw.length - 16)), d.final()]);
}
