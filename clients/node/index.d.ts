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

export interface RecordingOptions {
  /** The tool to run; without it, resolveBinary() finds the platform package's. */
  binaryPath?: string;
  /** After stop(), a tool that has not exited within this many ms is killed. Default 5000. */
  stopTimeoutMs?: number;
  /** Called with each line the tool writes, as it arrives. */
  onLine?: (line: string) => void;
  /** The tool's environment (default: this process's). */
  env?: Record<string, string | undefined>;
  /** The tool's working directory; a relative output path is resolved against it. */
  cwd?: string;
}

export interface RecordingResult {
  /** The exit status, or null when a signal ended the tool. */
  status: number | null;
  /** The signal that ended the tool, e.g. 'SIGKILL', or null. */
  signal: string | null;
  outcome: Outcome;
  /** The output file's size after the exit; -1 when there is no file. */
  bytes: number;
  /** Every line the tool wrote, prefix included, without the line ending. */
  lines: string[];
  /** From the spawn to the exit. */
  durationMs: number;
  /** True when the client killed the tool after stopTimeoutMs. */
  killed: boolean;
}

export interface Recording {
  /**
   * Resolves at the line "recording started" (the user may speak); rejects
   * with a RecordingError when the tool ended first.
   */
  readonly started: Promise<void>;
  /**
   * Stops the tool (SIGTERM on POSIX, closing stdin on Windows) and resolves
   * with its verdict; the same promise on every call. Rejects with a
   * RecordingError only when the tool crashed (outcome 'crashed').
   */
  stop(): Promise<RecordingResult>;
  /** The lines so far, prefix included, without the line ending. */
  readonly lines: readonly string[];
  /** The tool's process id; undefined when it could not be spawned. */
  readonly pid: number | undefined;
}

export declare class RecordingError extends Error {
  readonly status: number | null;
  readonly signal: string | null;
  readonly outcome: Outcome;
  readonly lines: string[];
}

/** Starts recording into outputPath (a .wav file). */
export declare function startRecording(outputPath: string, options?: RecordingOptions): Recording;

/**
 * The binary of the platform package @tavrik-mic/<platform>-<arch>; throws
 * an Error naming the missing package, or listing the supported platforms.
 */
export declare function resolveBinary(): string;
