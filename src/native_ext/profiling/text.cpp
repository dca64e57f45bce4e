/*
 * Converts integers to decimal text and hex text to bytes, writing into the caller's buffers
 * without allocating. The digit-pair table is computed at compile time.
 */
#include "native_ext/profiling/text.h"

#include <array>
#include <cstring>

namespace native_ext {

namespace {

constexpr std::array<char, 200> makeDigitPairs() {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}

// "00" to "99": two digits per division, for the report's many timestamps.
constexpr std::array<char, 200> kDigitPairs = makeDigitPairs();

}  // namespace

size_t writeDecimal(int64_t value, char (&out)[kDecimalBufferSize]) {
  // Work on the magnitude as unsigned so INT64_MIN needs no special case.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char digits[kDecimalBufferSize];
  char* end = digits + kDecimalBufferSize;
  char* first = end;
  // Digits are filled in from the end of the buffer: 12345 copies "45", then "23", and leaves 1
  // for the single-digit branch. Zero skips the loop and comes out as "0".
  while (magnitude >= 100) {
    first -= 2;
    std::memcpy(first, &kDigitPairs[2 * (magnitude % 100)], 2);
    magnitude /= 100;
  }
  if (magnitude >= 10) {
    first -= 2;
    std::memcpy(first, &kDigitPairs[2 * magnitude], 2);
  } else {
    *--first = static_cast<char>('0' + magnitude);
  }
  size_t length = 0;
  if (value < 0) out[length++] = '-';
  size_t count = static_cast<size_t>(end - first);
  std::memcpy(out + length, first, count);
  length += count;
  out[length] = '\0';
  return length;
}

void hexDecode(const char* text, size_t byteCount, uint8_t* out) {
  for (size_t j = 0; j < byteCount; ++j) {
    // "a5" gives 10 and 5, hence 0xA5. The unsigned cast keeps characters above 127 from becoming
    // negative table indexes.
    uint8_t high = hexDigitValue[static_cast<uint8_t>(text[2 * j])];
    uint8_t low = hexDigitValue[static_cast<uint8_t>(text[2 * j + 1])];
    out[j] = static_cast<uint8_t>((high << 4) | low);
  }
}

}  // namespace native_ext
