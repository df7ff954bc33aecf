// The peer of the encoder benchmark: onnxruntime-node runs the same ONNX
// file on the token ids our run used, with one intra-op thread and then with
// one per processor, and checks its vectors (the [CLS] row, normalised)
// against ours. LABEL "one" or "all" runs that session alone (the bench
// pins the one-thread run to our processor).
//   node bench/bert_peer.mjs MODEL.onnx OURS.json [SECONDS [LABEL]]
import { readFileSync } from "node:fs";
import { availableParallelism } from "node:os";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const ort = require("onnxruntime-node");

const [model, oursPath, secondsArg, only] = process.argv.slice(2);
const limit = Number(secondsArg ?? 3) * 1000;
const ours = JSON.parse(readFileSync(oursPath, "utf8"));

function feeds(ids) {
  const n = ids.length;
  const tensor = (values) => new ort.Tensor("int64", BigInt64Array.from(values, BigInt), [1, n]);
  return {
    input_ids: tensor(ids),
    token_type_ids: tensor(ids.map(() => 0)),
    position_ids: tensor(ids.map((_, i) => i)),
  };
}

function cls(output, h) {
  const row = Array.from(output.data.slice(0, h));
  const norm = Math.sqrt(row.reduce((s, v) => s + v * v, 0));
  return row.map((v) => v / norm);
}

async function rate(session, f) {
  await session.run(f);
  let n = 0;
  const start = performance.now();
  while (n < 3 || performance.now() - start < limit) {
    await session.run(f);
    n++;
  }
  return (n * 1000) / (performance.now() - start);
}

const result = { cases: [] };
for (const [label, threads] of [["one", 1], ["all", availableParallelism()]]) {
  if (only && only !== label) continue;
  const t0 = performance.now();
  const session = await ort.InferenceSession.create(model, {
    intraOpNumThreads: threads,
    interOpNumThreads: 1,
    executionMode: "sequential",
    graphOptimizationLevel: "all",
  });
  result[`session_ms_${label}`] = performance.now() - t0;
  for (const c of ours.cases) {
    const f = feeds(c.ids);
    const out = await session.run(f);
    const v = cls(out.last_hidden_state, c.vector.length);
    const diff = Math.max(...v.map((x, i) => Math.abs(x - c.vector[i])));
    let row = result.cases.find((r) => r.tokens === c.tokens);
    if (!row) result.cases.push((row = { tokens: c.tokens }));
    row.max_diff = Math.max(row.max_diff ?? 0, diff);
    row[`max_diff_${label}`] = diff;
    row[label] = await rate(session, f);
  }
}
console.log(JSON.stringify(result));
