'use strict';
// Loads the native module: the prebuilt binary for this platform and Node ABI
// when the package has one, else the local build. Errors say what is missing
// or mismatched. It loads in the main thread and in Workers alike: every
// thread gets its own samplers, profilers and contexts.
const fs = require('fs');
const { prebuildPath, localBuildPath, localBuildAbi, buildCommand, noBinaryLines } = require('./binary');

const rebuild = buildCommand(__dirname);

function withCause(message, cause) {
  const err = new Error(message);
  if (cause !== undefined) err.cause = cause;
  return err;
}

function load() {
  const running = process.versions.modules;
  const prebuild = prebuildPath(__dirname);
  let prebuildError;
  if (fs.existsSync(prebuild)) {
    try {
      return require(prebuild);
    } catch (err) {
      // A prebuild that this system cannot load (an older glibc, say) leaves
      // the local build to try; nothing of it was registered.
      prebuildError = err;
    }
  }
  const binaryPath = localBuildPath(__dirname);
  if (!fs.existsSync(binaryPath)) {
    const lines = noBinaryLines(__dirname);
    if (prebuildError) {
      lines[1] = `the prebuilt binary ${prebuild} does not load here: ${prebuildError.message}`;
    }
    throw withCause(
      `loopscope-native: no native binary for this system: the build from source ${binaryPath} ` +
        `is missing\n  ${lines.join('\n  ')}`,
      prebuildError,
    );
  }
  try {
    return require(binaryPath);
  } catch (err) {
    const match = /NODE_MODULE_VERSION (\d+)/.exec(String(err && err.message));
    const builtFor = match ? match[1] : localBuildAbi(__dirname);
    if (match || (builtFor !== undefined && builtFor !== running)) {
      throw withCause(
        `loopscope-native: the native binary was built for Node ABI ${builtFor} ` +
          `but this process runs ABI ${running} (Node ${process.version}); ` +
          `rebuild it with: ${rebuild}`,
        err,
      );
    }
    throw err;
  }
}

module.exports = load();
