#include "native_ext/profiling/trace_id.h"

// Inline, so that the module links no libxxhash and exports no XXH symbol.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace native_ext {

uint64_t traceIdHash(const char* bytes, size_t length) {
  return static_cast<uint64_t>(XXH3_64bits(bytes, length));
}

}  // namespace native_ext
