// The JSON-lines link between a C++ test (chromium_process.hpp) and a Node script driving headless
// Chromium: commands come as lines on standard input, replies and events go out as lines on
// standard output. Shared by chromium_peer.js and the viewer page's driver (tests/web/webrtc).
'use strict';
const readline = require('readline');

function emit(message) {
  process.stdout.write(JSON.stringify(message) + '\n');
}

// Answers each command with handlers[cmd](command)'s value (or its error) until "quit" or the end
// of standard input.
async function serve(handlers) {
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    let m;
    try { m = JSON.parse(line); } catch { continue; }
    if (m.cmd === 'quit') break;
    const handler = handlers[m.cmd];
    if (!handler) { emit({ reply: m.id, error: 'unknown command' }); continue; }
    try {
      emit({ reply: m.id, value: await handler(m) });
    } catch (e) {
      emit({ reply: m.id, error: String(e && e.message || e) });
    }
  }
}

// Runs the script's main; a failure is reported as a "fatal" event and ends the process.
function run(main) {
  main().catch((e) => { emit({ event: 'fatal', error: String(e && e.stack || e) }); process.exit(1); });
}

module.exports = { emit, serve, run };
