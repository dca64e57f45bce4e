'use strict';
// Each record's span and trace id Buffers hold that record's bytes and
// nothing else: no write, transfer, detach, clone or message through one of
// them reaches another record's ids.
const test = require('node:test');
const assert = require('node:assert/strict');
const { MessageChannel } = require('worker_threads');
const { profiling } = require('..');
const { spin, newSpan, label } = require('./fixtures/spans');

// A report where many records carry ids: one span per 2 ms task.
function attributedRecords() {
  const id = profiling.start({ name: 'own-ids', samplingIntervalMicroseconds: 200 });
  const ctx = {};
  for (let task = 0; task < 150; task++) {
    const span = newSpan();
    profiling.enterContext(ctx, span.traceId, span.spanId);
    spin(2);
    profiling.exitContext(ctx);
  }
  const records = profiling.stop(id).stacktraces.filter((r) => r.spanId !== undefined);
  assert.ok(records.length >= 20, `only ${records.length} attributed records`);
  return records;
}

const idsText = (r) => `${r.traceId.toString('hex')}/${r.spanId.toString('hex')}`;

function transfer(buffer) {
  return structuredClone(buffer, { transfer: [buffer.buffer] });
}

function received(message, transferList) {
  const { port1, port2 } = new MessageChannel();
  return new Promise((resolve) => {
    port2.once('message', (value) => {
      port1.close();
      resolve(value);
    });
    port1.postMessage(message, transferList);
  });
}

test('an id Buffer is a store of its own, exactly its bytes', () => {
  for (const record of attributedRecords()) {
    for (const [buffer, length] of [[record.spanId, 8], [record.traceId, 16]]) {
      assert.ok(Buffer.isBuffer(buffer));
      assert.equal(buffer.length, length);
      assert.equal(buffer.byteOffset, 0);
      assert.equal(buffer.buffer.byteLength, length);
    }
    assert.notEqual(record.spanId.buffer, record.traceId.buffer);
  }
});

test('what is done to one id leaves every other id as it was', async (t) => {
  // Each operation touches one id of one record: 'spanId' or 'traceId'.
  const operations = [
    ['a write through its store', 'spanId', (b) => new Uint8Array(b.buffer).fill(0xee)],
    ['a detach by a transfer list', 'spanId', (b) => transfer(b)],
    ['ArrayBuffer.prototype.transfer', 'traceId', (b) => {
      if (typeof ArrayBuffer.prototype.transfer === 'function') b.buffer.transfer();
      else transfer(b);  // Node 20
    }],
    ['a clone', 'spanId', (b) => {
      const copy = structuredClone(b);
      assert.equal(copy.buffer.byteLength, 8);
      assert.ok(Buffer.from(copy).equals(b));
    }],
    ['a message', 'traceId', async (b) => {
      const copy = await received(b);
      assert.equal(copy.buffer.byteLength, 16);
      assert.ok(Buffer.from(copy).equals(b));
    }],
    ['a message that transfers the store', 'spanId', async (b) => {
      const copy = await received(b, [b.buffer]);
      assert.equal(copy.byteLength, 8);
    }],
  ];
  for (const [what, key, operation] of operations) {
    await t.test(what, async () => {
      const records = attributedRecords();
      const before = records.map((r) => [Buffer.from(r.spanId), Buffer.from(r.traceId)]);
      const target = records.length >> 1;
      await operation(records[target][key]);
      records.forEach((r, i) => {
        const [span, trace] = before[i];
        if (i !== target || key !== 'spanId') assert.ok(r.spanId.equals(span), `record ${i}`);
        if (i !== target || key !== 'traceId') assert.ok(r.traceId.equals(trace), `record ${i}`);
      });
    });
  }
});

test('ids still decode to the span that covered the sample', () => {
  const id = profiling.start({ name: 'own-ids-decode', samplingIntervalMicroseconds: 200 });
  const ctx = {};
  const span = { traceId: '0AF7651916CD43DD8448EB211C80319C', spanId: '00f067aa0ba902b7' };
  profiling.enterContext(ctx, span.traceId, span.spanId);
  spin(30);
  profiling.exitContext(ctx);
  const records = profiling.stop(id).stacktraces.filter((r) => r.spanId !== undefined);
  assert.ok(records.length > 0);
  for (const r of records) assert.equal(idsText(r), label(span));
});
