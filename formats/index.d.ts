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
  /** `count` objects of `size` bytes in all; without `count`, one object per sample. */
  samples: Array<{ nodeId: number; size: number; count?: number }>;
  /** Wall-clock milliseconds of the collect. */
  timestamp?: number;
}

/** Counts of what a mapper looked at. Frames are counted once per distinct frame. */
export interface SourceMapCounts {
  framesMapped: number;
  /** Frames of a script with a map that has no position for them. */
  framesUnmapped: number;
  scriptsWithMap: number;
  scriptsWithoutMap: number;
  scriptsUnreadable: number;
  /** Maps a script names that could not be read. */
  mapsMissing: number;
  /** Maps that were read but could not be parsed. */
  mapsBroken: number;
}

/** Maps frames of compiled scripts to their sources; keeps every map it read. */
export interface SourceMapper {
  /** [file, name, line, column] in the source (1-based, column 0 if unknown), or null to keep the frame. */
  mapFrame(file: string, name: string, line: number, column: number): [string, string, number, number] | null;
  readonly counts: Readonly<SourceMapCounts>;
}

export interface SourceMapperOptions {
  /** Reads a script or map file; default: `fs.readFileSync(path, 'utf8')`. */
  readFile?: (path: string) => string | Uint8Array;
}

export interface SourceMapOptions {
  /**
   * Map frames to their sources through each script's `//# sourceMappingURL=` (a file beside it
   * or an inline data URL): `true` for a mapper of this call only, or a mapper from
   * `createSourceMapper()` that keeps its maps across calls. A missing or broken map leaves its
   * frames as they are and is counted in the mapper's `counts`; nothing throws.
   */
  sourceMaps?: boolean | SourceMapper;
}

export interface CpuConvertOptions extends SourceMapOptions {
  /**
   * The interval the run sampled at: the `samplingIntervalMicroseconds` in force when the run
   * began. Without it the period is guessed from the gaps between samples.
   */
  samplingIntervalMicroseconds?: number;
}

export interface FoldedOptions extends SourceMapOptions {
  /** One text per trace (hex id), and "unattributed" for samples outside spans. */
  byTrace?: boolean;
  /** Names a frame; the default is `name (file:line)`, or `name` without a script. */
  frameLabel?: (name: string, file: string, line: number, column: number) => string;
}

export interface HeapConvertOptions extends SourceMapOptions {
  /** The `sampleIntervalBytes` given to `startMemoryProfiling`; default 131072. */
  sampleIntervalBytes?: number;
  /**
   * When sampling began (ms since the epoch, or a Date): the profile's time runs from then to
   * the last collect. Default: when the accumulator was made; for `heapToPprof`, the first collect.
   */
  startTime?: number | Date;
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
  /** A label per hex trace id, such as the route or the root span's name; traces are grouped by it. */
  traceLabels?: Record<string, string> | ReadonlyMap<string, string>;
  /** Groups listed by name before the rest share one "other" row; default 50. */
  listedGroups?: number;
}

/** Samples `samples/count` and `wall/nanoseconds`; labels `trace_id` and `span_id` (hex). */
export function toPprof(report: CpuReport, options?: CpuConvertOptions): Profile;
/** The gzip-compressed protobuf bytes of a pprof Profile. */
export function encodePprof(profile: Profile): Buffer;
/** Node's .cpuprofile: scripts as file:// URLs, code without a script as url "" and scriptId "0". */
export function toCpuProfile(report: CpuReport, options?: SourceMapOptions): ChromeCpuProfile;
export function toFolded(report: CpuReport, options?: FoldedOptions & { byTrace?: false }): string;
export function toFolded(report: CpuReport, options: FoldedOptions & { byTrace: true }): Map<string, string>;
export function toFolded(report: CpuReport, options?: FoldedOptions): string | Map<string, string>;
/**
 * Samples `new_inuse_objects/count` and `new_inuse_space/bytes`: per collect, the objects
 * allocated since the previous collect and still live at it, scaled alike. Several collects add up.
 */
export function heapToPprof(heapProfiles: HeapProfileInput | HeapProfileInput[], options?: HeapConvertOptions): Profile;
export function createHeapAccumulator(options?: HeapConvertOptions): HeapAccumulator;
/** A self-contained HTML page: traces grouped by label, a flame graph per run, group and trace. */
export function toFlameGraphHtml(report: CpuReport, options?: FlameGraphOptions): string;
export function splitByTrace(report: CpuReport): TraceGroup[];
export function createSourceMapper(options?: SourceMapperOptions): SourceMapper;
