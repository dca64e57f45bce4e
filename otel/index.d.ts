import type { Context, ContextManager, SpanContext } from '@opentelemetry/api';
import type { TrackerProfiling } from '../spans/index.js';

export interface LoopscopeContextManagerOptions {
  /** The profiling object to call instead of the add-on's, for tests. */
  profiling?: TrackerProfiling;
}

/**
 * A ContextManager that behaves as AsyncLocalStorageContextManager, and keeps the CPU profiler told of
 * the active span (`trace.getSpanContext(context)`, when valid) from `enable()` to `disable()`.
 */
export class LoopscopeContextManager implements ContextManager {
  constructor(options?: LoopscopeContextManagerOptions);
  active(): Context;
  with<A extends unknown[], F extends (...args: A) => ReturnType<F>>(
    context: Context,
    fn: F,
    thisArg?: ThisParameterType<F>,
    ...args: A
  ): ReturnType<F>;
  bind<T>(context: Context, target: T): T;
  /** Makes context active for the rest of this slice and what it starts, until dispose(). */
  attach(context: Context): { dispose(): void };
  enable(): this;
  disable(): this;
}

/** The parts of an SDK span that the processor reads. */
export interface LabelledSpan {
  readonly name: string;
  readonly attributes: Record<string, unknown>;
  spanContext(): SpanContext;
  readonly parentSpanContext?: SpanContext;
  readonly parentSpanId?: string;
}

export interface TraceLabelSpanProcessorOptions {
  /** Labels kept, the oldest dropped first; default 10000. */
  maxTraces?: number;
}

/**
 * A span processor that names each trace after its local root span: its `http.route` (after the
 * method, as "GET /users/:id") when it has one, else its name.
 */
export class TraceLabelSpanProcessor {
  constructor(options?: TraceLabelSpanProcessorOptions);
  onStart(span: LabelledSpan, parentContext?: Context): void;
  onEnd(span: LabelledSpan): void;
  forceFlush(): Promise<void>;
  shutdown(): Promise<void>;
  /** { traceIdHex: label }, lower-case trace ids; pass as `traceLabels` to `formats.toFlameGraphHtml`. */
  traceLabels(): Record<string, string>;
  clear(): void;
}
