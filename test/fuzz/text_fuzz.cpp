// The report's texts: the decimal form of any 64-bit value against the C
// library's, and the id decoding of any bytes against the rule spelled out
// per character (a non-hex character gives a high nibble of 15, or a whole
// byte of 255 in the low position), with a round trip through both cases.
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fuzz_input.h"
#include "native_ext/profiling/text.h"

namespace native_ext {
namespace {

using fuzzing::FuzzInput;

int digitOf(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

uint8_t expectedByte(unsigned char high, unsigned char low) {
  if (digitOf(low) < 0) return 255;
  int h = digitOf(high) < 0 ? 15 : digitOf(high);
  return static_cast<uint8_t>(h << 4 | digitOf(low));
}

void checkDecimal(int64_t value) {
  char ours[kDecimalBufferSize];
  std::memset(ours, 'x', sizeof(ours));
  size_t length = writeDecimal(value, ours);
  char theirs[kDecimalBufferSize];
  int n = std::snprintf(theirs, sizeof(theirs), "%" PRId64, value);
  FUZZ_CHECK(length == static_cast<size_t>(n) && length <= 20 && ours[length] == '\0',
             "%s: length %zu", theirs, length);
  FUZZ_CHECK(std::strcmp(ours, theirs) == 0, "%s written as %s", theirs, ours);
}

void checkHex(const unsigned char* text, size_t bytes) {
  uint8_t out[32];
  hexDecode(reinterpret_cast<const char*>(text), bytes, out);
  for (size_t j = 0; j < bytes; ++j) {
    uint8_t want = expectedByte(text[2 * j], text[2 * j + 1]);
    FUZZ_CHECK(out[j] == want, "byte %zu of \"%.*s\" is %02x, expected %02x", j,
               static_cast<int>(2 * bytes), text, out[j], want);
  }
  // The ids' own bytes, written out in either case, come back unchanged.
  for (const char* digits : {"0123456789abcdef", "0123456789ABCDEF"}) {
    char written[64];
    for (size_t j = 0; j < bytes; ++j) {
      written[2 * j] = digits[out[j] >> 4];
      written[2 * j + 1] = digits[out[j] & 15];
    }
    uint8_t back[32];
    hexDecode(written, bytes, back);
    FUZZ_CHECK(std::memcmp(back, out, bytes) == 0, "\"%.*s\" did not decode back",
               static_cast<int>(2 * bytes), written);
  }
}

}  // namespace
}  // namespace native_ext

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace native_ext;
  fuzzing::FuzzInput in{data, size};
  while (!in.done()) {
    uint8_t op = in.byte();
    if (op & 1) {
      int64_t value = in.take<int64_t>();
      checkDecimal(value);
      // Where digit counts change, and the ends of the range, which no
      // comparison in the code leads the fuzzer to.
      uint8_t digits = (op >> 1) % 19;
      int64_t power = 1;
      for (uint8_t k = 0; k < digits; ++k) power *= 10;
      int64_t edge = (op >> 1) >= 64 ? INT64_MIN + (op & 2) : power - ((op >> 2) & 1);
      checkDecimal(edge);
      if (edge != INT64_MIN) checkDecimal(-edge);
      checkDecimal(value < 0 ? INT64_MIN : INT64_MAX);
    } else {
      // Span ids (8 bytes), trace ids (16) or any shorter run.
      size_t bytes = (op >> 1) % 3 == 0 ? 8 : (op >> 1) % 3 == 1 ? 16 : 1 + in.below(16);
      unsigned char text[64];
      for (size_t k = 0; k < 2 * bytes; ++k) text[k] = in.byte();
      checkHex(text, bytes);
    }
  }
  return 0;
}
