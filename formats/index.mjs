// ESM entry: the same functions as the CommonJS one. Listed by name: a
// re-export of everything would also export "module.exports" on Node 23+.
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
  createSourceMapper,
} = formats;
export default formats;
