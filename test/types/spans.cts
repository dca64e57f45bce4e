// A CommonJS consumer of the span layers, checked with `tsc --strict`.
import spans = require('loopscope-native/spans');
import otel = require('loopscope-native/otel');

const tracker = spans.createSpanTracker({ profiling: { enterContext() {}, exitContext() {} } });
const value: string = tracker.run({ traceId: new Uint8Array(16), spanId: '00f067aa0ba902b7' }, () => 'ok');
const manager: otel.LoopscopeContextManager = new otel.LoopscopeContextManager().enable();

export = { value, manager };
