// ESM entry: the same classes as the CommonJS one.
import otel from './index.js';

export const { LoopscopeContextManager, TraceLabelSpanProcessor } = otel;
export default otel;
