'use strict';
// Builds the add-on against the headers of the node that runs this script.
// npm's own `nodedir` setting is ignored on purpose: it may point at another
// node's headers, which yields a binary the running node refuses to load.
//   node scripts/build.js                     rebuild build/Release/metrics.node
//   node scripts/build.js --if-needed         only when missing, of another ABI or older than a source
//   node scripts/build.js --compile-commands  write compile_commands.json for editors
const fs = require('fs');
const path = require('path');
const { run, main, which, Refusal } = require('./spawn');
const { findXxhashInclude } = require('./xxhash_include');
const {
  prebuildPath,
  localBuildPath,
  localBuildAbi,
  buildCommand,
  toolchainNeeds,
  noBinaryLines,
} = require('../binary');

const root = path.join(__dirname, '..');
const stampPath = path.join(path.dirname(localBuildPath(root)), 'abi.json');

function headersBesideNode() {
  const prefix = path.dirname(path.dirname(process.execPath));
  const versionHeader = path.join(prefix, 'include', 'node', 'node_version.h');
  let text;
  try {
    text = fs.readFileSync(versionHeader, 'utf8');
  } catch {
    return null;
  }
  const abi = /#define NODE_MODULE_VERSION (\d+)/.exec(text);
  if (!abi || abi[1] !== process.versions.modules) return null;
  return prefix;
}

// The package's own node-gyp when it is installed (a development checkout),
// else the one npm hands to the scripts it runs, else one on PATH: consumers
// building from source get node-gyp from their package manager, never as a
// dependency of this package.
function nodeGypCommand() {
  try {
    return [process.execPath, require.resolve('node-gyp/bin/node-gyp.js')];
  } catch {
    const fromNpm = process.env.npm_config_node_gyp;
    if (fromNpm && fs.existsSync(fromNpm)) return [process.execPath, fromNpm];
    return ['node-gyp'];
  }
}

// What node-gyp and the Makefile it writes will call, and are not here: the
// same defaults they use (make's CXX is g++; node-gyp tries python3, then python).
function missingTools(env = process.env) {
  if (process.platform === 'win32') return [];
  const missing = [];
  const python = env.npm_config_python || env.PYTHON;
  if (python ? !which(python, env.PATH) : !which('python3', env.PATH) && !which('python', env.PATH)) {
    missing.push(python || 'python3');
  }
  const make = env.MAKE || 'make';
  if (!which(make, env.PATH)) missing.push(make);
  const cxx = (env.CXX || (process.platform === 'darwin' ? 'c++' : 'g++')).trim().split(/\s+/)[0];
  if (!which(cxx, env.PATH)) missing.push(`${cxx} (the C++ compiler${env.CXX ? ', from CXX' : ''})`);
  if (!findXxhashInclude()) missing.push('xxhash.h (the xxHash headers)');
  return missing;
}

// Refuses, in a few lines, when the toolchain is not all there: node-gyp's
// own account of a missing python or compiler runs to dozens of lines.
function checkToolchain(pkgRoot = root) {
  const missing = missingTools();
  if (missing.length === 0) return;
  const lines = noBinaryLines(pkgRoot).slice(0, fs.existsSync(prebuildPath(pkgRoot)) ? 1 : 2);
  throw new Refusal(
    `cannot build from source here: missing ${missing.join(', ')}\n  ${lines.join('\n  ')}\n` +
      `  install ${toolchainNeeds()}, then run again: ${buildCommand(pkgRoot)}`,
  );
}

// Runs node-gyp in dir (which holds a binding.gyp) against the running node's
// headers, or those of options.nodedir; throws when it fails.
function nodeGyp(dir, command, extra = [], options = {}) {
  const env = { ...process.env, ...options.env };
  const [cmd, ...gypArgs] = [...nodeGypCommand(), ...command];
  const prefix = options.nodedir || headersBesideNode();
  if (prefix) {
    gypArgs.push(`--nodedir=${prefix}`);
    env.npm_config_nodedir = prefix;
  } else {
    // No headers ship with this node: let node-gyp fetch its own.
    delete env.npm_config_nodedir;
    delete env.NPM_CONFIG_NODEDIR;
  }
  if (process.env.NATIVE_EXT_SANITIZE) {
    gypArgs.push(`--sanitize=${process.env.NATIVE_EXT_SANITIZE}`);
  }
  gypArgs.push(...extra);
  run(cmd, gypArgs, { cwd: dir, env, why: `it builds the add-on; npm brings its own: ${buildCommand(dir)}` });
}

// options: { nodedir, arch, env } for a build against another node's headers.
function nodeGypRebuild(dir, options = {}) {
  const jobs = Math.max(1, Math.min(8, require('os').cpus().length));
  const extra = [`--jobs=${jobs}`, ...(options.arch ? [`--arch=${options.arch}`] : [])];
  nodeGyp(dir, ['rebuild', '--release'], extra, options);
}

// Newest modification time among the files a build reads.
function newestSource(pkgRoot) {
  const gyp = path.join(pkgRoot, 'binding.gyp');
  let newest = { file: 'binding.gyp', mtimeMs: fs.statSync(gyp).mtimeMs };
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const file = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(file);
      else {
        const { mtimeMs } = fs.statSync(file);
        if (mtimeMs > newest.mtimeMs) newest = { file: path.relative(pkgRoot, file), mtimeMs };
      }
    }
  };
  walk(path.join(pkgRoot, 'src', 'native_ext'));
  return newest;
}

function mtimeOf(file) {
  try {
    return fs.statSync(file).mtimeMs;
  } catch {
    return -Infinity;
  }
}

// The sanitizers asked for (NATIVE_EXT_SANITIZE, e.g. address,undefined), and
// those the local build was made with, from its stamp; undefined for a stamp
// that predates the record. A sanitizer build loads only with the sanitizer's
// runtime preloaded, so it is never fresh for a run that asks for another.
function requestedSanitizers() {
  return process.env.NATIVE_EXT_SANITIZE || '';
}

function localBuildSanitizers(pkgRoot) {
  try {
    const stamp = path.join(path.dirname(localBuildPath(pkgRoot)), 'abi.json');
    return JSON.parse(fs.readFileSync(stamp, 'utf8')).sanitize;
  } catch {
    return undefined;
  }
}

// What `--if-needed` decides for the binary that index.js would load:
// 'fresh', 'rebuild' (the local build is missing, of another ABI, made with
// other sanitizers or stale), or a message refusing a prebuild that is stale
// or would stand in for a sanitizer build, which this script does not make.
function freshness(pkgRoot = root, sanitize = requestedSanitizers()) {
  const newest = newestSource(pkgRoot);
  const prebuild = prebuildPath(pkgRoot);
  if (fs.existsSync(prebuild)) {
    if (sanitize) {
      return (
        `NATIVE_EXT_SANITIZE is set, but index.js loads ${path.relative(pkgRoot, prebuild)} ` +
        '(built without sanitizers) before the local build: delete prebuilds/ to test a ' +
        'sanitizer build'
      );
    }
    if (mtimeOf(prebuild) >= newest.mtimeMs) return 'fresh';
    return (
      `${path.relative(pkgRoot, prebuild)} is older than ${newest.file}, and index.js loads ` +
      'it before the local build: rebuild the prebuilds with `npm run build:prebuilds`, ' +
      'or delete prebuilds/ to test the local build'
    );
  }
  const binary = localBuildPath(pkgRoot);
  if (localBuildAbi(pkgRoot) !== process.versions.modules || !fs.existsSync(binary)) return 'rebuild';
  if (localBuildSanitizers(pkgRoot) !== sanitize) return 'rebuild';
  return mtimeOf(binary) >= newest.mtimeMs ? 'fresh' : 'rebuild';
}

function build() {
  checkToolchain();
  nodeGypRebuild(root);
  fs.writeFileSync(
    stampPath,
    JSON.stringify({
      modules: process.versions.modules,
      node: process.version,
      sanitize: requestedSanitizers(),
    }) + '\n',
  );
}

// Builds when needed; refuses to go on with a stale prebuild.
function buildIfNeeded() {
  const state = freshness();
  if (state === 'rebuild') build();
  else if (state !== 'fresh') throw new Refusal(state);
}

// gyp's compile_commands_json generator writes one file per configuration with
// paths relative to build/; editors want one file at the root with absolute paths.
function compileCommands() {
  nodeGyp(root, ['configure'], ['--', '-f', 'compile_commands_json']);
  const buildDir = path.join(root, 'build');
  const entries = JSON.parse(
    fs.readFileSync(path.join(buildDir, 'Release', 'compile_commands.json'), 'utf8'),
  ).map((entry) => ({ ...entry, directory: path.resolve(buildDir, entry.directory) }));
  const out = path.join(root, 'compile_commands.json');
  fs.writeFileSync(out, JSON.stringify(entries, null, 1) + '\n');
  console.log(`wrote ${out} (${entries.length} files)`);
}

module.exports = { nodeGypRebuild, build, buildIfNeeded, freshness, missingTools, newestSource };

if (require.main === module) {
  main(() => {
    const args = process.argv.slice(2);
    if (args.includes('--compile-commands')) compileCommands();
    else if (args.includes('--if-needed')) buildIfNeeded();
    else build();
  });
}
