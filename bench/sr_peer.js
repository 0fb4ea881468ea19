// The peer of the super-resolution benchmark: onnxruntime-node runs the same model on
// the same 256 × 256 tiles (read from a raw Float32 file), with the session options a
// user of the package gets by default, or with THREADS set as ours sets them (that many
// threads for one operator, one for the graph, idle threads not spinning). Writes one
// line per tile as it finishes, so that the benchmark times the tiles with its own clock.
//   node bench/sr_peer.js MODEL TILES COUNT [THREADS]
const fs = require("fs");
const ort = require("onnxruntime-node");

async function main() {
  const [model, tilesPath, countText, threadsText] = process.argv.slice(2);
  const count = Number(countText);
  const options = { executionProviders: ["cpu"] };
  if (threadsText) {
    Object.assign(options, {
      intraOpNumThreads: Number(threadsText),
      interOpNumThreads: 1,
      executionMode: "sequential",
      extra: { session: { intra_op: { allow_spinning: "0" }, inter_op: { allow_spinning: "0" } } },
    });
  }
  const session = await ort.InferenceSession.create(model, options);
  const bytes = fs.readFileSync(tilesPath);
  const all = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4);
  const size = 3 * 256 * 256;
  let checksum = 0;
  for (let i = 0; i < count; i++) {
    const input = new ort.Tensor("float32", all.subarray(i * size, (i + 1) * size), [1, 3, 256, 256]);
    const out = await session.run({ input });
    checksum += out.output.data[70000];
    fs.writeSync(1, `tile ${i + 1}\n`);
  }
  fs.writeSync(1, JSON.stringify({ checksum }) + "\n");
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
