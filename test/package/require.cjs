'use strict';
// node require.cjs: the package through require, from a consumer's folder.
const { exercise } = require('./exercise.cjs');

console.log(JSON.stringify({ entry: require.resolve('loopscope-native'), ...exercise(require('loopscope-native'), require('loopscope-native/formats'), require) }));
