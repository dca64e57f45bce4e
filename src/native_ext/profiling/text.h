#ifndef NATIVE_EXT_PROFILING_TEXT_H_
#define NATIVE_EXT_PROFILING_TEXT_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace native_ext {

// Enough for "-9223372036854775808" and a terminator.
constexpr size_t kDecimalBufferSize = 32;

// Writes value in base 10 (leading "-" when negative, no leading zeros) into
// out, NUL-terminated; returns the number of characters written.
size_t writeDecimal(int64_t value, char (&out)[kDecimalBufferSize]);

constexpr std::array<uint8_t, 256> makeHexDigitTable() {
  std::array<uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) table[i] = 255;
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 6; ++i) {
    table['a' + i] = static_cast<uint8_t>(10 + i);
    table['A' + i] = static_cast<uint8_t>(10 + i);
  }
  return table;
}

// 0-9, A-F and a-f map to their value; every other byte to 255.
inline constexpr std::array<uint8_t, 256> hexDigitValue = makeHexDigitTable();

// Decodes 2 * byteCount characters into byteCount bytes. Not validated: a
// non-hex character gives a high nibble of 15, or a whole byte of 255 when it
// stands in the low position.
void hexDecode(const char* text, size_t byteCount, uint8_t* out);

}  // namespace native_ext

#endif  // NATIVE_EXT_PROFILING_TEXT_H_
