'use strict';
// Starts recordings and leaves with process.exit() while they run, as an
// extension host that quits does:
//   node exit-while-recording.js BINARY HOLD_MS OUTPUT...
// prints the tools' pids as JSON once each has started and HOLD_MS passed.
const { startRecording } = require('..');

const [binaryPath, holdMs, ...outputs] = process.argv.slice(2);
(async () => {
  const recordings = outputs.map((output) => startRecording(output, { binaryPath }));
  await Promise.all(recordings.map((rec) => rec.started));
  await new Promise((resolve) => setTimeout(resolve, Number(holdMs)));
  console.log(JSON.stringify(recordings.map((rec) => rec.pid)));
  process.exit(0);
})();
