'use strict';
// Loads the native module from the build output, with a clear error when the
// binary is missing, was built for another Node ABI, or is loaded off the main
// thread (the module keeps process-wide state and is not context-aware).
const fs = require('fs');
const path = require('path');
const { isMainThread } = require('worker_threads');

const buildDir = path.join(__dirname, 'build', 'Release');
const binaryPath = path.join(buildDir, 'metrics.node');
const rebuild = `npm run build --prefix ${JSON.stringify(__dirname)}`;

function builtForAbi() {
  try {
    return JSON.parse(fs.readFileSync(path.join(buildDir, 'abi.json'), 'utf8')).modules;
  } catch {
    return undefined;
  }
}

function load() {
  if (!isMainThread) {
    throw new Error(
      'loopscope-native can only be loaded on the main thread, not in a worker thread',
    );
  }
  const running = process.versions.modules;
  if (!fs.existsSync(binaryPath)) {
    throw new Error(
      `loopscope-native: the native binary ${binaryPath} is missing ` +
        `(running Node ${process.version}, ABI ${running}); build it with: ${rebuild}`,
    );
  }
  try {
    return require(binaryPath);
  } catch (err) {
    const match = /NODE_MODULE_VERSION (\d+)/.exec(String(err && err.message));
    const builtFor = match ? match[1] : builtForAbi();
    if (match || (builtFor !== undefined && builtFor !== running)) {
      const wrapped = new Error(
        `loopscope-native: the native binary was built for Node ABI ${builtFor} ` +
          `but this process runs ABI ${running} (Node ${process.version}); ` +
          `rebuild it with: ${rebuild}`,
      );
      wrapped.cause = err;
      throw wrapped;
    }
    throw err;
  }
}

module.exports = load();
