'use strict';
// The addon binary: packed in lib/ with the libraries it loads, or, in a source
// checkout, where scripts/build puts it.
const path = require('path');
const fs = require('fs');

const packed = path.join(__dirname, 'lib', 'vantrix-stack.node');
const built = path.join(__dirname, '..', 'build', 'vantrix-stack.node');
const binary = fs.existsSync(packed) || !fs.existsSync(built) ? packed : built;

function load() {
  try {
    return require(binary);
  } catch (error) {
    // The loader names the library it could not find or read (one of lib/, the
    // addon's own folder, first): the installation is incomplete, and the host is told
    // which part.
    const missing = /^(?:Error: )?([^:\s]+\.so[.0-9]*): /.exec(String(error.message)) ||
      (error.code === 'MODULE_NOT_FOUND' ? [null, path.basename(binary)] : null);
    if (!missing) throw error;
    const failure = new Error(`安装不完整：缺少组件“${path.basename(missing[1])}”，请重新安装。`, { cause: error });
    failure.code = 'ERR_DLOPEN_FAILED';
    throw failure;
  }
}

const addon = load();
// `import stack from 'vantrix-stack'` compiled to CommonJS reads `.default`.
if (!Object.prototype.hasOwnProperty.call(addon, 'default'))
  Object.defineProperty(addon, 'default', { value: addon, enumerable: false });
module.exports = addon;
