// ESM entry: the same functions as the CommonJS one.
import formats from './index.js';

export const {
  toPprof,
  encodePprof,
  toCpuProfile,
  toFolded,
  heapToPprof,
  createHeapAccumulator,
  toFlameGraphHtml,
  splitByTrace,
} = formats;
export default formats;
