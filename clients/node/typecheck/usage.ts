// Compiled, never run (tsc --noEmit): the declarations accept the way an
// extension uses the client and refuse what the client does not offer.
import { Device, Level, listDevices, OUTCOMES, RecordingError, RecordingResult, resolveBinary, startRecording } from '../index';

// A live meter and a recogniser fed as the user speaks.
function meter(level: Level): string {
  return `${level.peakDbfs.toFixed(1)} ${level.rmsDbfs.toFixed(1)} ${level.atMs}`;
}
const recogniser: { feed(samples: Int16Array): void } = { feed: (samples) => void samples[0] };

async function pushToTalk(release: Promise<void>): Promise<string> {
  const devices: Device[] = await listDevices({ binaryPath: resolveBinary(), env: {}, timeoutMs: 3000 });
  const pick: Device | undefined = devices.find((d) => d.default && !d.monitor);
  const name: string | undefined = pick?.name;
  // @ts-expect-error: a device is chosen by its id
  startRecording('/tmp/a.wav', { device: pick });
  // @ts-expect-error: listing takes no working directory
  listDevices({ cwd: '/tmp' });
  const rec = startRecording('/tmp/dictation.wav', {
    device: pick?.id,
    onAudio: (samples) => recogniser.feed(samples),
    onLevel: (level) => void meter(level),
    maxDurationMs: 60000,
    binaryPath: resolveBinary(),
    stopTimeoutMs: 2000,
    onLine: (line: string) => void line.length,
    env: { PULSE_SERVER: 'unix:/tmp/native', HOME: undefined },
    cwd: '/tmp',
  });
  try {
    await rec.started;
  } catch (error) {
    if (error instanceof RecordingError) {
      const status: number | null = error.status;
      const signal: string | null = error.signal;
      const reason: string | null = error.reason;
      return `${error.outcome} ${status} ${signal} ${error.lines.length} ${reason ?? error.message}`;
    }
    throw error;
  }
  await release;
  const result: RecordingResult = await rec.stop();
  const ended: RecordingResult = await rec.ended;
  const figures: number[] = [result.audioMs, result.peakDbfs, result.rmsDbfs];
  if (result.maxDurationReached && ended === result) return `${figures.join(' ')} ${name}`;
  const pid: number | undefined = rec.pid;
  const first: string | undefined = rec.lines[0];
  if (result.outcome === 'clean') return `${result.bytes} ${result.durationMs} ${result.killed} ${pid} ${first}`;
  // @ts-expect-error: a reason may be null
  if (result.reason.length > 0) return '';
  if (result.reason !== null) return result.reason.toUpperCase();
  // @ts-expect-error: not an outcome
  if (result.outcome === 'stopped') return '';
  // @ts-expect-error: the lines are the client's to append to
  rec.lines.push('x');
  // @ts-expect-error: the output path is required
  startRecording();
  // @ts-expect-error: the timeout is a number of milliseconds
  startRecording('/tmp/a.wav', { stopTimeoutMs: '5s' });
  // @ts-expect-error: the samples are 16-bit integers
  startRecording('/tmp/a.wav', { onAudio: (samples: Float32Array) => samples });
  return OUTCOMES[0].outcome + OUTCOMES.crashed.summary + OUTCOMES[8].outcome;
}

export const check: (release: Promise<void>) => Promise<string> = pushToTalk;
