#ifndef NATIVE_EXT_PROFILING_TRACE_ID_H_
#define NATIVE_EXT_PROFILING_TRACE_ID_H_

#include <cstddef>
#include <cstdint>

#include "native_ext/util/hash_table.h"

namespace native_ext {

// XXH3_64bits, seed 0, default secret, over the id text's UTF-8 bytes. The
// only form in which trace-id filters are stored; case-sensitive by design.
uint64_t traceIdHash(const char* bytes, size_t length);

using TraceIdFilterSet = HashTable<uint64_t, NoValue, Mix64Hash>;

}  // namespace native_ext

#endif  // NATIVE_EXT_PROFILING_TRACE_ID_H_
