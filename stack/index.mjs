// The addon as an ES module: `import { configure, poll } from 'vantrix-stack'`.
// Node cannot see the names inside a native module from an import, so they are
// named here once; the package's tests check that this list and the binary agree.
import { createRequire } from 'node:module';

const addon = createRequire(import.meta.url)('./index.js');

export const { configure, poll, drag, prepare, releaseDrop, close } = addon;
export default addon;
