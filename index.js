'use strict';
// Loads the native module: the prebuilt binary for this platform and Node ABI
// when the package has one, else the local build. Errors say what is missing
// or mismatched. It loads in the main thread and in Workers alike: every
// thread gets its own samplers, profilers and contexts.
const fs = require('fs');
const { prebuildPath, localBuildPath, localBuildAbi } = require('./binary');

const rebuild = `npm run build --prefix ${JSON.stringify(__dirname)}`;

function withCause(message, cause) {
  const err = new Error(message);
  err.cause = cause;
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
    if (prebuildError) {
      throw withCause(
        `loopscope-native: the prebuilt binary ${prebuild} does not load here ` +
          `(${prebuildError.message}) and there is no local build; build one with: ${rebuild}`,
        prebuildError,
      );
    }
    throw new Error(
      `loopscope-native: the native binary ${binaryPath} is missing and no prebuilt binary ` +
        `matches (running Node ${process.version}, ABI ${running}, looked for ${prebuild}); ` +
        `build it with: ${rebuild}`,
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
