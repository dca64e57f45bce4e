/// <reference types="node" />

/** Running summary of one stream of values (nanoseconds or bytes). */
export interface AggregateReport {
  min: number;
  max: number;
  /** sum / count, truncated toward zero; 0 when count is 0. */
  average: number;
  sum: number;
  count: number;
}

export interface GcKindReport {
  /** Used heap before minus used heap after, in bytes; negative when the heap grew. */
  collected: AggregateReport;
  /** Collection duration in nanoseconds. */
  duration: AggregateReport;
}

export interface MetricsReport {
  /** Busy time of each event loop turn, in nanoseconds. */
  eventLoopLag: AggregateReport;
  gc: {
    all: GcKindReport;
    scavenge: GcKindReport;
    mark_sweep_compact: GcKindReport;
    incremental_marking: GcKindReport;
    process_weak_callbacks: GcKindReport;
  };
}

export interface Metrics {
  /** Installs the event loop and GC samplers of the calling thread, once per thread. */
  start(): void;
  /** The aggregates since the last reset, as a fresh object. */
  collect(): MetricsReport;
  /** Zeroes every aggregate; sampling goes on. */
  reset(): void;
}

export interface CpuProfilerOptions {
  /** 1 to 64 bytes of UTF-8. */
  name: string;
  samplingIntervalMicroseconds: number;
  recordDebugInfo?: boolean;
  /** Record and report only traces added with addTraceIdFilter. */
  onlyFilteredStacktraces?: boolean;
  /** Default 500000 (500 ms). */
  maxSampleCutoffDelayMicroseconds?: number;
}

/** [scriptName, functionName, lineNumber, columnNumber] */
export type Frame = [string, string, number, number];

interface StackTraceFields {
  /** Wall-clock nanoseconds since the Unix epoch, as decimal text. */
  timestamp: string;
  /** The sampled function first, then its callers. */
  stacktrace: Frame[];
}

/** A sample that a closed activation covered: both ids are present. */
export interface AttributedStackTrace extends StackTraceFields {
  /** 8 bytes. */
  spanId: Buffer;
  /** 16 bytes. */
  traceId: Buffer;
}

/**
 * A sample outside every closed activation: the record has neither key. They are not declared
 * here, so that `'traceId' in record` (or `'spanId' in record`) tells the two kinds apart.
 */
export interface UnattributedStackTrace extends StackTraceFields {}

/** Test `'traceId' in record` to reach both ids: a record has both or neither. */
export type StackTraceRecord = AttributedStackTrace | UnattributedStackTrace;

export interface StopReport {
  stacktraces: StackTraceRecord[];
  /** Wall-clock start of the run in nanoseconds since the Unix epoch, as decimal text. */
  startTimeNanos: string;
  /**
   * Present, as the last key, only when the report was cut to stay within its share of the
   * engine's heap: the number of samples left out after the earliest records, which are kept.
   */
  omittedSamples?: number;
}

export interface CollectReport extends StopReport {
  profilerStartDuration: number;
  profilerStopDuration: number;
  profilerProcessingStepDuration: number;
}

export interface HeapProfileOptions {
  /** Default 131072. */
  sampleIntervalBytes?: number;
  /** Default 256. */
  maxStackDepth?: number;
}

export interface HeapTreeNode {
  name: string;
  scriptName: string;
  lineNumber: number;
  parentId: number;
}

export interface HeapSample {
  nodeId: number;
  /** Bytes the sample stands for: its object's size times `count`. */
  size: number;
  /** Objects the sample stands for: the engine's count, scaled for the sampling interval. */
  count: number;
}

export interface HeapProfile {
  /** Every node below the root, by node id. */
  treeMap: Record<number, HeapTreeNode>;
  /** Only the samples that the previous collect did not see. */
  samples: HeapSample[];
  /** Wall-clock milliseconds since the Unix epoch. */
  timestamp: number;
  profilerCollectDuration: number;
  profilerProcessingStepDuration: number;
}

export interface Profiling {
  getOrCreateCpuProfiler(options: CpuProfilerOptions): number;
  startCpuProfiler(id: number): boolean;
  addTraceIdFilter(id: number, traceId: string): void;
  removeTraceIdFilter(id: number, traceId: string): void;
  start(options: CpuProfilerOptions): number;
  stop(id: number): StopReport | null;
  collect(id: number): CollectReport | null;
  /** traceId: 32 hex characters; spanId: 16 hex characters. */
  enterContext(context: object, traceId: string, spanId: string): void;
  exitContext(context: object): void;
  startMemoryProfiling(options?: HeapProfileOptions): void;
  collectHeapProfile(): HeapProfile | null;
  stopMemoryProfiling(): void;
}

export const metrics: Metrics;
export const profiling: Profiling;
