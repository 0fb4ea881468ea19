'use strict';
// The module belongs to the host's main thread: a worker thread that loads it gets a
// clear error, and neither a worker loading first, a worker ending nor a second load
// disturbs the main one.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const { addonPath, load } = require('./addon');

function host(script) {
  const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60_000 });
  assert.equal(run.error, undefined);
  assert.equal(run.status, 0, run.stderr);
  return run.stdout.trim();
}

const REFUSED = 'vantrix-stack 只能在宿主的主线程中加载，不能在工作线程中使用。';

function workerLoad(name) {
  return `new Worker('try { require(' + JSON.stringify(${JSON.stringify(addonPath)}) + '); ' +
    'require("worker_threads").parentPort.postMessage("loaded"); } catch (e) { ' +
    'require("worker_threads").parentPort.postMessage("refused:" + e.message); }', { eval: true })`;
}

test('a worker thread is refused clearly and its end leaves the main module working', () => {
  const out = host(`
const { Worker } = require('worker_threads');
const stack = require(${JSON.stringify(addonPath)});
stack.configure('{"enabled":true,"available":3}');
const worker = ${workerLoad()};
worker.on('message', (text) => console.log('worker:' + text));
worker.on('exit', () => setTimeout(() => console.log('main:' + stack.poll() + stack.configure('{"enabled":false}')), 50));
`);
  assert.equal(out, `worker:refused:${REFUSED}\nmain:[]ok`);
});

test('the main thread gets the whole module even when a worker tried to load it first', () => {
  const out = host(`
const { Worker } = require('worker_threads');
const worker = ${workerLoad()};
worker.on('message', (text) => console.log('worker:' + text));
worker.on('exit', () => {
  const stack = require(${JSON.stringify(addonPath)});
  console.log('main:' + Object.keys(stack).sort().join(',') + ':' + stack.poll() + stack.configure('{"enabled":false}'));
});
`);
  const functions = Object.keys(load()).sort().join(',');  // as a main thread loading first gets them
  assert.ok(functions.includes('configure'));
  assert.equal(out, `worker:refused:${REFUSED}\nmain:${functions}:[]ok`);
});

test('loading the module twice into one environment is harmless', () => {
  const out = host(`
const first = { exports: {} };
const second = { exports: {} };
process.dlopen(first, ${JSON.stringify(addonPath)});
process.dlopen(second, ${JSON.stringify(addonPath)});
console.log(first.exports.poll() + first.exports.configure('{"enabled":true}') + first.exports.close());
// Node gives the second load an environment handle of its own: it gets the same
// functions, over the same module state.
console.log(Object.keys(second.exports).sort().join(','), second.exports.configure('{"enabled":false}'),
            second.exports.poll(), second.exports.close());
`);
  const functions = Object.keys(load()).sort().join(',');
  assert.equal(out, `[]okok\n${functions} ok [] ok`);
});
