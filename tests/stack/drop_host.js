'use strict';
// A host for the drop tests: loads the addon, configures it from argument 1 (JSON
// text) and polls every 50 ms as the real host does, printing each event as one JSON
// line. Lines on standard input are JSON commands: {"configure": {...}},
// {"releaseDrop": id}, {"close": true}, {"exit": true}.
const readline = require('readline');
const { load } = require('./addon');

const stack = load();
const print = (value) => process.stdout.write(`${JSON.stringify(value)}\n`);
if (stack.configure(process.argv[2] || '{"enabled":true,"available":5}') !== 'ok') process.exit(3);

const timer = setInterval(() => {
  for (const event of JSON.parse(stack.poll())) print(event);
}, 50);

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const command = JSON.parse(line);
  if (command.configure) print({ kind: 'answer', value: stack.configure(JSON.stringify(command.configure)) });
  if (command.releaseDrop !== undefined) print({ kind: 'answer', value: stack.releaseDrop(command.releaseDrop) });
  if (command.close) print({ kind: 'answer', value: stack.close() });
  if (command.exit) {
    clearInterval(timer);
    process.exit(0);
  }
}).on('close', () => process.exit(0));
print({ kind: 'ready' });
