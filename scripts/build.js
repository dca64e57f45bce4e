'use strict';
// Builds the add-on against the headers of the node that runs this script.
// npm's own `nodedir` setting is ignored on purpose: it may point at another
// node's headers, which yields a binary the running node refuses to load.
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { findXxhashInclude, MISSING } = require('./xxhash_include');

const root = path.join(__dirname, '..');
const stampPath = path.join(root, 'build', 'Release', 'abi.json');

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

function builtForThisNode() {
  try {
    const stamp = JSON.parse(fs.readFileSync(stampPath, 'utf8'));
    return (
      stamp.modules === process.versions.modules &&
      fs.existsSync(path.join(root, 'build', 'Release', 'metrics.node'))
    );
  } catch {
    return false;
  }
}

// Runs `node-gyp rebuild --release` in dir (which holds a binding.gyp)
// against the running node's headers; returns the exit status.
function nodeGypRebuild(dir) {
  const env = { ...process.env };
  const gypArgs = [require.resolve('node-gyp/bin/node-gyp.js'), 'rebuild', '--release'];
  const prefix = headersBesideNode();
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
  gypArgs.push(`--jobs=${Math.max(1, Math.min(8, require('os').cpus().length))}`);

  const result = spawnSync(process.execPath, gypArgs, { cwd: dir, env, stdio: 'inherit' });
  return result.status === 0 ? 0 : result.status || 1;
}

function main() {
  const args = process.argv.slice(2);
  if (args.includes('--if-needed') && builtForThisNode()) return 0;

  if (!findXxhashInclude()) {
    console.error(MISSING);
    return 1;
  }

  const status = nodeGypRebuild(root);
  if (status !== 0) return status;

  fs.writeFileSync(
    stampPath,
    JSON.stringify({ modules: process.versions.modules, node: process.version }) + '\n',
  );
  return 0;
}

module.exports = { nodeGypRebuild };

if (require.main === module) process.exitCode = main();
