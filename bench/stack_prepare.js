'use strict';
// Times the addon's "prepare" and sharp doing the same work, whole process against
// whole process, one import per process: each measurement is a fresh node process that
// loads its library and prepares one picture (or, in the last case, eight at once), as
// a host that imports what the user dropped pays for it. Wall time comes from this
// script's clock around the process, CPU time (user + system, all threads) from the
// kernel through /usr/bin/time. Every case runs on all processors and on two (taskset
// -c 0,1); each round runs PROCESSES processes per side, the sides taking turns
// process by process; the figures are the medians.
//   node bench/stack_prepare.js DIR PROCESSES [ROUNDS]   (DIR: the pictures, see bench/stack-prepare)
// One measurement alone: node bench/stack_prepare.js --run SIDE CASE DIR
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

const SIDES = ['ours', 'sharp', 'sharp-af'];
const CASES = {
  retina: { label: '1411 x 1411 JPEG photograph', inputs: ['retina.jpg'] },
  hubble: { label: '1000 x 872 JPEG photo (EXIF)', inputs: ['hubble_deep_field.jpg'] },
  faces: { label: '500 x 375 JPEG snapshot', inputs: ['faces.jpg'] },
  astronaut: { label: '512 x 512 PNG photograph', inputs: ['astronaut.png'] },
  screenshot: { label: '2880 x 1800 PNG screenshot', inputs: ['screenshot.png'] },
  eight: { label: '8 at once (photos + screenshots)', inputs: ['retina.jpg', 'screenshot.png', 'hubble_deep_field.jpg',
    'screenshot.png', 'faces.jpg', 'screenshot.png', 'astronaut.png', 'screenshot.png'] },
};

// One side's work on one input: the full-size PNG written with the orientation applied
// and the thumbnail within 360 x 260 encoded, the header checked first.
function worker(side, out) {
  let n = 0;
  const target = () => path.join(out, `o${n++}.png`);
  if (side === 'ours') {
    const stack = require(path.join(process.env.CLIPVANE_BUILD, 'vantrix-stack.node'));
    return async (input) => JSON.parse(await stack.prepare(input, target()));
  }
  const sharp = require('sharp');
  // sharp's default leaves rows unfiltered (files 2-3 times larger than ours); with
  // adaptive filtering it makes files of the size ours makes.
  const png = side === 'sharp' ? { compressionLevel: 6 } : { compressionLevel: 6, adaptiveFiltering: true };
  return async (input) => {
    const bytes = await fs.promises.readFile(input);
    const meta = await sharp(bytes).metadata();
    if (!meta.width || !meta.height || meta.width * meta.height > 64e6) throw new Error('too large');
    const [full, thumbnail] = await Promise.all([
      sharp(bytes).rotate().png(png).toFile(target()),
      sharp(bytes).rotate().resize(360, 260, { fit: 'inside', withoutEnlargement: true }).png(png).toBuffer(),
    ]);
    return { width: full.width, height: full.height, thumbnail: `data:image/png;base64,${thumbnail.toString('base64')}` };
  };
}

async function runOne(side, caseName, dir) {
  const out = fs.mkdtempSync(path.join(dir, `out-${side}-`));
  const prepare = worker(side, out);
  const inputs = CASES[caseName].inputs.map((name) => path.join(dir, name));
  const results = await Promise.all(inputs.map((input) => prepare(input)));
  if (results.some((r) => !r.width || !r.thumbnail.startsWith('data:image/png;base64,')))
    throw new Error(`${side}: no result`);
  fs.rmSync(out, { recursive: true, force: true });
}

// A whole process: wall time on our clock, CPU time from the kernel.
function measure(side, caseName, dir, cores) {
  const command = [...(cores ? ['taskset', '-c', cores] : []), '/usr/bin/time', '-f', 'cpu %U %S',
    process.execPath, __filename, '--run', side, caseName, dir];
  const start = process.hrtime.bigint();
  const run = spawnSync(command[0], command.slice(1), { encoding: 'utf8', env: process.env });
  const wall = Number(process.hrtime.bigint() - start) / 1e6;
  const line = run.stderr.trim().split('\n').pop();
  const match = /^cpu ([\d.]+) ([\d.]+)$/.exec(line || '');
  if (run.status !== 0 || !match) throw new Error(`${side} ${caseName} failed: ${run.stderr}`);
  return { wall, cpu: (Number(match[1]) + Number(match[2])) * 1000 };
}

function main(dir, processes, rounds) {
  console.log(`whole processes, each loading its library and preparing one case once; milliseconds;`);
  console.log(`medians of ${processes} processes per side in each of ${rounds} rounds, the sides taking turns; ` +
    `load average ${require('os').loadavg()[0].toFixed(1)}`);
  console.log('ratio = ours / peer (below 1: ours cheaper); CPU = user + system of all threads');
  const head = ['ours', 'sharp', 'ratio', 'sharp-af', 'ratio'];
  for (const cores of [null, '0,1']) {
    console.log(`\n== ${cores ? 'two processors (taskset -c 0,1)' : 'all processors'}`);
    console.log(`${'case'.padEnd(32)}${'wall'.padEnd(45)}CPU`);
    console.log(`${''.padEnd(32)}${head.map((h) => h.padStart(9)).join('')}${head.map((h) => h.padStart(9)).join('')}`);
    const spreads = [];
    for (const [caseName, { label }] of Object.entries(CASES)) {
      // The sides take turns, round after round, so that the machine's load drifting
      // weighs on all of them alike; each figure is the median over the rounds.
      const taken = Object.fromEntries(SIDES.map((side) => [side, []]));
      for (let round = 0; round < rounds; round += 1)
        for (let i = 0; i < processes; i += 1)
          for (const side of (i % 2 ? [...SIDES].reverse() : SIDES)) taken[side].push(measure(side, caseName, dir, cores));
      const m = Object.fromEntries(SIDES.map((side) => [side, {
        wall: median(taken[side].map((t) => t.wall)), cpu: median(taken[side].map((t) => t.cpu)) }]));
      const cells = (key) => [m.ours[key], m.sharp[key], m.ours[key] / m.sharp[key], m['sharp-af'][key],
        m.ours[key] / m['sharp-af'][key]].map((v, i) => (i % 2 === 0 && i > 0 ? v.toFixed(2) : v.toFixed(0)).padStart(9));
      console.log(`${label.padEnd(32)}${cells('wall').join('')}${cells('cpu').join('')}`);
      const ratios = (key) => taken.ours.map((t, i) => (t[key] / taken.sharp[i][key]).toFixed(2)).join(' ');
      spreads.push(`  ${label}: wall ${ratios('wall')}; CPU ${ratios('cpu')}`);
    }
    if (rounds > 1) console.log(`ours / sharp in each round:\n${spreads.join('\n')}`);
  }
  console.log('\nsharp-af = sharp with adaptive filtering (PNG files of the size ours makes)');
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

const args = process.argv.slice(2);
if (args[0] === '--run') {
  runOne(args[1], args[2], args[3]).catch((error) => {
    console.error(error);
    process.exit(1);
  });
} else {
  main(args[0], Number(args[1]) || 5, Number(args[2]) || 2);
}
