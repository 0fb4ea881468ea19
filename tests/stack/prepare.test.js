'use strict';
// "prepare" on real files of every accepted kind and on the refusals at each step.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { load, pngSize, dataUrlPng } = require('./addon');

const stack = load();
let dir;
let outDir;

test.before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrix-prepare-'));
  outDir = path.join(dir, 'out');
  fs.mkdirSync(outDir);
  const made = spawnSync('/usr/bin/python3', [path.join(__dirname, 'fixtures.py'), dir], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
});

test.after(() => fs.rmSync(dir, { recursive: true, force: true }));

let outputs = 0;
function output() {
  outputs += 1;
  return path.join(outDir, `out-${outputs}.png`);
}

async function prepared(name) {
  const out = output();
  const text = await stack.prepare(path.join(dir, name), out);
  assert.equal(typeof text, 'string');
  const result = JSON.parse(text);
  assert.deepEqual(Object.keys(result).sort(), ['height', 'thumbnail', 'width']);
  const written = pngSize(fs.readFileSync(out));
  assert.deepEqual(written, { width: result.width, height: result.height }, 'the result names the written size');
  return { result, out, thumbnail: pngSize(dataUrlPng(result.thumbnail)) };
}

// RGB colours of the given pixels of a picture file.
function pixels(file, points) {
  const script = 'import json,sys\nfrom PIL import Image\nim=Image.open(sys.argv[1]).convert("RGB")\n' +
    'print(json.dumps([im.getpixel(tuple(p)) for p in json.loads(sys.argv[2])]))';
  const run = spawnSync('/usr/bin/python3', ['-c', script, file, JSON.stringify(points)], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  return JSON.parse(run.stdout);
}

function near(actual, expected, slack = 40) {
  assert.ok(actual.every((c, i) => Math.abs(c - expected[i]) <= slack), `${actual} is not near ${expected}`);
}

const RED = [200, 30, 30];
const BLUE = [30, 30, 200];

test('every accepted kind of picture is written as PNG with a thumbnail', async () => {
  const cases = [
    ['wide.png', 1000, 500, 360, 180],
    ['small.png', 100, 50, 100, 50],
    ['dot.png', 1, 1, 1, 1],
    ['photo.jpg', 64, 48, 64, 48],
    ['jpeg-inside.png', 64, 48, 64, 48],
    ['pic.webp', 64, 48, 64, 48],
    ['pic.tiff', 64, 48, 64, 48],
    ['pic.heic', 1000, 500, 360, 180],
    ['anim.gif', 40, 30, 40, 30],
  ];
  for (const [name, width, height, thumbWidth, thumbHeight] of cases) {
    const { result, thumbnail } = await prepared(name);
    assert.deepEqual([result.width, result.height], [width, height], name);
    assert.deepEqual([thumbnail.width, thumbnail.height], [thumbWidth, thumbHeight], `${name} thumbnail`);
  }
});

test('the mark of a picture stays in its corner, in the copy and the thumbnail', async () => {
  const { out, result } = await prepared('wide.png');
  near(pixels(out, [[5, 5]])[0], BLUE, 0);
  near(pixels(out, [[999, 499]])[0], RED, 0);
  const thumb = path.join(outDir, 'wide-thumb.png');
  fs.writeFileSync(thumb, dataUrlPng(result.thumbnail));
  const [corner, far] = pixels(thumb, [[3, 3], [350, 170]]);
  near(corner, BLUE);
  near(far, RED);
});

test('a quarter-turned photo is written turned, its thumbnail too', async () => {
  const { result, out, thumbnail } = await prepared('turned.jpg');
  assert.deepEqual([result.width, result.height], [3000, 4000]);
  assert.deepEqual([thumbnail.width, thumbnail.height], [195, 260]);
  // Orientation 6 turns the stored top-left corner to the top-right.
  const [topRight, topLeft] = pixels(out, [[2990, 10], [10, 10]]);
  near(topRight, BLUE);
  near(topLeft, RED);
});

test('an animation is imported as its first frame', async () => {
  const { out } = await prepared('anim.gif');
  near(pixels(out, [[20, 15]])[0], [255, 0, 0], 0);
});

test('the largest accepted picture passes', async () => {
  const { result, thumbnail } = await prepared('largest.png');
  assert.deepEqual([result.width, result.height], [16384, 3906]);
  assert.deepEqual([thumbnail.width, thumbnail.height], [360, 86]);
});

test('a file of exactly 100,000,000 bytes passes the size check', async () => {
  const { result } = await prepared('limit.png');
  assert.deepEqual([result.width, result.height], [100, 50]);
});

test('refusals carry the message of the step that failed', async () => {
  const cases = [
    ['over-limit.png', '请选择不超过 100 MB 的图片文件'],
    ['link.png', '请选择不超过 100 MB 的图片文件'],
    ['folder.png', '请选择不超过 100 MB 的图片文件'],
    ['missing.png', '请选择不超过 100 MB 的图片文件'],
    ['pic.bmp', '支持 PNG、JPEG、WebP、HEIC、TIFF 和 GIF 图片'],
    ['too-many-pixels.png', '图片不能超过 6400 万像素或单边 16384 像素'],
    ['too-wide.png', '图片不能超过 6400 万像素或单边 16384 像素'],
    ['truncated.png', '图片内容损坏，无法读取'],
    ['damaged-header.png', '图片内容损坏，无法读取'],
  ];
  for (const [name, message] of cases) {
    const out = output();
    await assert.rejects(stack.prepare(path.join(dir, name), out), (error) => {
      assert.ok(error instanceof Error);
      assert.equal(error.message, message, name);
      assert.equal(error.code, undefined);
      return true;
    });
    assert.equal(fs.existsSync(out), false, `${name} leaves no output`);
  }
});

test('an output folder that does not exist rejects with the cache message', async () => {
  await assert.rejects(stack.prepare(path.join(dir, 'small.png'), path.join(dir, 'no-such-folder', 'x.png')),
    { message: '图片缓存写入失败' });
});

test('the input is never replaced by its copy, whatever path leads to it', async () => {
  const input = path.join(dir, 'own.png');
  fs.copyFileSync(path.join(dir, 'wide.png'), input);
  const before = fs.readFileSync(input);
  const symlink = path.join(outDir, 'own-link.png');
  const hardlink = path.join(outDir, 'own-hard.png');
  fs.symlinkSync(input, symlink);
  fs.linkSync(input, hardlink);
  for (const out of [input, symlink, hardlink, path.join(dir, '.', 'own.png')]) {
    await assert.rejects(stack.prepare(input, out), { message: '图片缓存写入失败' }, out);
    assert.deepEqual(fs.readFileSync(input), before, `${out} left the input as it was`);
  }
});

test('bad arguments throw at once and queue no work', () => {
  const good = path.join(dir, 'small.png');
  const cases = [
    [],
    [good],
    [good, output(), output()],
    ['small.png', output()],
    [good, 'out.png'],
    [42, output()],
    [good, null],
    ['x'.repeat(1_000_001), output()],
    [`/${'x'.repeat(999_999)}`.padEnd(1_000_001, 'x'), output()],
    [`${good}\u0000.jpg`, output()],
  ];
  for (const args of cases) {
    assert.throws(() => stack.prepare(...args), (error) => error instanceof Error && error.message === '图片路径无效',
      `prepare(${args.map((a) => String(a).slice(0, 20)).join(', ')})`);
  }
});

test('eight calls at once settle each with its own result', async () => {
  const names = ['wide.png', 'small.png', 'turned.jpg', 'pic.webp', 'pic.bmp', 'anim.gif', 'missing.png', 'pic.tiff'];
  const expected = [[1000, 500], [100, 50], [3000, 4000], [64, 48], 'type', [40, 30], 'size', [64, 48]];
  const settled = await Promise.allSettled(names.map((name) => stack.prepare(path.join(dir, name), output())));
  settled.forEach((outcome, i) => {
    if (typeof expected[i] === 'string') {
      assert.equal(outcome.status, 'rejected', names[i]);
      assert.match(outcome.reason.message, expected[i] === 'type' ? /^支持 PNG/ : /100 MB/);
    } else {
      assert.equal(outcome.status, 'fulfilled', names[i]);
      const result = JSON.parse(outcome.value);
      assert.deepEqual([result.width, result.height], expected[i], names[i]);
    }
  });
});
