// The peer of the cut-out benchmark: a plain onnxruntime-node run of the same model on
// the same picture, the way a script using the model by itself would cut out: sharp
// decodes and resizes the picture to 320 × 320, the model's first map is thresholded
// at a half, resized back to the picture's size and written as the PNG's alpha. No
// refinement, no separate subjects. Default session options, or THREADS set as ours
// sets them (that many for one operator, one for the graph, idle threads not spinning).
//   node bench/cutout_peer.mjs MODEL INPUT OUTPUT [THREADS]
import ort from "onnxruntime-node";
import sharp from "sharp";

const [model, input, output, threadsText] = process.argv.slice(2);
const options = { executionProviders: ["cpu"] };
if (threadsText) {
  Object.assign(options, {
    intraOpNumThreads: Number(threadsText),
    interOpNumThreads: 1,
    executionMode: "sequential",
    extra: { session: { intra_op: { allow_spinning: "0" }, inter_op: { allow_spinning: "0" } } },
  });
}
const side = 320;
const mean = [0.485, 0.456, 0.406];
const deviation = [0.229, 0.224, 0.225];

const [session, small, picture] = await Promise.all([
  ort.InferenceSession.create(model, options),
  sharp(input).removeAlpha().resize(side, side, { fit: "fill" }).raw().toBuffer(),
  sharp(input).removeAlpha().raw().toBuffer({ resolveWithObject: true }),
]);
let largest = 1;
for (const v of small) largest = Math.max(largest, v);
const planes = new Float32Array(3 * side * side);
for (let i = 0; i < side * side; i++)
  for (let c = 0; c < 3; c++) planes[c * side * side + i] = (small[3 * i + c] / largest - mean[c]) / deviation[c];
const result = await session.run({ [session.inputNames[0]]: new ort.Tensor("float32", planes, [1, 3, side, side]) });
const map = result[session.outputNames[0]].data;
const mask = Buffer.alloc(side * side);
for (let i = 0; i < mask.length; i++) mask[i] = map[i] >= 0.5 ? 255 : 0;
const { width, height } = picture.info;
const alpha = await sharp(mask, { raw: { width: side, height: side, channels: 1 } })
  .resize(width, height, { fit: "fill" })
  .extractChannel(0)
  .raw()
  .toBuffer();
await sharp(picture.data, { raw: { width, height, channels: 3 } })
  .joinChannel(alpha, { raw: { width, height, channels: 1 } })
  .png()
  .toFile(output);
