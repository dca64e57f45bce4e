// An ESM consumer of the span layers, checked with `tsc --strict`.
import { createSpanTracker } from 'loopscope-native/spans';
import type { Span, SpanTracker } from 'loopscope-native/spans';
import { LoopscopeContextManager, TraceLabelSpanProcessor } from 'loopscope-native/otel';
import { context, trace } from '@opentelemetry/api';
import { toFlameGraphHtml } from 'loopscope-native/formats';
import type { CpuReport } from 'loopscope-native/formats';

interface RequestSpan extends Span {
  route: string;
}

const tracker: SpanTracker<RequestSpan> = createSpanTracker<RequestSpan>();
const span: RequestSpan = { traceId: '4bf92f3577b34da6a3ce929d0e0e4736', spanId: Buffer.alloc(8, 1), route: '/a' };
const doubled: number = tracker.run(span, (n: number) => n * 2, 21);
const pending: Promise<string | undefined> = tracker.run(span, async () => tracker.current()?.route);
tracker.run(null, () => undefined);
// @ts-expect-error the arguments must fit fn
tracker.run(span, (n: number) => n, 'not a number');
// @ts-expect-error a span id is text or bytes
tracker.run({ traceId: '4bf92f3577b34da6a3ce929d0e0e4736', spanId: 42, route: '/b' }, () => 0);
tracker.disable();

const manager = new LoopscopeContextManager();
context.setGlobalContextManager(manager.enable());
const active = trace.getActiveSpan();
const token = manager.attach(context.active());
token.dispose();

const labels = new TraceLabelSpanProcessor({ maxTraces: 100 });
declare const report: CpuReport;
const html: string = toFlameGraphHtml(report, { traceLabels: labels.traceLabels() });

export { doubled, pending, active, html };
