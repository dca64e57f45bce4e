'use strict';
// The one way the scripts run other programs. A missing program and a failed
// command each become one error with one message; `main` prints it once,
// prefixed with the script's name, and sets the exit code.
//   run(cmd, args, options)   inherits stdio, or returns stdout with { capture: true }
//   main(fn)                  runs a script's body and reports what it threw
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

// The Debian package that brings each program the scripts call.
const debianPackages = {
  cmake: 'cmake',
  ctest: 'cmake',
  make: 'make',
  python3: 'python3',
  'c++': 'g++',
  'g++': 'g++',
  clang: 'clang',
  'clang++': 'clang',
  'clang-format': 'clang-format',
  'clang-tidy': 'clang-tidy',
  objdump: 'binutils',
  strip: 'binutils',
  'pkg-config': 'pkg-config',
  tar: 'tar',
  git: 'git',
  npm: 'npm',
  'qemu-aarch64': 'qemu-user',
  'aarch64-linux-gnu-gcc': 'gcc-aarch64-linux-gnu',
  'aarch64-linux-gnu-g++': 'g++-aarch64-linux-gnu',
  'aarch64-linux-gnu-ar': 'binutils-aarch64-linux-gnu',
  'aarch64-linux-gnu-objdump': 'binutils-aarch64-linux-gnu',
  'aarch64-linux-gnu-strip': 'binutils-aarch64-linux-gnu',
};

// What to install for a program, as a short clause ("" when unknown).
function installHint(cmd) {
  const pkg = debianPackages[path.basename(cmd)];
  return pkg ? `install it (Debian/Ubuntu: apt-get install ${pkg})` : '';
}

class MissingTool extends Error {
  constructor(cmd, why) {
    const hint = installHint(cmd);
    super(`${cmd} not found${why ? ` (${why})` : ''}${hint ? `: ${hint}` : ''}`);
    this.name = 'MissingTool';
    this.tool = cmd;
  }
}

class CommandFailed extends Error {
  constructor(cmd, args, result, output) {
    const line = [cmd, ...args].join(' ');
    const how =
      result.error && result.error.code === 'ETIMEDOUT'
        ? `timed out (${result.error.message})`
        : result.signal
          ? `was killed by ${result.signal}`
          : `exited ${result.status}`;
    super(`${line.length > 200 ? `${line.slice(0, 200)}...` : line} ${how}${output ? `\n${output}` : ''}`);
    this.name = 'CommandFailed';
    this.status = result.status || 1;
  }
}

// The path of cmd on PATH (or cmd itself when it names a file), else null.
// Looks, never runs: checking for a tool must not depend on the tool.
function which(cmd, PATH = process.env.PATH || '') {
  const usable = (file) => {
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return fs.statSync(file).isFile();
    } catch {
      return false;
    }
  };
  if (cmd.includes('/')) return usable(cmd) ? cmd : null;
  for (const dir of PATH.split(path.delimiter)) {
    if (dir && usable(path.join(dir, cmd))) return path.join(dir, cmd);
  }
  return null;
}

// Runs cmd; throws MissingTool or CommandFailed. Options are spawnSync's, plus
//   capture: true     return stdout (stderr is kept for the failure message)
//   allowFailure      return the spawnSync result instead of throwing on a non-zero exit
//   why               what the tool is needed for, named when it is missing
function run(cmd, args = [], options = {}) {
  const { capture, allowFailure, why, ...spawnOptions } = options;
  const result = spawnSync(cmd, args, {
    encoding: 'utf8',
    stdio: capture ? ['ignore', 'pipe', 'pipe'] : 'inherit',
    maxBuffer: 256 * 1024 * 1024,
    ...spawnOptions,
  });
  if (result.error && result.error.code === 'ENOENT') throw new MissingTool(cmd, why);
  if (allowFailure && !result.error) return result;
  if (result.error || result.status !== 0) {
    const output = capture ? [result.stdout, result.stderr].filter((s) => s && s.trim()).join('\n') : '';
    throw new CommandFailed(cmd, args, result, output.trim());
  }
  return capture ? result.stdout : undefined;
}

// Runs a script's body; an error it throws is printed once and sets the exit
// code, other errors keep their stack. The body may return an exit status.
function main(body) {
  const name = path.basename(require.main ? require.main.filename : 'script', '.js');
  try {
    const status = body();
    if (typeof status === 'number') process.exitCode = status;
  } catch (err) {
    if (err instanceof MissingTool || err instanceof CommandFailed || err instanceof Refusal) {
      console.error(`loopscope-native ${name}: ${err.message}`);
      process.exitCode = err.status || 1;
    } else {
      throw err;
    }
  }
}

// An error that a script reports as its whole answer: its message, no stack.
class Refusal extends Error {
  constructor(message, status = 1) {
    super(message);
    this.name = 'Refusal';
    this.status = status;
  }
}

module.exports = { run, main, which, installHint, MissingTool, CommandFailed, Refusal };
