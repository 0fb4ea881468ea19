'use strict';
// The module belongs to the host's main thread: a worker thread that loads it gets no
// functions, and neither a worker ending nor a second load disturbs the main one.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const { addonPath } = require('./addon');

function host(script) {
  const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60_000 });
  assert.equal(run.error, undefined);
  assert.equal(run.status, 0, run.stderr);
  return run.stdout.trim();
}

test('a worker thread gets no functions and its end leaves the main module working', () => {
  const out = host(`
const { Worker } = require('worker_threads');
const stack = require(${JSON.stringify(addonPath)});
stack.configure('{"enabled":true,"available":3}');
const worker = new Worker('const s = require(' + JSON.stringify(${JSON.stringify(addonPath)}) + ');' +
  'require("worker_threads").parentPort.postMessage(Object.getOwnPropertyNames(s).join(","));', { eval: true });
worker.on('message', (names) => console.log('worker:' + names));
worker.on('exit', () => setTimeout(() => console.log('main:' + stack.poll() + stack.configure('{"enabled":false}')), 50));
`);
  assert.equal(out, 'worker:\nmain:[]ok');
});

test('loading the module twice into one environment is harmless', () => {
  const out = host(`
const first = { exports: {} };
const second = { exports: {} };
process.dlopen(first, ${JSON.stringify(addonPath)});
process.dlopen(second, ${JSON.stringify(addonPath)});
console.log(first.exports.poll() + first.exports.configure('{"enabled":true}') + first.exports.close());
`);
  assert.equal(out, '[]okok');
});
