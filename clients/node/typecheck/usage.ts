// Compiled, never run (tsc --noEmit): the declarations accept the way an
// extension uses the client and refuse what the client does not offer.
import { OUTCOMES, RecordingError, RecordingResult, resolveBinary, startRecording } from '../index';

async function pushToTalk(release: Promise<void>): Promise<string> {
  const rec = startRecording('/tmp/dictation.wav', {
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
  return OUTCOMES[0].outcome + OUTCOMES.crashed.summary + OUTCOMES[8].outcome;
}

export const check: (release: Promise<void>) => Promise<string> = pushToTalk;
