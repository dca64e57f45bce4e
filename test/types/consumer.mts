// An ESM consumer, checked with `tsc --strict` (npm run test:types): the
// imports and objects the package promises to TypeScript.
import native, { metrics, profiling } from 'loopscope-native';
import type { CollectReport, MetricsReport, StackTraceRecord } from 'loopscope-native';

const same: boolean = native.metrics === metrics && native.profiling === profiling;

metrics.start();
const report: MetricsReport = metrics.collect();
const lag: number = report.eventLoopLag.average + report.gc.mark_sweep_compact.duration.count;

const id: number = profiling.start({ name: 'types', samplingIntervalMicroseconds: 1000 });
profiling.enterContext({}, '0af7651916cd43dd8448eb211c80319c', '00f067aa0ba902b7');
const collected: CollectReport | null = profiling.collect(id);

function ids(record: StackTraceRecord): string {
  if (record.traceId !== undefined) {
    // One id present means both are.
    return record.traceId.toString('hex') + record.spanId.toString('hex');
  }
  // @ts-expect-error an unattributed record has no span id to read
  record.spanId.length;
  return '';
}

// @ts-expect-error a span id never comes without its trace id
const spanOnly: StackTraceRecord = { timestamp: '1', stacktrace: [], spanId: Buffer.alloc(8) };
const attributed: StackTraceRecord = {
  timestamp: '1',
  stacktrace: [['/a.js', 'f', 1, 2]],
  spanId: Buffer.alloc(8),
  traceId: Buffer.alloc(16),
};

// @ts-expect-error options need a sampling interval
profiling.getOrCreateCpuProfiler({ name: 'x' });

profiling.startMemoryProfiling({ sampleIntervalBytes: 131072 });
const heap = profiling.collectHeapProfile();
const size: number | undefined = heap?.samples[0]?.size;

export { same, lag, collected, ids, spanOnly, attributed, size };
