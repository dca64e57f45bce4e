'use strict';
// Summaries that every benchmark prints the same way.

// The middle value; for an even count the mean of the two middle values.
function median(values) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

// "median [min-max]" with the given number of decimals.
function spread(values, digits = 0) {
  if (values.length === 0) return 'n/a';
  const f = (x) => x.toFixed(digits);
  return `${f(median(values))} [${f(Math.min(...values))}-${f(Math.max(...values))}]`;
}

module.exports = { median, spread };
