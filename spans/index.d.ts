/** A span as tracers hold one. */
export interface Span {
  /**
   * 32 hex characters, 16 hex characters (a 64-bit id, widened with leading zeros), or a Buffer or
   * Uint8Array of 16 or 8 bytes. Hex in either case; recorded in lower case.
   */
  traceId: string | Uint8Array;
  /** 16 hex characters, or a Buffer or Uint8Array of 8 bytes. */
  spanId: string | Uint8Array;
}

/** The parts of the add-on's `profiling` object that a tracker calls. */
export interface TrackerProfiling {
  enterContext(context: object, traceId: string, spanId: string): void;
  exitContext(context: object): void;
}

export interface SpanTrackerOptions {
  /**
   * The profiling object to call instead of the add-on's, for tests. The tracker learns of running
   * profilers through its start, startCpuProfiler and stop functions.
   */
  profiling?: TrackerProfiling;
}

export interface SpanTracker<S extends Span = Span> {
  /**
   * Runs fn with span active, for fn and everything that continues from it, and returns its result.
   * Throws a TypeError for ids in any other form than those of `Span`; null or undefined runs fn
   * outside every span.
   */
  run<A extends unknown[], R>(span: S | null | undefined, fn: (...args: A) => R, ...args: A): R;
  /** The span active here, as given to run, or undefined. */
  current(): S | undefined;
  /** Stops telling the profiler for good; run and current go on working. */
  disable(): void;
}

export function createSpanTracker<S extends Span = Span>(options?: SpanTrackerOptions): SpanTracker<S>;
