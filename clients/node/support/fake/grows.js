'use strict';
// Records a WAV file whose header is not the tool's 44 bytes: a LIST chunk
// of odd size (and its pad byte) between fmt and data, sizes of 0 until the
// stop. The samples (a ramp) go out every 20 ms in pieces of an odd number
// of bytes, so that the file often ends inside a sample. A stop completes
// the last sample, writes the sizes and ends as the tool does.
const fs = require('node:fs');

const output = process.argv[2];
const say = (line) => process.stderr.write(`tavrik-mic: ${line}\n`);
const chunk = (id, body) => {
  const head = Buffer.alloc(8);
  head.write(id, 0, 'latin1');
  head.writeUInt32LE(body.length, 4);
  return Buffer.concat([head, body, Buffer.alloc(body.length % 2)]);
};
const fmt = Buffer.alloc(16);
[[1, 0], [1, 2], [16000, 4, 'u32'], [32000, 8, 'u32'], [2, 12], [16, 14]].forEach(([value, at, size]) =>
  size === 'u32' ? fmt.writeUInt32LE(value, at) : fmt.writeUInt16LE(value, at),
);
const header = Buffer.concat([
  Buffer.from('RIFF\0\0\0\0WAVE', 'latin1'),
  chunk('fmt ', fmt),
  chunk('LIST', Buffer.from('odd', 'latin1')),
  Buffer.from('data\0\0\0\0', 'latin1'),
]);
const samples = Buffer.alloc(2 * 16000 * 30);
for (let i = 0; i < samples.length / 2; i++) samples.writeInt16LE(((i * 7) % 65536) - 32768, 2 * i);

const fd = fs.openSync(output, 'w');
let written = 0;
let timer = null;
// Listening before the first line, as the tool does.
process.on('SIGTERM', () => {
  clearInterval(timer);
  say('stopping (reason=SIGTERM)');
  if (written % 2) fs.writeSync(fd, samples, written, 1, header.length + written++);
  const sizes = Buffer.alloc(4);
  sizes.writeUInt32LE(header.length - 8 + written);
  fs.writeSync(fd, sizes, 0, 4, 4);
  sizes.writeUInt32LE(written);
  fs.writeSync(fd, sizes, 0, 4, header.length - 4);
  fs.closeSync(fd);
  const bytes = header.length + written;
  say(`post-stop file size=${bytes} bytes`);
  say(`clean stop, ${bytes} bytes captured`);
  process.exit(0);
});

say(`starting (output=${output})`);
fs.writeSync(fd, header, 0, header.length, 0);
say('recording started');
timer = setInterval(() => {
  const piece = Math.min(333, samples.length - written);
  fs.writeSync(fd, samples, written, piece, header.length + written);
  written += piece;
}, 20);
