'use strict';
// Runs one recording with the client taking this process for Windows, so
// that it stops the tool by closing its standard input, as it does there:
//   node as-windows.js BINARY OUTPUT HOLD_MS
// prints the RecordingResult as JSON, with the bytes onAudio streamed in
// base64 (`streamed`). BINARY here is a wrapper that runs the Windows tool
// under Wine.
Object.defineProperty(process, 'platform', { value: 'win32' });
const { startRecording } = require('..');

const [binaryPath, output, holdMs] = process.argv.slice(2);
(async () => {
  const chunks = [];
  const onAudio = (samples) => chunks.push(Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength));
  const rec = startRecording(output, { binaryPath, stopTimeoutMs: 20000, onAudio });
  await rec.started;
  await new Promise((resolve) => setTimeout(resolve, Number(holdMs)));
  const result = await rec.stop();
  console.log(JSON.stringify({ ...result, streamed: Buffer.concat(chunks).toString('base64') }));
})();
