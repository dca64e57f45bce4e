#ifndef NATIVE_EXT_UTIL_ADDRESS_SPACE_H_
#define NATIVE_EXT_UTIL_ADDRESS_SPACE_H_

#include <cstdint>

namespace native_ext {

// True when `bytes` of address space can be mapped right now: a reservation
// of that size, without access and without backing memory, is made and
// given back at once. Under an address-space limit (ulimit -v) this tells
// ahead of an engine call whether the call could run out of it.
bool addressSpaceAvailable(uint64_t bytes);

}  // namespace native_ext

#endif  // NATIVE_EXT_UTIL_ADDRESS_SPACE_H_
