#include "native_ext/profiling/text.h"

namespace native_ext {

size_t writeDecimal(int64_t value, char (&out)[kDecimalBufferSize]) {
  // Work on the magnitude as unsigned so INT64_MIN needs no special case.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char digits[kDecimalBufferSize];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  size_t length = 0;
  if (value < 0) out[length++] = '-';
  while (n > 0) out[length++] = digits[--n];
  out[length] = '\0';
  return length;
}

void hexDecode(const char* text, size_t byteCount, uint8_t* out) {
  for (size_t j = 0; j < byteCount; ++j) {
    uint8_t high = hexDigitValue[static_cast<uint8_t>(text[2 * j])];
    uint8_t low = hexDigitValue[static_cast<uint8_t>(text[2 * j + 1])];
    out[j] = static_cast<uint8_t>((high << 4) | low);
  }
}

}  // namespace native_ext
