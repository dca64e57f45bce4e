'use strict';
// Span tracking for the CPU profiler: spans kept in AsyncLocalStorage, with
// every synchronous slice that runs under one attributed to it. Loading this
// does nothing; the add-on is loaded when the first tracker needs it.
const { createSpanTracker } = require('./tracker');

module.exports = { createSpanTracker };
