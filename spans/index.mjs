// ESM entry: the same functions as the CommonJS one.
import spans from './index.js';

export const { createSpanTracker } = spans;
export default spans;
