'use strict';
// Preloaded into an arm64 node that runs under qemu-user (see qemu.js): a
// spawn of this node's own binary goes through qemu, since the kernel here
// cannot exec it. Other programs, x64 nodes among them, run as they are.
const childProcess = require('child_process');

const qemu = process.env.LOOPSCOPE_QEMU;
const self = process.execPath;

if (qemu && process.arch === 'arm64') {
  // Every asynchronous spawn (spawn, execFile, fork, the test runner's own)
  // ends in ChildProcess#spawn with the file and the whole argv.
  const spawn = childProcess.ChildProcess.prototype.spawn;
  childProcess.ChildProcess.prototype.spawn = function spawnUnderQemu(options) {
    if (options && options.file === self) {
      options = { ...options, file: qemu, args: [qemu, self, ...options.args.slice(1)] };
    }
    return spawn.call(this, options);
  };
  // The synchronous ones do not; wrap the two the project calls.
  for (const name of ['spawnSync', 'execFileSync']) {
    const original = childProcess[name];
    childProcess[name] = function underQemu(file, args, options) {
      if (file !== self) return original.apply(this, arguments);
      if (!Array.isArray(args)) return original.call(this, qemu, [self], args);
      return original.call(this, qemu, [self, ...args], options);
    };
  }
}
