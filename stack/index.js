'use strict';
// The addon binary: packed beside this file, or, in a source checkout, where
// scripts/build puts it.
const path = require('path');
const fs = require('fs');

const packed = path.join(__dirname, 'vantrix-stack.node');
const built = path.join(__dirname, '..', 'build', 'vantrix-stack.node');
module.exports = require(fs.existsSync(packed) ? packed : built);
