'use strict';
// Stands in for the host in drag-out tests: loads the addon on the DISPLAY it is
// given, configures it, polls every 10 ms and prints every event as a JSON line
// {"event": …}. Takes one JSON command per line on standard input:
//   {"drag": {"window": "0x…" | "bytes": [..], "options": "<JSON text>"}}
// answered with {"result": "ok"} or {"error": "<message>"}, and {"close": true},
// answered with {"result": <what close returns>}. Ends when its input ends.
const readline = require('readline');
const { load } = require('./addon');

const stack = load();
const out = (value) => process.stdout.write(`${JSON.stringify(value)}\n`);
stack.configure('{"enabled":true,"available":5}');

const timer = setInterval(() => {
  for (const event of JSON.parse(stack.poll())) out({ event });
}, 10);

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  const command = JSON.parse(line);
  if (command.close) {
    out({ result: stack.close() });
    return;
  }
  if (!command.drag) return;
  let handle;
  if (command.drag.window) {
    handle = Buffer.alloc(8);
    handle.writeBigUInt64LE(BigInt(command.drag.window));
  } else {
    handle = Buffer.from(command.drag.bytes);
  }
  try {
    out({ result: stack.drag(handle, command.drag.options) });
  } catch (error) {
    out({ error: error.message });
  }
});
lines.on('close', () => {
  clearInterval(timer);
  stack.close();
});
