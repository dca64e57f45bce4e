#ifndef NATIVE_EXT_TEST_FUZZ_FUZZ_INPUT_H_
#define NATIVE_EXT_TEST_FUZZ_FUZZ_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// A finding: says what differed, then aborts so that libFuzzer keeps the input.
#define FUZZ_CHECK(condition, ...)                                                         \
  do {                                                                                     \
    if (!(condition)) {                                                                    \
      std::fprintf(stderr, "%s:%d: check failed: %s\n  ", __FILE__, __LINE__, #condition); \
      std::fprintf(stderr, __VA_ARGS__);                                                   \
      std::fprintf(stderr, "\n");                                                          \
      std::fflush(stderr);                                                                 \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

namespace native_ext {
namespace fuzzing {

// Reads the fuzzer's bytes as a program of operations. Past the end every
// read gives zeros, so any input is a complete program.
struct FuzzInput {
  const uint8_t* data;
  size_t size;

  bool done() const { return size == 0; }

  uint8_t byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }

  // Little-endian, as many bytes as T has.
  template <typename T>
  T take() {
    unsigned char bytes[sizeof(T)] = {};
    size_t n = size < sizeof(T) ? size : sizeof(T);
    std::memcpy(bytes, data, n);
    data += n;
    size -= n;
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
  }

  // 0 to n - 1 (n > 0), from one or two bytes: small programs stay small.
  uint32_t below(uint32_t n) {
    uint32_t raw = n <= 256 ? byte() : take<uint16_t>();
    return raw % n;
  }
};

}  // namespace fuzzing
}  // namespace native_ext

#endif  // NATIVE_EXT_TEST_FUZZ_FUZZ_INPUT_H_
