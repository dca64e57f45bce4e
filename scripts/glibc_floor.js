'use strict';
// The oldest C and C++ runtimes a prebuilt binary must load on: glibc 2.17
// (RHEL 7, Amazon Linux 2, and the first glibc with arm64) and the libstdc++
// of GCC 5. A binary that imports a newer symbol version than these loads only
// on newer systems, so a prebuild that does is refused. Read with objdump -T.
const { run, Refusal } = require('./spawn');

const floors = { GLIBC: '2.17', GLIBCXX: '3.4.21', CXXABI: '1.3.9' };

function compareVersions(a, b) {
  const x = a.split('.').map(Number);
  const y = b.split('.').map(Number);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    if ((x[i] || 0) !== (y[i] || 0)) return (x[i] || 0) - (y[i] || 0);
  }
  return 0;
}

function objdumpFor(arch) {
  return arch === 'arm64' ? 'aarch64-linux-gnu-objdump' : 'objdump';
}

// The newest version the binary imports from each runtime, and the imported
// symbols above the floor, as "__libc_single_threaded (GLIBC_2.32)".
function importedVersions(file, arch) {
  const table = run(objdumpFor(arch), ['-T', file], { capture: true, why: 'it reads the imported symbol versions' });
  const newest = {};
  const aboveFloor = [];
  for (const line of table.split('\n')) {
    if (!line.includes('*UND*')) continue;
    const m = /\b(GLIBC|GLIBCXX|CXXABI)_([0-9][0-9.]*)\b.*?(\S+)\s*$/.exec(line);
    if (!m) continue;
    const [, lib, version, symbol] = m;
    if (!newest[lib] || compareVersions(version, newest[lib]) > 0) newest[lib] = version;
    if (compareVersions(version, floors[lib]) > 0) aboveFloor.push(`${symbol} (${lib}_${version})`);
  }
  return { newest, aboveFloor };
}

// Throws with the offending symbols when the binary needs newer runtimes.
function checkFloor(file, arch) {
  const { newest, aboveFloor } = importedVersions(file, arch);
  if (aboveFloor.length > 0) {
    const wanted = Object.entries(floors).map(([lib, v]) => `${lib}_${v}`).join(', ');
    throw new Refusal(`${file} imports symbols newer than ${wanted}: ${aboveFloor.join(', ')}`);
  }
  return newest;
}

module.exports = { floors, importedVersions, checkFloor, compareVersions };
