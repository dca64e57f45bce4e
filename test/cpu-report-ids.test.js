'use strict';
// A record's span and trace id Buffers share one store that holds that
// record's ids and nothing else: no write, transfer, detach, clone or message
// through them reaches another record's ids.
const test = require('node:test');
const assert = require('node:assert/strict');
const { MessageChannel } = require('worker_threads');
const { profiling } = require('..');
const { spin, newSpan, label } = require('./fixtures/spans');

// A report where many records carry ids: one span per 2 ms task.
// A sampler starved on a loaded machine takes fewer: the workload then runs
// again, three runs in all.
function attributedRecords() {
  let records = [];
  for (let run = 0; run < 3 && records.length < 20; run++) {
    const id = profiling.start({ name: 'own-ids', samplingIntervalMicroseconds: 200 });
    const ctx = {};
    for (let task = 0; task < 150; task++) {
      const span = newSpan();
      profiling.enterContext(ctx, span.traceId, span.spanId);
      spin(2);
      profiling.exitContext(ctx);
    }
    records = profiling.stop(id).stacktraces.filter((r) => r.spanId !== undefined);
  }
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

test('a record\'s ids have a store of their own, with nothing else in it', () => {
  for (const record of attributedRecords()) {
    assert.ok(Buffer.isBuffer(record.spanId) && Buffer.isBuffer(record.traceId));
    assert.equal(record.spanId.buffer, record.traceId.buffer);
    assert.equal(record.spanId.buffer.byteLength, 24);
    assert.deepEqual([record.spanId.byteOffset, record.spanId.length], [0, 8]);
    assert.deepEqual([record.traceId.byteOffset, record.traceId.length], [8, 16]);
  }
});

test('what is done to one record\'s ids leaves every other record\'s as they were', async (t) => {
  const operations = [
    ['a write through the store', (r) => new Uint8Array(r.spanId.buffer).fill(0xee)],
    ['a detach by a transfer list', (r) => transfer(r.traceId)],
    ['ArrayBuffer.prototype.transfer', (r) => {
      if (typeof ArrayBuffer.prototype.transfer === 'function') r.spanId.buffer.transfer();
      else transfer(r.spanId);  // Node 20
    }],
    ['a clone', (r) => {
      const copy = structuredClone(r.spanId);
      assert.equal(copy.buffer.byteLength, 24);
      assert.ok(Buffer.from(copy).equals(r.spanId));
    }],
    ['a message', async (r) => {
      const copy = await received(r.traceId);
      assert.equal(copy.buffer.byteLength, 24);
      assert.ok(Buffer.from(copy).equals(r.traceId));
    }],
    ['a message that transfers the store', async (r) => {
      const copy = await received(r.spanId, [r.spanId.buffer]);
      assert.equal(copy.byteLength, 8);
    }],
  ];
  for (const [what, operation] of operations) {
    await t.test(what, async () => {
      const records = attributedRecords();
      const before = records.map(idsText);
      const target = records.length >> 1;
      await operation(records[target]);
      records.forEach((r, i) => {
        if (i === target) return;
        assert.deepEqual([r.spanId.length, r.traceId.length], [8, 16], `record ${i}`);
        assert.equal(idsText(r), before[i], `record ${i}`);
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
