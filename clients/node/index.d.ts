// Needs no @types/node: the environment and signal names are plain strings.

/** What a recording's end means: one per exit status, plus the client's own two. */
export type Outcome =
  | 'clean'
  | 'usage'
  | 'not-started'
  | 'recorder-failed'
  | 'no-audio'
  | 'header-only'
  | 'denied'
  | 'stopped-before-start'
  | 'killed'
  | 'crashed';

export interface OutcomeEntry {
  readonly outcome: Outcome;
  /** One sentence for a log or a developer; the tool's last line is the text for the user. */
  readonly summary: string;
}

/**
 * Exit status → outcome: 0 clean, 2 usage, 3 not-started, 4 recorder-failed,
 * 5 no-audio, 6 header-only, 7 denied, 8 stopped-before-start; `killed` (the
 * client killed the tool after `stopTimeoutMs`) and `crashed` (ended by a
 * signal it was not sent, or a status outside the table).
 */
export declare const OUTCOMES: {
  readonly 0: OutcomeEntry & { readonly outcome: 'clean' };
  readonly 2: OutcomeEntry & { readonly outcome: 'usage' };
  readonly 3: OutcomeEntry & { readonly outcome: 'not-started' };
  readonly 4: OutcomeEntry & { readonly outcome: 'recorder-failed' };
  readonly 5: OutcomeEntry & { readonly outcome: 'no-audio' };
  readonly 6: OutcomeEntry & { readonly outcome: 'header-only' };
  readonly 7: OutcomeEntry & { readonly outcome: 'denied' };
  readonly 8: OutcomeEntry & { readonly outcome: 'stopped-before-start' };
  readonly killed: OutcomeEntry & { readonly outcome: 'killed' };
  readonly crashed: OutcomeEntry & { readonly outcome: 'crashed' };
};

/** The level of a stretch of audio, in dB relative to full scale. */
export interface Level {
  /** The largest sample's magnitude: 0 at full scale; -Infinity for digital silence. */
  peakDbfs: number;
  /** The root mean square: about 3 dB below the peak for a tone; -Infinity for digital silence. */
  rmsDbfs: number;
  /** Where the stretch ends: milliseconds of audio from the file's first sample. */
  atMs: number;
}

export interface RecordingOptions {
  /** The tool to run; without it, resolveBinary() finds the platform package's. */
  binaryPath?: string;
  /**
   * A tool that has not exited this many ms after the call to stop() is
   * killed (SIGKILL; on Windows TerminateProcess), also when the stop itself
   * was still held for the tool's first line. Default 5000.
   */
  stopTimeoutMs?: number;
  /** Called with each line the tool writes, as it arrives. */
  onLine?: (line: string) => void;
  /** The tool's environment (default: this process's). */
  env?: Record<string, string | undefined>;
  /**
   * The id of the microphone to record (a `Device.id` from listDevices()),
   * passed as `--device ID` before the path; without it the system's
   * default. The recording stays on that microphone: should it go away, the
   * recording reports a `capture interrupted: …` reason, never another
   * microphone's audio. One that does not exist rejects `started` with
   * outcome 'not-started' and the reason
   * `the microphone "ID" does not exist (…)`.
   */
  device?: string;
  /**
   * Called with the recording's samples as the tool writes them (16 kHz,
   * mono, 16-bit): every sample of the file exactly once, in order, from its
   * first, each within about 100 ms of the tool writing it; the last ones
   * before the result resolves. Each array is new and the caller's to keep.
   * The samples are read from the growing file with asynchronous reads
   * (the tool writes nothing on stdout).
   */
  onAudio?: (samples: Int16Array) => void;
  /** Called with the level of each 50 ms of audio, as it is streamed. */
  onLevel?: (level: Level) => void;
  /**
   * The client stops the tool itself this many ms after "recording
   * started" (the same stop as stop(), so the file is complete): the result
   * then has `maxDurationReached: true`, and `ended` resolves with it.
   */
  maxDurationMs?: number;
  /**
   * The tool's working directory (a relative one is resolved against this
   * process's); a relative output path is resolved against it, by the tool
   * and for `bytes`. One that cannot be entered rejects with outcome
   * 'crashed' and a message naming it.
   */
  cwd?: string;
}

/**
 * The tool's own words on why it ended as it did, without the prefix, or
 * null when it gave none: the last of its lines that is neither a progress
 * line ("starting (…)", "TCC mic auth=…", "requesting microphone access…",
 * "user granted microphone access.", "unknown TCC auth status…", the two
 * "…AVAudioRecorder…" lines, "recording started", "stopping (…)",
 * "post-stop file size=…") nor a fixed verdict (the last line of statuses 0,
 * 2, 3, 5, 6, 7 and 8). So: for status 3 the line before the verdict
 * (`cannot write "PATH": …`, a missing library, the device's error such as
 * `the microphone "ID" does not exist (…)`, a server that did not answer
 * within 5 s), or null where the tool knows no more; for status 4 the
 * verdict itself ("recorder init failed: …"); after a recording a
 * "capture interrupted: …" line, whatever the status, and for status 5
 * after a recording of nothing but zeros the line naming the likely cause;
 * for
 * 'killed' and 'crashed' the last such line written. A line without the
 * prefix continues the one before it (a path holding a line feed).
 */
export type Reason = string | null;

export interface RecordingResult {
  /** The exit status, or null when a signal ended the tool. */
  status: number | null;
  /** The signal that ended the tool, e.g. 'SIGKILL', or null. */
  signal: string | null;
  outcome: Outcome;
  /** Why, in the tool's words (see Reason); null after a run with nothing to explain. */
  reason: Reason;
  /**
   * The size of the output file (the output path resolved against `cwd`)
   * after the exit; -1 when there is none or it is not a regular file.
   */
  bytes: number;
  /** Every line the tool wrote, prefix included, without the line ending. */
  lines: string[];
  /**
   * Milliseconds from just before the spawn until the client had the exit
   * and the end of the tool's standard error (at most 1 s after the exit
   * when a process the tool started holds it open): start-up included, so
   * more than the audio's length, which the file tells.
   */
  durationMs: number;
  /** True when the client killed the tool after stopTimeoutMs. */
  killed: boolean;
  /**
   * Milliseconds of audio in the file (the samples streamed; 0 when the
   * tool recorded none, or there is no file).
   */
  audioMs: number;
  /** The whole file's peak level (see Level); -Infinity for silence or no audio. */
  peakDbfs: number;
  /** The whole file's RMS level (see Level); -Infinity for silence or no audio. */
  rmsDbfs: number;
  /** True when the client stopped the tool at maxDurationMs. */
  maxDurationReached: boolean;
}

export interface Recording {
  /**
   * Resolves at the line "recording started": the microphone's first audio
   * has reached the tool, so the user may speak. Rejects with a
   * RecordingError when the tool ended first.
   */
  readonly started: Promise<void>;
  /**
   * Stops the tool (SIGTERM on POSIX, closing stdin on Windows) and resolves
   * with its verdict once the last samples are streamed; the same promise
   * on every call, and `ended`. Rejects with a RecordingError only when the
   * tool crashed (outcome 'crashed'). After maxDurationMs it stops nothing
   * more and gives that result.
   *
   * Called before `started` resolved, the SIGTERM is held until the tool's
   * first line. On a healthy sound system that gives 'clean' with a few ms
   * of audio or 'header-only'; 'stopped-before-start' (status 8) comes only
   * while the tool waits for a sound system that has kept it waiting over
   * 100 ms. Treat a file shorter than your own minimum as too short.
   *
   * Recordings still running when this Node process exits normally
   * (process.exit(), an uncaught exception; a running recording keeps the
   * event loop alive) are sent their stop synchronously from
   * process.on('exit'): each tool finishes its file
   * as at any stop (the file is complete) and writes its verdict to a
   * parent that is gone. A process killed by a signal runs no such hook.
   */
  stop(): Promise<RecordingResult>;
  /**
   * Settles when the tool has ended and every sample has been streamed,
   * however it ended (stop(), maxDurationMs, a failure): the promise
   * stop() returns, without stopping. Rejects only when the tool crashed,
   * and is no unhandled rejection when nobody awaits it.
   */
  readonly ended: Promise<RecordingResult>;
  /** The lines so far, prefix included, without the line ending. */
  readonly lines: readonly string[];
  /** The tool's process id; undefined when it could not be spawned. */
  readonly pid: number | undefined;
}

/**
 * `message` is the tool's verdict line without the prefix (a fixed text of
 * the protocol, naming macOS services on every platform), or, where the
 * tool gave none, the client's description of the end (the signal, the
 * status, or why the tool could not be run at all). `reason` is the line
 * that says why (see Reason): show it to the user, with your own text for
 * the outcome.
 */
export declare class RecordingError extends Error {
  readonly status: number | null;
  readonly signal: string | null;
  readonly outcome: Outcome;
  readonly reason: Reason;
  readonly lines: string[];
}

/** A microphone, as `tavrik-mic --list-devices` describes it. */
export interface Device {
  /** What to pass as `device`; stable across runs where the system has such ids. */
  id: string;
  /** What the system shows the user. */
  name: string;
  /** The system's default microphone (at most one is). */
  default: boolean;
  /** Records what an output plays (a PulseAudio/PipeWire monitor), not a microphone: hide or warn. */
  monitor: boolean;
}

export interface ListDevicesOptions {
  /** The tool to run; without it, resolveBinary() finds the platform package's. */
  binaryPath?: string;
  /** The tool's environment (default: this process's). */
  env?: Record<string, string | undefined>;
  /**
   * A tool that has not answered this many ms after the call is killed and
   * the call rejects with outcome 'killed'. Default 10000 (the tool's own
   * bound for a sound server's answer is 5 s).
   */
  timeoutMs?: number;
}

/**
 * Every capture device, by `tavrik-mic --list-devices`. Rejects with a
 * RecordingError when the tool fails: `outcome` by its status ('not-started'
 * for status 3: no sound system, a server that did not answer), `reason`
 * and `message` its line naming what failed; 'killed' after timeoutMs;
 * 'crashed' when it could not be run or wrote a line that is not a device.
 */
export declare function listDevices(options?: ListDevicesOptions): Promise<Device[]>;

/**
 * Starts recording into outputPath (a .wav file). Throws resolveBinary's
 * Error when there is no binary for this platform, and a TypeError for a
 * `device` that is not a string or a `maxDurationMs` that is not a
 * positive number.
 */
export declare function startRecording(outputPath: string, options?: RecordingOptions): Recording;

/**
 * The binary of the platform package @tavrik-mic/<platform>-<arch>; throws
 * an Error naming the missing package, or listing the supported platforms.
 */
export declare function resolveBinary(): string;
