'use strict';
// The addon as a host developer meets it: `npm pack` of stack/, installed from the
// tarball into a fresh folder, then loaded from CommonJS, from an ES module and from
// strictly compiled TypeScript.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { root, load } = require('./addon');

const FUNCTIONS = Object.keys(load()).filter((name) => typeof load()[name] === 'function');

function run(command, args, cwd) {
  return execFileSync(command, args, { cwd, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

test('the packed addon installs into a fresh folder and loads as CommonJS, ESM and TypeScript', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrix-package-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const packed = JSON.parse(run('npm', ['pack', '--json', '--pack-destination', dir], path.join(root, 'stack')));
  const files = packed[0].files.map((f) => f.path).sort();
  assert.deepEqual(files, ['index.d.ts', 'index.js', 'index.mjs', 'package.json', 'vantrix-stack.node']);
  assert.ok(!fs.existsSync(path.join(root, 'stack', 'vantrix-stack.node')), 'no copy left in the checkout');

  const host = path.join(dir, 'host');
  fs.mkdirSync(host);
  fs.writeFileSync(path.join(host, 'package.json'), '{"name":"host","private":true}');
  run('npm', ['install', '--no-audit', '--no-fund', '--loglevel=error', path.join(dir, packed[0].filename)], host);

  fs.writeFileSync(path.join(host, 'cjs.cjs'), `
    const stack = require('vantrix-stack');
    const { configure, poll } = require('vantrix-stack');
    console.log(JSON.stringify({ keys: Object.keys(stack), configure: configure('{"enabled":false,"available":3}'), poll: poll() }));
  `);
  const cjs = JSON.parse(run('node', ['cjs.cjs'], host));
  assert.deepEqual(cjs.keys.sort(), [...FUNCTIONS].sort(), 'every function enumerable');
  assert.equal(cjs.configure, 'ok');
  assert.equal(cjs.poll, '[]');

  fs.writeFileSync(path.join(host, 'esm.mjs'), `
    import { configure, poll } from 'vantrix-stack';
    import * as named from 'vantrix-stack';
    import stack from 'vantrix-stack';
    const functions = Object.keys(named).filter((k) => typeof named[k] === 'function');
    console.log(JSON.stringify({ functions, same: stack.configure === configure,
                                 configure: configure('{"enabled":false,"available":1}'), poll: poll() }));
  `);
  const esm = JSON.parse(run('node', ['esm.mjs'], host));
  assert.deepEqual(esm.functions.sort(), [...FUNCTIONS].sort(), 'the ES module names every function of the binary');
  assert.ok(esm.same);
  assert.equal(esm.configure, 'ok');

  // Strict TypeScript over the shipped declarations, as CommonJS and as an ES module.
  fs.writeFileSync(path.join(host, 'host.cts'), `
    import { configure, poll, prepare, type StackEvent } from 'vantrix-stack';
    const ok: 'ok' = configure(JSON.stringify({ enabled: true, available: 2 }));
    const events: StackEvent[] = JSON.parse(poll());
    const pending: Promise<string> = prepare('/a.png', '/b.png');
    export { ok, events, pending };
  `);
  fs.writeFileSync(path.join(host, 'host.mts'), `
    import { configure, releaseDrop, close } from 'vantrix-stack';
    const results: Array<'ok'> = [configure('{}'), releaseDrop('x'), close()];
    export { results };
  `);
  fs.writeFileSync(path.join(host, 'tsconfig.json'), JSON.stringify({
    compilerOptions: { strict: true, noEmit: true, module: 'nodenext', moduleResolution: 'nodenext', target: 'es2022', types: [] },
    files: ['host.cts', 'host.mts'],
  }));
  run(path.join(root, 'node_modules', '.bin', 'tsc'), ['-p', 'tsconfig.json'], host);

  // A wrong use is caught by the declarations.
  fs.writeFileSync(path.join(host, 'wrong.mts'), `
    import { configure } from 'vantrix-stack';
    const n: number = configure({ enabled: true });
    export { n };
  `);
  fs.writeFileSync(path.join(host, 'tsconfig.json'), JSON.stringify({
    compilerOptions: { strict: true, noEmit: true, module: 'nodenext', moduleResolution: 'nodenext', target: 'es2022', types: [] },
    files: ['wrong.mts'],
  }));
  assert.throws(() => run(path.join(root, 'node_modules', '.bin', 'tsc'), ['-p', 'tsconfig.json'], host));
});
