'use strict';
// Loads the built addon from CLIPVANE_BUILD (default build/) and helps the tests look
// at what it wrote.
const path = require('path');

const root = path.join(__dirname, '..', '..');
const buildDir = process.env.CLIPVANE_BUILD || path.join(root, 'build');
const addonPath = path.join(buildDir, 'vantrix-stack.node');

function load() {
  return require(addonPath);
}

// Width and height from a PNG's header.
function pngSize(bytes) {
  if (bytes.length < 24 || bytes.toString('latin1', 1, 4) !== 'PNG') throw new Error('not a PNG');
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

function dataUrlPng(url) {
  const head = 'data:image/png;base64,';
  if (!url.startsWith(head)) throw new Error(`not a PNG data URL: ${url.slice(0, 40)}`);
  return Buffer.from(url.slice(head.length), 'base64');
}

module.exports = { root, buildDir, addonPath, load, pngSize, dataUrlPng };
