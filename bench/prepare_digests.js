'use strict';
// Digests of the decoded pixels "prepare" writes (the full-size PNG and the thumbnail),
// or its rejection message, for every picture in a folder: one line per picture. Two
// builds give the same lines when a change kept the import's pixels:
//   CLIPVANE_BUILD=build node bench/prepare_digests.js DIR > after.txt
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const dir = process.argv[2];
const stack = require(path.resolve(process.env.CLIPVANE_BUILD || 'build', 'vantrix-stack.node'));
const out = fs.mkdtempSync(path.join(os.tmpdir(), 'prepare-digests-'));

// Decoded RGBA pixels of each PNG, digested by Pillow.
function digests(files) {
  const script = 'import hashlib,sys\nfrom PIL import Image\nfor f in sys.argv[1:]:\n' +
    ' im=Image.open(f);im.load();print(im.mode,im.size[0],im.size[1],' +
    'hashlib.sha256(im.convert("RGBA").tobytes()).hexdigest()[:16])';
  const run = spawnSync('/usr/bin/python3', ['-c', script, ...files], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(run.stderr);
  return run.stdout.trim().split('\n');
}

(async () => {
  const names = fs.readdirSync(dir).sort();
  for (const name of names) {
    const input = path.join(dir, name);
    if (!fs.lstatSync(input).isFile() || fs.statSync(input).size > 30e6) continue;
    const full = path.join(out, 'full.png');
    const thumb = path.join(out, 'thumb.png');
    try {
      const result = JSON.parse(await stack.prepare(input, full));
      fs.writeFileSync(thumb, Buffer.from(result.thumbnail.split(',')[1], 'base64'));
      const [a, b] = digests([full, thumb]);
      console.log(`${name}: ${result.width}x${result.height} full ${a} thumbnail ${b}`);
    } catch (error) {
      console.log(`${name}: rejected ${error.message}`);
    }
  }
  fs.rmSync(out, { recursive: true, force: true });
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
