'use strict';
// Converters from the module's reports to files that profiling tools open.
// Plain JavaScript over plain objects: loading this never loads the add-on,
// so a process that only holds reports can convert them.
const { toPprof, encodePprof } = require('./pprof');
const { toCpuProfile } = require('./cpuprofile');
const { toFolded } = require('./folded');
const { createHeapAccumulator, heapToPprof } = require('./heap_pprof');
const { toFlameGraphHtml } = require('./flame_page');
const { splitByTrace } = require('./report');
const { createSourceMapper } = require('./source_maps');

module.exports = {
  toPprof,
  encodePprof,
  toCpuProfile,
  toFolded,
  heapToPprof,
  createHeapAccumulator,
  toFlameGraphHtml,
  splitByTrace,
  createSourceMapper,
};
