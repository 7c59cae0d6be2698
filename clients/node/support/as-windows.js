'use strict';
// Runs one recording with the client taking this process for Windows, so
// that it stops the tool by closing its standard input, as it does there:
//   node as-windows.js BINARY OUTPUT HOLD_MS
// prints the RecordingResult as JSON. BINARY here is a wrapper that runs
// the Windows tool under Wine.
Object.defineProperty(process, 'platform', { value: 'win32' });
const { startRecording } = require('..');

const [binaryPath, output, holdMs] = process.argv.slice(2);
(async () => {
  const rec = startRecording(output, { binaryPath, stopTimeoutMs: 20000 });
  await rec.started;
  await new Promise((resolve) => setTimeout(resolve, Number(holdMs)));
  console.log(JSON.stringify(await rec.stop()));
})();
