'use strict';
// Reading a CPU report: ids as hex, decimal nanosecond texts, the period,
// and the split into one report per trace.

function idHex(id) {
  if (id === undefined || id === null) return null;
  if (typeof id === 'string') return id.toLowerCase();
  if (Buffer.isBuffer(id)) return id.toString('hex');
  if (ArrayBuffer.isView(id)) return Buffer.from(id.buffer, id.byteOffset, id.byteLength).toString('hex');
  return String(id).toLowerCase();
}

function nanos(text) {
  try {
    return BigInt(text);
  } catch {
    return 0n;
  }
}

function recordsOf(report) {
  return (report && Array.isArray(report.stacktraces)) ? report.stacktraces : [];
}

// The report does not say which interval its run sampled at, so the caller
// passes it. Without it the period is guessed: the median gap between
// samples, which is the interval while the thread was busy.
function periodNanos(report, options) {
  const us = options && options.samplingIntervalMicroseconds;
  if (typeof us === 'number' && Number.isFinite(us) && us > 0) return BigInt(Math.round(us * 1000));
  const times = recordsOf(report).map((r) => nanos(r.timestamp)).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  const gaps = [];
  for (let i = 1; i < times.length; i++) if (times[i] > times[i - 1]) gaps.push(times[i] - times[i - 1]);
  if (gaps.length === 0) return 0n;
  gaps.sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  return gaps[gaps.length >> 1];
}

// a < b for decimal texts; positive texts of one length compare as text,
// which spares a BigInt per record.
function decimalLess(a, b) {
  if (a.length === b.length && a[0] !== '-' && b[0] !== '-') return a < b;
  return nanos(a) < nanos(b);
}

// Earliest and latest wall-clock nanoseconds of the run: its start and the
// latest sample (a sample can be stamped a few microseconds before the start).
function timeSpan(report) {
  let first = String(nanos(report && report.startTimeNanos));
  let last = first;
  for (const r of recordsOf(report)) {
    const t = String(r.timestamp);
    if (decimalLess(t, first)) first = t;
    else if (decimalLess(last, t)) last = t;
  }
  return { first: nanos(first), last: nanos(last) };
}

// Consecutive samples mostly carry the ids of one activation: comparing the
// bytes with the previous sample's is cheaper than a new hex text.
function createIdReader() {
  let lastId = null;
  let lastHex = null;
  return (id) => {
    if (lastId !== null && Buffer.isBuffer(id) && id.equals(lastId)) return lastHex;
    lastHex = idHex(id);
    lastId = Buffer.isBuffer(id) ? id : null;
    return lastHex;
  };
}

function sameBytes(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

const sameId = (a, b) => a === b || (a instanceof Uint8Array && b instanceof Uint8Array && sameBytes(a, b));

// (trace id, span id) of each record as a small number, the same for the
// same hex texts; labels[pair] holds its [key, hex] pairs. Consecutive
// samples mostly carry the ids of one activation, and a thread takes turns
// between a few: ids are compared byte by byte with the last few pairs seen
// before any hex text is made.
const RECENT = 8;

function createIdPairReader() {
  const pairs = new Map();
  const labels = [];
  // Most recent first: [traceId, spanId, pair] as first seen.
  const recent = [];
  function read(traceId, spanId) {
    for (let i = 0; i < recent.length; i++) {
      const r = recent[i];
      if (sameId(traceId, r[0]) && sameId(spanId, r[1])) {
        if (i !== 0) {
          recent.splice(i, 1);
          recent.unshift(r);
        }
        return r[2];
      }
    }
    const trace = idHex(traceId);
    const span = idHex(spanId);
    const key = `${trace === null ? '0' : `1${trace}`}\n${span === null ? '0' : `1${span}`}`;
    let pair = pairs.get(key);
    if (pair === undefined) {
      pair = labels.length;
      const own = [];
      if (trace !== null) own.push(['trace_id', trace]);
      if (span !== null) own.push(['span_id', span]);
      labels.push(own);
      pairs.set(key, pair);
    }
    recent.unshift([traceId, spanId, pair]);
    if (recent.length > RECENT) recent.pop();
    return pair;
  }
  read.labels = labels;
  return read;
}

// One sub-report per trace, in order of first appearance, then the
// unattributed samples (traceId null) when there are any.
function splitByTrace(report) {
  const groups = new Map();
  let none = null;
  const traceHex = createIdReader();
  const spanHex = createIdReader();
  for (const record of recordsOf(report)) {
    const trace = traceHex(record.traceId);
    let group;
    if (trace === null) {
      if (none === null) none = { traceId: null, spanIds: [], report: { stacktraces: [], startTimeNanos: report.startTimeNanos } };
      group = none;
    } else {
      group = groups.get(trace);
      if (group === undefined) {
        group = { traceId: trace, spanIds: [], report: { stacktraces: [], startTimeNanos: report.startTimeNanos } };
        groups.set(trace, group);
      }
      const span = spanHex(record.spanId);
      if (span !== null && !group.spanIds.includes(span)) group.spanIds.push(span);
    }
    group.report.stacktraces.push(record);
  }
  const out = [...groups.values()];
  if (none !== null) out.push(none);
  return out;
}

module.exports = { createIdReader, createIdPairReader, idHex, nanos, recordsOf, periodNanos, decimalLess, timeSpan, splitByTrace };
