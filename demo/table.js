'use strict';
// Prints rows as a plain text table: first column left-aligned, others right.
function printTable(title, header, rows) {
  const cells = [header, ...rows].map((row) => row.map(String));
  const widths = header.map((_, i) => Math.max(...cells.map((row) => row[i].length)));
  const line = (row) =>
    row.map((cell, i) => (i === 0 ? cell.padEnd(widths[i]) : cell.padStart(widths[i]))).join('  ');
  console.log(`\n${title}`);
  console.log(`  ${line(cells[0])}`);
  console.log(`  ${widths.map((w) => '-'.repeat(w)).join('  ')}`);
  for (const row of cells.slice(1)) console.log(`  ${line(row)}`);
}

function ms(ns) {
  return (ns / 1e6).toFixed(3);
}

function bytes(n) {
  const sign = n < 0 ? '-' : '';
  const abs = Math.abs(n);
  if (abs >= 1 << 20) return `${sign}${(abs / (1 << 20)).toFixed(1)} MiB`;
  if (abs >= 1 << 10) return `${sign}${(abs / (1 << 10)).toFixed(1)} KiB`;
  return `${sign}${abs} B`;
}

module.exports = { printTable, ms, bytes };
