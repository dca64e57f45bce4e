'use strict';
// Span ids in the forms tracers hold, turned into the texts the profiler
// records: 32 and 16 lower-case hex characters. The profiler ignores any
// other text without a word, so every other form is refused here, loudly.
const LOWER_HEX_32 = /^[0-9a-f]{32}$/;
const LOWER_HEX_16 = /^[0-9a-f]{16}$/;
const HEX = /^[0-9a-fA-F]*$/;
const ZEROS_32 = '00000000000000000000000000000000';
const ZEROS_16 = '0000000000000000';

const TRACE_FORMS = '32 hex characters, 16 hex characters (a 64-bit id), or a Buffer or Uint8Array of 16 or 8 bytes';
const SPAN_FORMS = '16 hex characters, or a Buffer or Uint8Array of 8 bytes';

function describe(value) {
  if (value === null) return 'null';
  if (typeof value === 'string') return `a string of ${value.length} characters`;
  if (value instanceof Uint8Array) return `a ${value.constructor.name} of ${value.length} bytes`;
  if (ArrayBuffer.isView(value)) return `a ${value.constructor.name}`;
  return typeof value === 'object' ? 'an object' : `a ${typeof value}`;
}

function refuse(field, forms, value, why) {
  return new TypeError(`${field} must be ${forms}${why ? `, ${why}` : ''} (got ${describe(value)})`);
}

// Lower-case hex of a string or bytes of one of the accepted hex lengths,
// else undefined.
function hexOf(value, long, short) {
  if (typeof value === 'string') {
    if ((value.length !== long && value.length !== short) || !HEX.test(value)) return undefined;
    return value.toLowerCase();
  }
  if (value instanceof Uint8Array && (value.length * 2 === long || value.length * 2 === short)) {
    return Buffer.from(value.buffer, value.byteOffset, value.length).toString('hex');
  }
  return undefined;
}

function traceIdText(value) {
  // Tracers mostly hold the text already: one test and it is taken as is.
  if (typeof value === 'string' && LOWER_HEX_32.test(value) && value !== ZEROS_32) return value;
  const hex = hexOf(value, 32, 16);
  if (hex === undefined) throw refuse('traceId', TRACE_FORMS, value);
  // A 64-bit trace id is the low half of a 128-bit one, as W3C Trace Context widens it.
  const text = hex.length === 16 ? ZEROS_16 + hex : hex;
  if (text === ZEROS_32) throw refuse('traceId', TRACE_FORMS, value, 'not all zeros');
  return text;
}

function spanIdText(value) {
  if (typeof value === 'string' && LOWER_HEX_16.test(value) && value !== ZEROS_16) return value;
  const hex = hexOf(value, 16, 16);
  if (hex === undefined) throw refuse('spanId', SPAN_FORMS, value);
  if (hex === ZEROS_16) throw refuse('spanId', SPAN_FORMS, value, 'not all zeros');
  return hex;
}

// { traceId, spanId } as the texts to record, read once from span. The
// strings are made once per span and passed on every hop: the add-on reads a
// string it saw last time for free, and strings cost far less to pass than
// any other form.
function spanIds(span) {
  if (span === null || typeof span !== 'object') {
    throw new TypeError(`span must be an object with traceId and spanId (got ${describe(span)})`);
  }
  return { traceId: traceIdText(span.traceId), spanId: spanIdText(span.spanId) };
}

module.exports = { spanIds, traceIdText, spanIdText, describe };
