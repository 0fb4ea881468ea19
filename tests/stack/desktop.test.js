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
function host(env, script = child) {
  const run = spawnSync(process.execPath, ['-e', script], { env, encoding: 'utf8', timeout: 60_000 });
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

test('a display that goes away leaves a module that still answers', async () => {
  const { xvfb, display } = await startXvfb();
  // The host polls on while the X server is killed under it, then idles a moment
  // (a descriptor left watched after the hang-up would spin the loop) and ends.
  const script = `
const stack = require(${JSON.stringify(addonPath)});
stack.configure('{"enabled":true,"available":5}');
process.stdin.once('data', () => {
  let polls = 0;
  const timer = setInterval(() => {
    if (stack.poll() !== '[]') process.exit(4);
    if (++polls === 30) {
      clearInterval(timer);
      const before = process.cpuUsage();
      setTimeout(() => {
        const used = process.cpuUsage(before);
        console.log(used.user + used.system < 400_000 ? 'done' : 'busy');
      }, 500);
    }
  }, 10);
});
console.log('ready');
`;
  const host = spawn(process.execPath, ['-e', script], { env: { ...process.env, DISPLAY: display } });
  let out = '';
  host.stdout.on('data', (chunk) => {
    out += chunk;
    if (out.includes('ready') && xvfb.exitCode === null && !xvfb.killed) {
      xvfb.kill('SIGKILL');
      xvfb.once('exit', () => host.stdin.end('go'));
    }
  });
  const status = await new Promise((resolve) => host.on('exit', resolve));
  assert.equal(status, 0);
  assert.match(out, /done/);
});
