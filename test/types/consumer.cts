// A CommonJS consumer, checked with `tsc --strict` (npm run test:types).
import native = require('loopscope-native');
import { metrics, profiling } from 'loopscope-native';

const same: boolean = native.metrics === metrics && native.profiling === profiling;
const stopped = profiling.stop(0);
const first = stopped?.stacktraces[0];
const frame: string | undefined = first?.stacktrace[0]?.[1];
const omitted: number | undefined = profiling.collect(0)?.omittedSamples;

export = { same, frame, omitted };
