// A consumer of loopscope-native/formats, checked with `tsc --strict` (npm
// run test:types): reports from the add-on go straight into the converters.
import { profiling } from 'loopscope-native';
import * as formats from 'loopscope-native/formats';
import type { FoldedOptions, SourceMapper } from 'loopscope-native/formats';

const report = profiling.stop(0);
if (report !== null) {
  const mapper: SourceMapper = formats.createSourceMapper();
  const bytes: Buffer = formats.encodePprof(formats.toPprof(report, { samplingIntervalMicroseconds: 1000, sourceMaps: mapper }));
  const mapped: number = mapper.counts.framesMapped + mapper.counts.mapsBroken;
  formats.toCpuProfile(report, { sourceMaps: true });

  const text: string = formats.toFolded(report);
  const perTrace: Map<string, string> = formats.toFolded(report, { byTrace: true });
  // Options typed as FoldedOptions, whichever byTrace they hold.
  const opts: FoldedOptions = { byTrace: Math.random() > 0.5, frameLabel: (name) => name };
  const either: string | Map<string, string> = formats.toFolded(report, opts);
  // @ts-expect-error byTrace: true gives a Map, not a string
  const notText: string = formats.toFolded(report, { byTrace: true });
  // @ts-expect-error sourceMaps takes true, false or a mapper
  formats.toPprof(report, { sourceMaps: 'yes' });

  const labels = new Map<string, string>([['0af7651916cd43dd8448eb211c80319c', 'GET /cart']]);
  const page: string = formats.toFlameGraphHtml(report, { traceLabels: labels, listedGroups: 20 });
  formats.toFlameGraphHtml(report, { traceLabels: { '0af7651916cd43dd8448eb211c80319c': 'GET /cart' } });
  // @ts-expect-error labels are text
  formats.toFlameGraphHtml(report, { traceLabels: new Map([['0af7651916cd43dd8448eb211c80319c', 7]]) });
  void [bytes, mapped, text, perTrace, either, notText, page];
}

const heap = profiling.collectHeapProfile();
const acc = formats.createHeapAccumulator({ sampleIntervalBytes: 131072, startTime: new Date(), sourceMaps: true });
acc.add(heap);
const heapBytes: Buffer = formats.encodePprof(acc.toPprof());
formats.heapToPprof(heap === null ? [] : [heap], { startTime: Date.now() });
// @ts-expect-error startTime is a time, not text
formats.createHeapAccumulator({ startTime: 'now' });

export { heapBytes };
