'use strict';
// The protobuf bytes of a pprof-format Profile, exactly as its own encode()
// writes them, in less time: lengths are counted with plain arithmetic over
// small integers, where pprof-format turns every number into a pair of
// 32-bit halves. Anything outside whole numbers and bigints in 64 bits (NaN,
// fractions, a missing value) is left to pprof-format's encode, which then
// writes or throws as it always did.

const UNUSUAL = new Error('unusual value');

function bigVarintLength(u) {
  let n = 1;
  while (u >= 128n) {
    u >>= 7n;
    n++;
  }
  return n;
}

// 64-bit two's complement of a whole number or bigint, as pprof-format
// truncates them; values outside 64 bits are unusual.
function wide(v) {
  if (typeof v === 'bigint') {
    if (v < -(2n ** 63n) || v >= 2n ** 64n) throw UNUSUAL;
    return BigInt.asUintN(64, v);
  }
  if (typeof v !== 'number' || !Number.isSafeInteger(v)) throw UNUSUAL;
  return BigInt.asUintN(64, BigInt(v));
}

// Bytes of a varint; 0 for a zero, as the fields that omit defaults want.
function varintLength(v) {
  if (typeof v === 'number' && v >= 0 && v <= 0x7fffffff && (v | 0) === v) {
    return v < 128 ? (v === 0 ? 0 : 1) : v < 16384 ? 2 : v < 2097152 ? 3 : v < 268435456 ? 4 : 5;
  }
  if (v === 0n) return 0;
  if (typeof v === 'number' && v > 0 && Number.isSafeInteger(v)) {
    let n = 5;
    for (let x = Math.floor(v / 34359738368); x > 0; x = Math.floor(x / 128)) n++;
    return n;
  }
  return bigVarintLength(wide(v));
}

function writeVarint(buf, pos, v) {
  if (typeof v === 'number' && v >= 0 && v <= 0x7fffffff && (v | 0) === v) {
    while (v > 127) {
      buf[pos++] = (v & 127) | 128;
      v >>>= 7;
    }
    buf[pos++] = v;
    return pos;
  }
  if (typeof v === 'number' && v > 0 && Number.isSafeInteger(v)) {
    while (v > 127) {
      buf[pos++] = (v % 128) | 128;
      v = Math.floor(v / 128);
    }
    buf[pos++] = v;
    return pos;
  }
  let u = wide(v);
  while (u >= 128n) {
    buf[pos++] = Number(u & 127n) | 128;
    u >>= 7n;
  }
  buf[pos++] = Number(u);
  return pos;
}

// A zero takes one byte inside packed arrays and as a length.
const packedLength = (v) => varintLength(v) || 1;

function numberField(v) {
  const n = varintLength(v);
  return n === 0 ? 0 : 1 + n;
}

function packedField(values) {
  if (values.length === 0) return 0;
  let total = 0;
  for (let i = 0; i < values.length; i++) total += packedLength(values[i]);
  return 1 + packedLength(total) + total;
}

function labelLength(l) {
  return numberField(l.key) + numberField(l.str) + numberField(l.num) + numberField(l.numUnit);
}

function lineLength(l) {
  return numberField(l.functionId) + numberField(l.line) + numberField(l.column);
}

const boolField = (v) => (v ? 2 : 0);

function mappingLength(m) {
  return (
    numberField(m.id) +
    numberField(m.memoryStart) +
    numberField(m.memoryLimit) +
    numberField(m.fileOffset) +
    numberField(m.filename) +
    numberField(m.buildId) +
    boolField(m.hasFunctions) +
    boolField(m.hasFilenames) +
    boolField(m.hasLineNumbers) +
    boolField(m.hasInlineFrames)
  );
}

function functionLength(f) {
  return numberField(f.id) + numberField(f.name) + numberField(f.systemName) + numberField(f.filename) + numberField(f.startLine);
}

const valueTypeLength = (t) => numberField(t.type) + numberField(t.unit);
// A message in a field: tag, length, then its bytes.
const embedded = (length) => 1 + packedLength(length) + length;

// Writes into buf from pos; every writer returns the position after it.
function putNumber(buf, pos, tag, v) {
  if (varintLength(v) === 0) return pos;
  buf[pos++] = tag;
  return writeVarint(buf, pos, v);
}

function putPacked(buf, pos, tag, values) {
  if (values.length === 0) return pos;
  let total = 0;
  for (let i = 0; i < values.length; i++) total += packedLength(values[i]);
  buf[pos++] = tag;
  pos = writeVarint(buf, pos, total);
  for (let i = 0; i < values.length; i++) pos = writeVarint(buf, pos, values[i]);
  return pos;
}

function putBool(buf, pos, tag, v) {
  if (!v) return pos;
  buf[pos++] = tag;
  buf[pos++] = 1;
  return pos;
}

function putValueType(buf, pos, tag, t) {
  buf[pos++] = tag;
  pos = writeVarint(buf, pos, valueTypeLength(t));
  pos = putNumber(buf, pos, 0x08, t.type);
  return putNumber(buf, pos, 0x10, t.unit);
}

function putSample(buf, pos, s) {
  const labels = s.label;
  let labelsLength = 0;
  for (let i = 0; i < labels.length; i++) labelsLength += embedded(labelLength(labels[i]));
  buf[pos++] = 0x12;
  pos = writeVarint(buf, pos, packedField(s.locationId) + packedField(s.value) + labelsLength);
  pos = putPacked(buf, pos, 0x0a, s.locationId);
  pos = putPacked(buf, pos, 0x12, s.value);
  for (let i = 0; i < labels.length; i++) {
    const l = labels[i];
    buf[pos++] = 0x1a;
    pos = writeVarint(buf, pos, labelLength(l));
    pos = putNumber(buf, pos, 0x08, l.key);
    pos = putNumber(buf, pos, 0x10, l.str);
    pos = putNumber(buf, pos, 0x18, l.num);
    pos = putNumber(buf, pos, 0x20, l.numUnit);
  }
  return pos;
}

function sampleLength(s) {
  const labels = s.label;
  let length = packedField(s.locationId) + packedField(s.value);
  for (let i = 0; i < labels.length; i++) length += embedded(labelLength(labels[i]));
  return length;
}

function locationLength(l) {
  const lines = l.line;
  let length = numberField(l.id) + numberField(l.mappingId) + numberField(l.address) + boolField(l.isFolded);
  for (let i = 0; i < lines.length; i++) length += embedded(lineLength(lines[i]));
  return length;
}

function putLocation(buf, pos, l) {
  buf[pos++] = 0x22;
  pos = writeVarint(buf, pos, locationLength(l));
  pos = putNumber(buf, pos, 0x08, l.id);
  pos = putNumber(buf, pos, 0x10, l.mappingId);
  pos = putNumber(buf, pos, 0x18, l.address);
  const lines = l.line;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    buf[pos++] = 0x22;
    pos = writeVarint(buf, pos, lineLength(line));
    pos = putNumber(buf, pos, 0x08, line.functionId);
    pos = putNumber(buf, pos, 0x10, line.line);
    pos = putNumber(buf, pos, 0x18, line.column);
  }
  return putBool(buf, pos, 0x28, l.isFolded);
}

function putFunction(buf, pos, f) {
  buf[pos++] = 0x2a;
  pos = writeVarint(buf, pos, functionLength(f));
  pos = putNumber(buf, pos, 0x08, f.id);
  pos = putNumber(buf, pos, 0x10, f.name);
  pos = putNumber(buf, pos, 0x18, f.systemName);
  pos = putNumber(buf, pos, 0x20, f.filename);
  return putNumber(buf, pos, 0x28, f.startLine);
}

function putMapping(buf, pos, m) {
  buf[pos++] = 0x1a;
  pos = writeVarint(buf, pos, mappingLength(m));
  pos = putNumber(buf, pos, 0x08, m.id);
  pos = putNumber(buf, pos, 0x10, m.memoryStart);
  pos = putNumber(buf, pos, 0x18, m.memoryLimit);
  pos = putNumber(buf, pos, 0x20, m.fileOffset);
  pos = putNumber(buf, pos, 0x28, m.filename);
  pos = putNumber(buf, pos, 0x30, m.buildId);
  pos = putBool(buf, pos, 0x38, m.hasFunctions);
  pos = putBool(buf, pos, 0x40, m.hasFilenames);
  pos = putBool(buf, pos, 0x48, m.hasLineNumbers);
  return putBool(buf, pos, 0x50, m.hasInlineFrames);
}

// The string table as field 6. pprof-format keeps each string's bytes from
// when it was added; its table writes them itself where it can.
function stringTableLength(table) {
  if (typeof table._measure === 'function' && typeof table._encodeToBuffer === 'function') return table._measure(6);
  let length = 0;
  for (const s of table.strings) {
    const n = Buffer.byteLength(s, 'utf8');
    length += 1 + packedLength(n) + n;
  }
  return length;
}

function putStringTable(buf, pos, table) {
  if (typeof table._measure === 'function' && typeof table._encodeToBuffer === 'function') return table._encodeToBuffer(buf, pos, 6);
  const view = Buffer.from(buf.buffer, buf.byteOffset, buf.byteLength);
  for (const s of table.strings) {
    buf[pos++] = 0x32;
    pos = writeVarint(buf, pos, Buffer.byteLength(s, 'utf8'));
    pos += view.write(s, pos, 'utf8');
  }
  return pos;
}

function profileLength(p) {
  let length = 0;
  for (const t of p.sampleType) length += embedded(valueTypeLength(t));
  for (const s of p.sample) length += embedded(sampleLength(s));
  for (const m of p.mapping) length += embedded(mappingLength(m));
  for (const l of p.location) length += embedded(locationLength(l));
  for (const f of p.function) length += embedded(functionLength(f));
  length += stringTableLength(p.stringTable);
  length += numberField(p.dropFrames) + numberField(p.keepFrames) + numberField(p.timeNanos) + numberField(p.durationNanos);
  if (p.periodType !== undefined) length += embedded(valueTypeLength(p.periodType));
  length += numberField(p.period) + packedField(p.comment) + numberField(p.defaultSampleType) + numberField(p.docUrl);
  return length;
}

function fastEncode(p) {
  const length = profileLength(p);
  const buf = new Uint8Array(length);
  let pos = 0;
  for (const t of p.sampleType) pos = putValueType(buf, pos, 0x0a, t);
  for (const s of p.sample) pos = putSample(buf, pos, s);
  for (const m of p.mapping) pos = putMapping(buf, pos, m);
  for (const l of p.location) pos = putLocation(buf, pos, l);
  for (const f of p.function) pos = putFunction(buf, pos, f);
  pos = putStringTable(buf, pos, p.stringTable);
  pos = putNumber(buf, pos, 0x38, p.dropFrames);
  pos = putNumber(buf, pos, 0x40, p.keepFrames);
  pos = putNumber(buf, pos, 0x48, p.timeNanos);
  pos = putNumber(buf, pos, 0x50, p.durationNanos);
  if (p.periodType !== undefined) pos = putValueType(buf, pos, 0x5a, p.periodType);
  pos = putNumber(buf, pos, 0x60, p.period);
  pos = putPacked(buf, pos, 0x6a, p.comment);
  pos = putNumber(buf, pos, 0x70, p.defaultSampleType);
  pos = putNumber(buf, pos, 0x78, p.docUrl);
  if (pos !== length) throw UNUSUAL;
  return buf;
}

// The same bytes as profile.encode().
function encodeProfile(profile) {
  try {
    return fastEncode(profile);
  } catch {
    return profile.encode();
  }
}

module.exports = { encodeProfile, fastEncode };
