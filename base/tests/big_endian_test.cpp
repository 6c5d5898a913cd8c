#include "base/big_endian.h"

#include <gtest/gtest.h>

namespace qrc {
namespace {

TEST(BigEndian, MostSignificantByteFirst) {
  const std::uint8_t b[] = {0x81, 0x02, 0xA3, 0x04, 0xF5, 0x06, 0x07, 0xFF};
  EXPECT_EQ(ReadBigEndian(b, 0), 0u);
  EXPECT_EQ(ReadBigEndian(b, 1), 0x81u);
  EXPECT_EQ(ReadBigEndian(b, 3), 0x8102A3u);
  EXPECT_EQ(ReadBigEndian(b, 8), 0x8102A304F50607FFull);  // no sign from a high first byte
  EXPECT_EQ(ReadBigEndian16(b), 0x8102u);
  EXPECT_EQ(ReadBigEndian16(b + 6), 0x07FFu);
  EXPECT_EQ(ReadBigEndian32(b), 0x8102A304u);
  EXPECT_EQ(ReadBigEndian32(b + 4), 0xF50607FFu);
  // As the wire's signed fields are read: the two's complement of the unsigned value.
  EXPECT_EQ(static_cast<std::int16_t>(ReadBigEndian16(b + 4)), -2810);
  EXPECT_EQ(static_cast<std::int32_t>(ReadBigEndian32(b)), -2130533628);
}

TEST(BigEndian, WrittenAsReadAndOnlyTheLowBytes) {
  std::uint8_t b[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  WriteBigEndian16(b, 0x8102);
  WriteBigEndian32(b + 2, 0xA304F506);
  EXPECT_EQ(ReadBigEndian(b, 6), 0x8102A304F506u);
  EXPECT_EQ(b[6], 0xEE);  // nothing past the width
  WriteBigEndian(b + 5, 0x1234567, 2);  // the high bytes are not written
  EXPECT_EQ(ReadBigEndian(b + 4, 4), 0xF54567EEu);
  WriteBigEndian(b, 0xFEDCBA9876543210ull, 8);
  EXPECT_EQ(ReadBigEndian(b, 8), 0xFEDCBA9876543210ull);
  static_assert([] {
    std::uint8_t c[4] = {};
    WriteBigEndian32(c, 0x01020304);
    return ReadBigEndian32(c) == 0x01020304 && c[0] == 1;
  }());
}

}  // namespace
}  // namespace qrc
