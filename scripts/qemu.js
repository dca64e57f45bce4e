'use strict';
// Runs an arm64 node on this x64 machine under Debian's qemu-user, with the
// sysroot that g++-aarch64-linux-gnu installs. There is no binfmt_misc entry
// for arm64 here, so the kernel cannot exec such a binary itself: the env
// below preloads qemu_exec.js, which routes the node's spawns of itself
// through qemu too (the test runner and the suites spawn process.execPath).
const fs = require('fs');
const path = require('path');
const { which, MissingTool } = require('./spawn');

const sysroot = '/usr/aarch64-linux-gnu';

function qemuPath() {
  const found = which('qemu-aarch64');
  if (!found) throw new MissingTool('qemu-aarch64', 'it runs the arm64 node');
  if (!fs.existsSync(path.join(sysroot, 'lib', 'ld-linux-aarch64.so.1'))) {
    throw new MissingTool('aarch64-linux-gnu-g++', `its sysroot ${sysroot} runs the arm64 node`);
  }
  return found;
}

// { cmd, args, env } that run `node ...args` for the arm64 node in nodeBin.
function arm64Node(nodeBin, args = [], env = process.env) {
  const qemu = qemuPath();
  const shim = `--require=${path.join(__dirname, 'qemu_exec.js')}`;
  const nodeOptions = [env.NODE_OPTIONS, shim].filter(Boolean).join(' ');
  return {
    cmd: qemu,
    args: [path.join(nodeBin, 'node'), ...args],
    env: { ...env, QEMU_LD_PREFIX: sysroot, LOOPSCOPE_QEMU: qemu, NODE_OPTIONS: nodeOptions },
  };
}

module.exports = { arm64Node, qemuPath, sysroot };
