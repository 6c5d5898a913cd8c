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

}  // namespace
}  // namespace qrc
