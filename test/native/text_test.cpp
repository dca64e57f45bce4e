/*
 * Checks two text helpers against known answers: writeDecimal, which writes an int64_t as a
 * terminated string and returns its length, and hexDecode, which turns pairs of hex digits into
 * bytes and reports no error for other characters.
 */
#include "native_ext/profiling/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace native_ext {
namespace {

TEST(Decimal, KnownAnswers) {
  struct Case {
    int64_t value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {7, "7"},
      {10, "10"},
      {1797810120978391000, "1797810120978391000"},
      {-1, "-1"},
      {-100, "-100"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    char out[kDecimalBufferSize];
    // With no zero byte left in the buffer, the string compares equal only if writeDecimal adds
    // the terminator itself.
    std::memset(out, 'x', sizeof(out));
    size_t length = writeDecimal(c.value, out);
    EXPECT_EQ(std::string(out), c.text);
    EXPECT_EQ(length, std::strlen(c.text));
  }
}

std::vector<uint8_t> decode(const char* text) {
  // No expected byte below is 0x5a, so a byte that hexDecode leaves unwritten fails the
  // comparison.
  std::vector<uint8_t> out(std::strlen(text) / 2, 0x5a);
  hexDecode(text, out.size(), out.data());
  return out;
}

TEST(HexDecode, SpanIdBytesInEitherCase) {
  const std::vector<uint8_t> expected = {0x00, 0xf0, 0x67, 0xaa, 0x0b, 0xa9, 0x02, 0xb7};
  EXPECT_EQ(decode("00f067aa0ba902b7"), expected);
  EXPECT_EQ(decode("00F067AA0BA902B7"), expected);
  EXPECT_EQ(decode("00f067AA0bA902b7"), expected);
}

TEST(HexDecode, TraceIdOfSixteenBytes) {
  const std::vector<uint8_t> expected = {0x0a, 0xf7, 0x65, 0x19, 0x16, 0xcd, 0x43, 0xdd,
                                         0x84, 0x48, 0xeb, 0x21, 0x1c, 0x80, 0x31, 0x9c};
  EXPECT_EQ(decode("0af7651916cd43dd8448eb211c80319c"), expected);
}

TEST(HexDecode, NonHexCharactersAreNotValidated) {
  struct Case {
    const char* text;
    uint8_t byte;
  };
  // A bad high digit keeps the low one, so "g5" gives 0xf5, but a bad low digit overrides both, so
  // "5g" gives 0xff and not 0x5f.
  const Case cases[] = {
      {"g5", 0xf5},                                 // high position: nibble 15
      {"z0", 0xf0}, {"-a", 0xfa}, {"5g", 0xff},     // low position: the whole byte
      {"0 ", 0xff}, {"zz", 0xff}, {"\2001", 0xf1},  // bytes above 127 are not digits either
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode(c.text), std::vector<uint8_t>{c.byte}) << c.text;
  }
}

}  // namespace
}  // namespace native_ext
