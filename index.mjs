// ESM entry: the CommonJS module's own objects, as named and default exports.
// The loader builds its exports at run time, which Node's static scan of
// CommonJS cannot see, so the names are re-exported here.
import native from './index.js';

export const { metrics, profiling } = native;
export default native;
