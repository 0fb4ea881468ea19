'use strict';
// A host inside the clean root: the packed addon from node_modules, polled every 50 ms;
// each event one JSON line. Commands on standard input: {"prepare": [input, output]}.
const readline = require('readline');
const stack = require('vantrix-stack');

const print = (value) => process.stdout.write(`${JSON.stringify(value)}\n`);
if (stack.configure('{"enabled":true,"available":5}') !== 'ok') process.exit(3);
const timer = setInterval(() => {
  for (const event of JSON.parse(stack.poll())) print(event);
}, 50);
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const command = JSON.parse(line);
  if (command.prepare) {
    stack.prepare(...command.prepare).then(
      (text) => print({ kind: 'prepared', value: JSON.parse(text) }),
      (error) => print({ kind: 'prepared', error: error.message }));
  }
}).on('close', () => {
  clearInterval(timer);
  stack.close();
  process.exit(0);
});
print({ kind: 'ready' });
