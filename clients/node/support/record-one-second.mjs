import { startRecording } from 'tavrik-mic';
const rec = startRecording('one-second.wav');
await rec.started;
await new Promise((resolve) => setTimeout(resolve, 1000));
console.log((await rec.stop()).outcome);
