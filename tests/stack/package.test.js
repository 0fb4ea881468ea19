'use strict';
// The addon as a host developer meets it: `npm pack` of stack/ (from the bundle of
// scripts/package that CLIPVANE_BUNDLE names, else one it makes), installed from the
// tarball into a fresh folder, then loaded from CommonJS, from an ES module and from
// strictly compiled TypeScript, and once more after the require cache was cleared.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { root, load } = require('./addon');

const FUNCTIONS = Object.keys(load()).filter((name) => typeof load()[name] === 'function');

function run(command, args, cwd, env) {
  return execFileSync(command, args, { cwd, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], env: env || process.env });
}

function tsc(host, compilerOptions, files) {
  fs.writeFileSync(path.join(host, 'tsconfig.json'), JSON.stringify({ compilerOptions, files }));
  return run(path.join(root, 'node_modules', '.bin', 'tsc'), ['-p', 'tsconfig.json'], host);
}

test('the packed addon installs into a fresh folder and loads as CommonJS, ESM and TypeScript', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantrix-package-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const packed = JSON.parse(run('npm', ['pack', '--json', '--pack-destination', dir], path.join(root, 'stack')));
  const files = packed[0].files.map((f) => f.path).sort();
  for (const name of ['LICENSE', 'index.d.ts', 'index.js', 'index.mjs', 'package.json', 'lib/vantrix-stack.node',
                      'lib/libvips.so.42', 'LICENSES/libvips42.txt'])
    assert.ok(files.includes(name), `${name} packed`);
  assert.ok(files.some((f) => /^lib\/vips\/.+\/vips-heif\.so$/.test(f)), 'the HEIF module of libvips packed');
  assert.deepEqual(files.filter((f) => !/^(lib\/.+\.(node|so[.0-9]*)|LICENSES\/[^/]+\.txt)$/.test(f)),
                   ['LICENSE', 'index.d.ts', 'index.js', 'index.mjs', 'package.json']);
  assert.ok(!fs.existsSync(path.join(root, 'stack', 'lib')), 'no copy left in the checkout');
  const manifest = JSON.parse(fs.readFileSync(path.join(root, 'stack', 'package.json'), 'utf8'));
  assert.deepEqual([manifest.os, manifest.cpu, manifest.libc], [['linux'], ['x64'], ['glibc']]);
  assert.ok(manifest.license);

  const host = path.join(dir, 'host');
  fs.mkdirSync(host);
  fs.writeFileSync(path.join(host, 'package.json'), '{"name":"host","private":true}');
  run('npm', ['install', '--no-audit', '--no-fund', '--loglevel=error', '--ignore-scripts=false',
              path.join(dir, packed[0].filename)], host);
  const installed = path.join(host, 'node_modules', 'vantrix-stack');
  // Every binary finds its libraries beside itself, nowhere else.
  const lib = path.join(installed, 'lib');
  for (const name of fs.readdirSync(lib, { recursive: true })) {
    const file = path.join(lib, name);
    if (!fs.statSync(file).isFile()) continue;
    const up = path.relative(path.dirname(file), lib);
    const dynamic = run('readelf', ['-dW', file]);
    assert.ok(dynamic.includes(`(RUNPATH)            Library runpath: [$ORIGIN${up ? '/' + up : ''}]`), `${name}: ${dynamic}`);
  }

  fs.writeFileSync(path.join(host, 'cjs.cjs'), `
    const stack = require('vantrix-stack');
    const { configure, poll } = require('vantrix-stack');
    const first = { keys: Object.keys(stack), configure: configure('{"enabled":false,"available":3}'), poll: poll() };
    for (const key of Object.keys(require.cache)) delete require.cache[key];
    const again = require('vantrix-stack');
    const second = { keys: Object.keys(again), configure: again.configure('{"enabled":false,"available":2}'),
                     poll: again.poll(), close: again.close() };
    console.log(JSON.stringify({ first, second }));
  `);
  const cjs = JSON.parse(run('node', ['cjs.cjs'], host));
  assert.deepEqual([...cjs.first.keys].sort(), [...FUNCTIONS].sort(), 'every function enumerable');
  assert.deepEqual([cjs.first.configure, cjs.first.poll], ['ok', '[]']);
  assert.deepEqual(cjs.second, { keys: cjs.first.keys, configure: 'ok', poll: '[]', close: 'ok' },
                   'a second require after the cache was cleared gives the same functions');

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
    import stack, { configure, releaseDrop, close } from 'vantrix-stack';
    const results: Array<'ok'> = [configure('{}'), releaseDrop('x'), close(), stack.close()];
    export { results };
  `);
  const nodenext = { strict: true, noEmit: true, module: 'nodenext', moduleResolution: 'nodenext', target: 'es2022', types: [] };
  tsc(host, nodenext, ['host.cts', 'host.mts']);

  // The default import compiled to CommonJS, with and without the interop helper, runs.
  fs.writeFileSync(path.join(host, 'default.ts'), `
    import stack from 'vantrix-stack';
    const answer: 'ok' = stack.configure('{"enabled":false,"available":1}');
    console.log(answer + stack.poll());
  `);
  for (const esModuleInterop of [false, true]) {
    tsc(host, { strict: true, module: 'commonjs', target: 'es2022', types: [], esModuleInterop, outDir: 'out' }, ['default.ts']);
    assert.equal(run('node', [path.join('out', 'default.js')], host).trim(), 'ok[]', `esModuleInterop ${esModuleInterop}`);
  }

  // A wrong use is caught by the declarations.
  fs.writeFileSync(path.join(host, 'wrong.mts'), `
    import { configure } from 'vantrix-stack';
    const n: number = configure({ enabled: true });
    export { n };
  `);
  assert.throws(() => tsc(host, nodenext, ['wrong.mts']));

  // A damaged library of the package, then the addon itself gone: require names the
  // part. (A library removed outright is found on this machine's system; the clean
  // root of scripts/test-bundle has none to fall back on and checks that case.)
  fs.writeFileSync(path.join(installed, 'lib', 'libvips.so.42'), '');
  assert.throws(() => run('node', ['-e', 'require("vantrix-stack")'], host),
                (e) => e.stderr.includes('安装不完整：缺少组件“libvips.so.42”，请重新安装。'));
  fs.rmSync(path.join(installed, 'lib', 'vantrix-stack.node'));
  assert.throws(() => run('node', ['-e', 'require("vantrix-stack")'], host),
                (e) => e.stderr.includes('安装不完整：缺少组件“vantrix-stack.node”，请重新安装。'));
});
