'use strict';
// OpenTelemetry glue: a ContextManager that attributes CPU samples to the
// active span, and a span processor that names traces for the flame page.
// Loading this does nothing; @opentelemetry/api (a peer) is required on
// first use, and the add-on once a manager is enabled.
const { LoopscopeContextManager } = require('./context_manager');
const { TraceLabelSpanProcessor } = require('./trace_labels');

module.exports = { LoopscopeContextManager, TraceLabelSpanProcessor };
