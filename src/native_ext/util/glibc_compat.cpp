// Prebuilt binaries must load on glibc 2.17. libstdc++'s headers read glibc's
// __libc_single_threaded (new in 2.32) to skip the atomic reference counts of
// std::shared_ptr, which V8's backing stores use. This hidden copy, always 0,
// takes those reads inside the binary: the counts stay atomic, and no symbol
// newer than glibc 2.17 is imported.
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>

extern "C" {
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name libstdc++ reads.
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;
}
#endif
