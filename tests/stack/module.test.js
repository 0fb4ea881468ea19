'use strict';
// The module surface as the host sees it: exports, "configure" and its refusals,
// "poll", "releaseDrop" and "close". One process, one module state: the order of the
// tests in this file matters.
const test = require('node:test');
const assert = require('node:assert/strict');
const { load } = require('./addon');

const stack = load();
const INVALID = '拖放配置无效';

function throwsConfigure(...args) {
  assert.throws(() => stack.configure(...args), (error) => {
    assert.ok(error instanceof Error);
    assert.equal(error.message, INVALID);
    assert.equal(error.code, undefined);
    return true;
  }, `configure(${args.map((a) => String(a).slice(0, 30)).join(', ')})`);
}

test('"poll" before any "configure" returns an empty list', () => {
  assert.equal(stack.poll(), '[]');
  throwsConfigure('not json');
  assert.equal(stack.poll(), '[]', 'a refused configure creates no queue');
});

test('the module exports its functions as methods', () => {
  for (const name of ['configure', 'poll', 'prepare', 'releaseDrop', 'close']) {
    assert.equal(typeof stack[name], 'function', name);
  }
});

test('"configure" refuses anything but one JSON object text', () => {
  const big = JSON.stringify({ enabled: true, available: 1, pad: 'x'.repeat(1_000_000) });
  const cases = [
    [],
    ['{"enabled":true}', '{"enabled":true}'],
    ['not json'],
    ['[1,2]'],
    ['"text"'],
    ['42'],
    ['null'],
    ['{"enabled":true,}'],
    ['{"enabled":true} trailing'],
    [{ enabled: true }],
    [7],
    [null],
    [undefined],
    [big],
  ];
  for (const args of cases) throwsConfigure(...args);
});

test('an object text of exactly 1,000,000 bytes is accepted', () => {
  const head = '{"enabled":true,"available":3,"pad":"';
  const room = 1_000_000 - head.length - 2;
  const text = head + 'é'.repeat(Math.floor(room / 2)) + 'x'.repeat(room % 2) + '"}';
  assert.equal(Buffer.byteLength(text), 1_000_000);
  assert.equal(stack.configure(text), 'ok');
  throwsConfigure(text.replace('"}', 'x"}'));
});

test('"configure" takes any capacity and readiness the host sends', () => {
  const cases = [
    { enabled: true, available: 80 },
    { enabled: true, available: -3 },
    { enabled: true },
    { enabled: 1, available: 2.9 },
    { enabled: 0, available: -0.5 },
    { available: 1e300 },
    {},
    { enabled: false, available: 5 },
  ];
  for (const options of cases) assert.equal(stack.configure(JSON.stringify(options)), 'ok', JSON.stringify(options));
});

test('"poll" hands over an empty queue as "[]", again and again', () => {
  assert.equal(stack.poll(), '[]');
  assert.equal(stack.poll('ignored', 1, {}), '[]');
});

test('"releaseDrop" always answers "ok"', () => {
  for (const args of [[], ['B2F7E0A4-0000-4000-8000-000000000000'], [42], ['a', 'b'], ['x'.repeat(1_000_001)]]) {
    assert.equal(stack.releaseDrop(...args), 'ok');
  }
});

test('"close" always answers "ok", and "configure" switches drops on again', () => {
  assert.equal(stack.close(), 'ok');
  assert.equal(stack.close('ignored'), 'ok');
  assert.equal(stack.configure('{"enabled":true,"available":4}'), 'ok');
  assert.equal(stack.poll(), '[]');
});
