import type { Profile } from 'pprof-format';

/** The parts of a CPU report (`profiling.collect` or `profiling.stop`) that the converters read. */
export interface CpuReport {
  stacktraces: Array<{
    timestamp: string;
    /** Leaf first: [scriptName, functionName, lineNumber, columnNumber]. */
    stacktrace: Array<[string, string, number, number]>;
    spanId?: Uint8Array | string;
    traceId?: Uint8Array | string;
  }>;
  startTimeNanos: string;
}

/** The parts of a heap profile (`profiling.collectHeapProfile`) that the converters read. */
export interface HeapProfileInput {
  treeMap: Record<number, { name: string; scriptName: string; lineNumber: number; parentId: number }>;
  samples: Array<{ nodeId: number; size: number }>;
  timestamp?: number;
}

export interface CpuConvertOptions {
  /**
   * The interval the run sampled at: the `samplingIntervalMicroseconds` in force when the run
   * began. Without it the period is guessed from the gaps between samples.
   */
  samplingIntervalMicroseconds?: number;
}

export interface FoldedOptions {
  /** One text per trace (hex id), and "unattributed" for samples outside spans. */
  byTrace?: boolean;
  /** Names a frame; the default is `name (file:line)`, or `name` without a script. */
  frameLabel?: (name: string, file: string, line: number, column: number) => string;
}

export interface HeapConvertOptions {
  /** The `sampleIntervalBytes` given to `startMemoryProfiling`; default 131072. */
  sampleIntervalBytes?: number;
}

export interface HeapAccumulator {
  /** Adds the samples of one collect; null is ignored. */
  add(heapProfile: HeapProfileInput | null): void;
  /** Everything added so far, as one pprof Profile. */
  toPprof(): Profile;
}

export interface ChromeCpuProfileNode {
  id: number;
  callFrame: { functionName: string; scriptId: string; url: string; lineNumber: number; columnNumber: number };
  hitCount: number;
  children: number[];
}

/** Chrome's `.cpuprofile` JSON: times in microseconds, positions 0-based (-1 unknown). */
export interface ChromeCpuProfile {
  nodes: ChromeCpuProfileNode[];
  startTime: number;
  endTime: number;
  samples: number[];
  timeDeltas: number[];
}

export interface TraceGroup {
  /** Hex trace id, or null for the samples outside every span. */
  traceId: string | null;
  /** Hex span ids seen in the trace, in order of first appearance. */
  spanIds: string[];
  /** The trace's records as a report of their own. */
  report: CpuReport;
}

export interface FlameGraphOptions extends CpuConvertOptions {
  title?: string;
  /** A readable name per hex trace id, e.g. the request's route. */
  traceLabels?: Record<string, string>;
}

/** Samples `samples/count` and `wall/nanoseconds`; labels `trace_id` and `span_id` (hex). */
export function toPprof(report: CpuReport, options?: CpuConvertOptions): Profile;
/** The gzip-compressed protobuf bytes of a pprof Profile. */
export function encodePprof(profile: Profile): Buffer;
export function toCpuProfile(report: CpuReport): ChromeCpuProfile;
export function toFolded(report: CpuReport, options?: FoldedOptions & { byTrace?: false }): string;
export function toFolded(report: CpuReport, options: FoldedOptions & { byTrace: true }): Map<string, string>;
/** Samples `objects/count` and `space/bytes`; several collects add up. */
export function heapToPprof(heapProfiles: HeapProfileInput | HeapProfileInput[], options?: HeapConvertOptions): Profile;
export function createHeapAccumulator(options?: HeapConvertOptions): HeapAccumulator;
/** A self-contained HTML page with a flame graph of the whole run and one per trace. */
export function toFlameGraphHtml(report: CpuReport, options?: FlameGraphOptions): string;
export function splitByTrace(report: CpuReport): TraceGroup[];
