'use strict';
// The addon's X connection lives on the host's event loop: with a display, without
// one, and without ever keeping the host from exiting.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('child_process');
const { addonPath } = require('./addon');

const child = `
const stack = require(${JSON.stringify(addonPath)});
if (stack.configure('{"enabled":true,"available":5}') !== 'ok') process.exit(3);
let polls = 0;
const timer = setInterval(() => {
  if (stack.poll() !== '[]') process.exit(4);
  if (++polls === 20) { clearInterval(timer); stack.close(); console.log('done'); }
}, 10);
`;

// Runs the host script; it must end by itself once its own timer is gone.
function host(env) {
  const run = spawnSync(process.execPath, ['-e', child], { env, encoding: 'utf8', timeout: 60_000 });
  assert.equal(run.error, undefined, 'the host ended by itself');
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout.trim(), 'done');
}

function startXvfb() {
  return new Promise((resolve, reject) => {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '800x600x24', '-nolisten', 'tcp'],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    let number = '';
    xvfb.stdio[3].on('data', (chunk) => {
      number += chunk;
      if (number.includes('\n')) resolve({ xvfb, display: `:${number.trim()}` });
    });
    xvfb.on('error', reject);
    xvfb.on('exit', () => reject(new Error('Xvfb ended early')));
  });
}

test('without a display the module works and drops never happen', () => {
  const env = { ...process.env, DISPLAY: ':65000' };
  host(env);
  delete env.DISPLAY;
  host(env);
});

test('with a display the connection is watched without keeping the host alive', async () => {
  const { xvfb, display } = await startXvfb();
  try {
    host({ ...process.env, DISPLAY: display });
  } finally {
    xvfb.kill();
  }
});
