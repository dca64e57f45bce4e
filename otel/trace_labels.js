'use strict';
// A span processor that names each trace after its local root span (the
// entry span of this process: no parent, or a remote one), for the flame
// page: formats.toFlameGraphHtml(report, { traceLabels: labels.traceLabels() }).
// The name is the root's http.route, after its method when it has one
// ("GET /users/:id"), else the span's name; it is read again when the span
// ends, since instrumentations set the route late.
const DEFAULT_MAX_TRACES = 10000;

function labelOf(span) {
  const attributes = span.attributes || {};
  const route = attributes['http.route'];
  if (typeof route !== 'string' || route === '') return String(span.name);
  const method = attributes['http.request.method'] || attributes['http.method'];
  return typeof method === 'string' && method !== '' ? `${method} ${route}` : route;
}

function isLocalRoot(span) {
  // SDK 2 gives the parent's span context; SDK 1 only its span id.
  const parent = span.parentSpanContext;
  if (parent !== undefined && parent !== null) return parent.isRemote === true;
  return !span.parentSpanId;
}

class TraceLabelSpanProcessor {
  // options.maxTraces: the labels kept, the oldest dropped first (default 10000).
  constructor(options = {}) {
    const max = options.maxTraces === undefined ? DEFAULT_MAX_TRACES : options.maxTraces;
    if (!Number.isInteger(max) || max < 1) {
      throw new TypeError(`TraceLabelSpanProcessor: maxTraces must be a positive integer (got ${max})`);
    }
    this._max = max;
    // trace id -> { spanId, label }, in order of first sight.
    this._labels = new Map();
  }

  onStart(span) {
    if (!isLocalRoot(span)) return;
    const { traceId, spanId } = span.spanContext();
    if (this._labels.has(traceId)) return;
    if (this._labels.size >= this._max) this._labels.delete(this._labels.keys().next().value);
    this._labels.set(traceId, { spanId, label: labelOf(span) });
  }

  onEnd(span) {
    const { traceId, spanId } = span.spanContext();
    const entry = this._labels.get(traceId);
    if (entry !== undefined && entry.spanId === spanId) entry.label = labelOf(span);
  }

  forceFlush() {
    return Promise.resolve();
  }

  shutdown() {
    return Promise.resolve();
  }

  // { traceIdHex: label } for the traces seen, as a fresh plain object.
  traceLabels() {
    const labels = {};
    for (const [traceId, { label }] of this._labels) labels[traceId.toLowerCase()] = label;
    return labels;
  }

  clear() {
    this._labels.clear();
  }
}

module.exports = { TraceLabelSpanProcessor };
