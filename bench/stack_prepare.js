'use strict';
// Times the addon's "prepare" and sharp doing the same work, side by side in one
// process: node bench/stack_prepare.js DIR RUNS (DIR holds photo.jpg, screenshot.png).
const fs = require('fs');
const path = require('path');
const sharp = require('sharp');

const [dir, runsText] = process.argv.slice(2);
const runs = Number(runsText) || 7;
const stack = require(path.join(process.env.CLIPVANE_BUILD, 'vantrix-stack.node'));
const out = fs.mkdtempSync(path.join(dir, 'out-'));
let n = 0;
const target = () => path.join(out, `o${n++}.png`);

async function ours(input) {
  return JSON.parse(await stack.prepare(input, target()));
}

// The same outputs with sharp: the header checked first, then the turned full-size
// PNG written and the thumbnail encoded, both at zlib level 6 as ours.
async function peerWith(input, png) {
  const bytes = await fs.promises.readFile(input);
  const meta = await sharp(bytes).metadata();
  if (!meta.width || !meta.height || meta.width * meta.height > 64e6) throw new Error('too large');
  const [full, thumbnail] = await Promise.all([
    sharp(bytes).rotate().png(png).toFile(target()),
    sharp(bytes).rotate().resize(360, 260, { fit: 'inside', withoutEnlargement: true }).png(png).toBuffer(),
  ]);
  return { width: full.width, height: full.height, thumbnail: `data:image/png;base64,${thumbnail.toString('base64')}` };
}
// sharp's default leaves rows unfiltered (files 2-3 times larger than ours); with
// adaptive filtering it makes files of the size ours makes.
const peer = (input) => peerWith(input, { compressionLevel: 6 });
const peerFiltered = (input) => peerWith(input, { compressionLevel: 6, adaptiveFiltering: true });

async function time(fn) {
  const start = process.hrtime.bigint();
  await fn();
  return Number(process.hrtime.bigint() - start) / 1e6;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function measure(label, job) {
  const times = { ours: [], sharp: [], filtered: [] };
  await job(ours);
  await job(peer);
  await job(peerFiltered);  // warm all
  for (let i = 0; i < runs; i += 1) {
    times.ours.push(await time(() => job(ours)));
    times.sharp.push(await time(() => job(peer)));
    times.filtered.push(await time(() => job(peerFiltered)));
  }
  const [a, b, c] = [median(times.ours), median(times.sharp), median(times.filtered)];
  const cells = [a, b, a / b, c, a / c].map((v, i) => (i % 2 === 0 && i > 0 ? v.toFixed(2) : v.toFixed(0)).padStart(9));
  console.log(`${label.padEnd(30)}${cells.join('')}`);
}

(async () => {
  const photo = path.join(dir, 'photo.jpg');
  const screenshot = path.join(dir, 'screenshot.png');
  const check = await ours(photo);
  const same = await peer(photo);
  if (check.width !== same.width || check.height !== same.height) throw new Error('outputs differ');
  console.log(`median of ${runs} runs, milliseconds; ratio = ours / peer (below 1: ours faster)`);
  console.log(`${'case'.padEnd(30)}${['ours', 'sharp', 'ratio', 'sharp-af', 'ratio'].map((h) => h.padStart(9)).join('')}`);
  await measure('4000 x 3000 JPEG', (f) => f(photo));
  await measure('2880 x 1800 PNG screenshot', (f) => f(screenshot));
  await measure('8 at once (4 JPEG + 4 PNG)', (f) => Promise.all(
    Array.from({ length: 8 }, (_, i) => f(i % 2 ? screenshot : photo))));
  const sizes = (file) => fs.statSync(file).size;
  const a = await stack.prepare(photo, path.join(out, 'size-ours.png'));
  await sharp(photo).rotate().png({ compressionLevel: 6 }).toFile(path.join(out, 'size-sharp.png'));
  await sharp(photo).rotate().png({ compressionLevel: 6, adaptiveFiltering: true }).toFile(path.join(out, 'size-af.png'));
  console.log(`full-size PNG of the JPEG: ours ${sizes(path.join(out, 'size-ours.png'))} bytes, ` +
    `sharp ${sizes(path.join(out, 'size-sharp.png'))}, sharp-af ${sizes(path.join(out, 'size-af.png'))}; ` +
    `thumbnail ${JSON.parse(a).thumbnail.length} chars`);
  console.log('sharp-af = sharp with adaptive filtering (PNG files of the size ours makes)');
  fs.rmSync(out, { recursive: true, force: true });
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
