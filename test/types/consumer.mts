// An ESM consumer, checked with `tsc --strict` (npm run test:types): the
// imports and objects the package promises to TypeScript.
import native, { metrics, profiling } from 'loopscope-native';
import type { AttributedStackTrace, CollectReport, HeapSample, MetricsReport, StackTraceRecord } from 'loopscope-native';

const same: boolean = native.metrics === metrics && native.profiling === profiling;

metrics.start();
const report: MetricsReport = metrics.collect();
const lag: number = report.eventLoopLag.average + report.gc.mark_sweep_compact.duration.count;

const id: number = profiling.start({ name: 'types', samplingIntervalMicroseconds: 1000 });
profiling.enterContext({}, '0af7651916cd43dd8448eb211c80319c', '00f067aa0ba902b7');
const collected: CollectReport | null = profiling.collect(id);

function ids(record: StackTraceRecord): string {
  if ('traceId' in record) {
    // One id present means both are.
    const span: Buffer = record.spanId;
    return record.traceId.toString('hex') + span.toString('hex');
  }
  // @ts-expect-error an unattributed record has no span id to read
  record.spanId.length;
  return '';
}

function spanFirst(record: StackTraceRecord): string {
  return 'spanId' in record ? record.traceId.toString('hex') : '';
}

function unnarrowed(record: StackTraceRecord): void {
  // @ts-expect-error the ids are there only once 'traceId' in record said so
  record.traceId.length;
}

// @ts-expect-error a span id never comes without its trace id
const spanOnly: AttributedStackTrace = { timestamp: '1', stacktrace: [], spanId: Buffer.alloc(8) };
const attributed: StackTraceRecord = {
  timestamp: '1',
  stacktrace: [['/a.js', 'f', 1, 2]],
  spanId: Buffer.alloc(8),
  traceId: Buffer.alloc(16),
};
// @ts-expect-error frames are [script, function, line, column]
const badFrame: StackTraceRecord = { timestamp: '1', stacktrace: [['/a.js', 1, 'f', 2]] };

// @ts-expect-error options need a sampling interval
profiling.getOrCreateCpuProfiler({ name: 'x' });

profiling.startMemoryProfiling({ sampleIntervalBytes: 131072 });
const heap = profiling.collectHeapProfile();
const size: number | undefined = heap?.samples[0]?.size;
const sample: HeapSample | undefined = heap?.samples[0];
const objects: number | undefined = sample?.count;

export { same, lag, collected, ids, spanFirst, unnarrowed, spanOnly, attributed, badFrame, size, objects };
