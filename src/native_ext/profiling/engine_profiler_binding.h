#ifndef NATIVE_EXT_PROFILING_ENGINE_PROFILER_BINDING_H_
#define NATIVE_EXT_PROFILING_ENGINE_PROFILER_BINDING_H_

#include <nan.h>

#include <cstdint>

#include "native_ext/profiling/profiler.h"

namespace native_ext {

// Room that a creation or a start leaves the host beyond what the engine
// takes. Out of address space, the engine throws std::bad_alloc inside
// CpuProfiler::New or StartProfiling, which aborts the process; the module
// refuses the call first instead.
constexpr uint64_t kEngineHeadroomBytes = 64ull * 1024 * 1024;
// The engine's code map of one profiler, which a start from nothing (or an
// eager creation) fills with all code: about 6.5 MB per 20,000 small
// functions here, so this covers about 50,000.
constexpr uint64_t kCodeLogBytesPerProfiler = 16ull * 1024 * 1024;

// Creates p's engine profiler, logging lazily; false, with nothing created,
// when the address space it needs is not there.
bool createEngineProfiler(Profiler* p, v8::Isolate* isolate);

// Disposes the engine profiler of a Profiler whose creation failed later.
void disposeEngineProfiler(Profiler* p);

// Readies idle p for a run: false, with nothing changed, when the address
// space that the start needs is not there. A lazy engine profiler logs all
// code into every other listening profiler each time a run starts from
// nothing, and they keep the copies; so while others listen, p switches to
// eager logging and logs it once.
bool prepareRunStart(Profiler* p, v8::Isolate* isolate);

// Once no Profiler of the registry runs, those that log eagerly go back to
// lazy logging, so that idle profilers follow no code.
void relaxCodeLogging(ProfilerRegistry* registry, v8::Isolate* isolate);

}  // namespace native_ext

#endif  // NATIVE_EXT_PROFILING_ENGINE_PROFILER_BINDING_H_
