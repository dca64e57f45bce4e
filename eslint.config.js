'use strict';
// A small rule set that catches faults rather than style: undefined and
// unused names, unreachable or self-defeating code, loose comparisons.
// Layout is left to the authors.
const globals = require('globals');

const rules = {
  'no-undef': 'error',
  // Tests hold garbage in `junk` only to drop it before a collection.
  'no-unused-vars': ['error', { args: 'after-used', caughtErrors: 'none', varsIgnorePattern: '^junk$' }],
  'no-redeclare': 'error',
  'no-shadow-restricted-names': 'error',
  'no-const-assign': 'error',
  'no-dupe-keys': 'error',
  'no-duplicate-case': 'error',
  'no-unreachable': 'error',
  'no-fallthrough': 'error',
  'no-self-assign': 'error',
  'no-self-compare': 'error',
  'no-cond-assign': ['error', 'except-parens'],
  'no-constant-binary-expression': 'error',
  'no-constant-condition': ['error', { checkLoops: false }],
  'no-unsafe-finally': 'error',
  'no-unsafe-negation': 'error',
  'no-loss-of-precision': 'error',
  'no-async-promise-executor': 'error',
  'no-sparse-arrays': 'error',
  'no-empty': ['error', { allowEmptyCatch: true }],
  'no-new-func': 'error',
  'use-isnan': 'error',
  'valid-typeof': 'error',
  eqeqeq: ['error', 'smart'],
  'no-var': 'error',
  'prefer-const': 'error',
};

module.exports = [
  { ignores: ['**/node_modules/', 'build/', 'prebuilds/', '.cache/', 'bench/noop/build/'] },
  {
    linterOptions: { reportUnusedDisableDirectives: 'error' },
  },
  {
    files: ['**/*.js', '**/*.cjs'],
    languageOptions: { ecmaVersion: 2024, sourceType: 'commonjs', globals: globals.node },
    rules: { ...rules, strict: ['error', 'global'] },
  },
  {
    files: ['**/*.mjs'],
    languageOptions: { ecmaVersion: 2024, sourceType: 'module', globals: globals.node },
    rules,
  },
  {
    // Runs in the browser, inlined into the flame page.
    files: ['formats/flame_page_client.js'],
    languageOptions: { sourceType: 'script', globals: globals.browser },
  },
];
