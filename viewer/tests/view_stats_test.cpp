#include "viewer/view_stats.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>

#include "viewer/audio_decode.h"

namespace qrc {
namespace {

// Arrival sequences, one picture every 10 ms, and which of them decode.
TEST(PictureStats, DecodableTable) {
  struct Pic {
    std::uint32_t seq;
    bool key;
  };
  struct Case {
    const char* name;
    std::vector<Pic> pics;
    std::string decodable;  // one character per picture: 1 decodes, 0 does not
    bool brokenAtEnd;
  } cases[] = {
      {"in order from a key", {{1, true}, {2, false}, {3, false}}, "111", false},
      {"starts without a key", {{5, false}, {6, false}, {7, true}, {8, false}}, "0011", false},
      {"a gap breaks until the next key",
       {{1, true}, {2, false}, {4, false}, {5, false}, {6, true}, {7, false}},
       "110011",
       false},
      {"a gap still open", {{1, true}, {3, false}, {4, false}}, "100", true},
      {"a key right after a gap decodes", {{1, true}, {2, false}, {9, true}}, "111", false},
      {"reordered: the late one is not shown, the chain is broken",
       {{1, true}, {3, false}, {2, false}, {4, false}},
       "1000",
       true},
      {"repeated picture", {{1, true}, {2, false}, {2, false}, {3, false}}, "1101", false},
      {"the 32-bit sequence wraps",
       {{0xFFFFFFFE, true}, {0xFFFFFFFF, false}, {0, false}, {1, false}},
       "1111",
       false},
      {"a gap across the wrap", {{0xFFFFFFFF, true}, {1, false}, {2, true}}, "101", false},
      {"far behind is late, not ahead", {{0x80000005, true}, {5, false}, {0x80000006, false}},
       "101",
       false},
  };
  for (const auto& c : cases) {
    PictureStats s;
    std::string got;
    std::int64_t t = 1000;
    for (const auto& p : c.pics) {
      got += s.Add(p.seq, p.key, t, 5) ? '1' : '0';
      t += 10;
    }
    EXPECT_EQ(got, c.decodable) << c.name;
    EXPECT_EQ(s.Broken(), c.brokenAtEnd) << c.name;
    const auto total = s.Total(t - 10);
    EXPECT_EQ(total.pictures, c.pics.size()) << c.name;
    EXPECT_EQ(total.decodable,
              static_cast<std::uint64_t>(std::count(got.begin(), got.end(), '1')))
        << c.name;
  }
}

// The freeze is the longest time between two decodable pictures; one still going on counts
// at the end of an interval. Delays: p50 and p99 of the interval's, then a new interval.
TEST(PictureStats, FreezeAndDelayPerInterval) {
  PictureStats s;
  s.Add(1, true, 0, 10);
  s.Add(2, false, 16, 20);
  s.Add(4, false, 33, 30);    // lost picture 3: broken
  s.Add(5, false, 50, 40);
  s.Add(6, true, 400, 50);    // 384 ms after the last decodable one
  s.Add(7, false, 416, 1000);
  auto f = s.TakeInterval(420);
  EXPECT_EQ(f.pictures, 6u);
  EXPECT_EQ(f.decodable, 4u);
  EXPECT_EQ(f.keys, 2u);
  EXPECT_EQ(f.freezeMs, 384);
  EXPECT_EQ(f.delayP50, 40);
  EXPECT_EQ(f.delayP99, 1000);

  // Nothing for a while: the freeze going on shows, and the run's longest keeps it.
  f = s.TakeInterval(1416);
  EXPECT_EQ(f.pictures, 0u);
  EXPECT_EQ(f.freezeMs, 1000);
  EXPECT_EQ(f.delayP50, 0);
  s.Add(8, false, 1500, 7);
  EXPECT_EQ(s.TakeInterval(1510).freezeMs, 1084);
  EXPECT_EQ(s.Total(1510).freezeMs, 1084);
  EXPECT_EQ(s.Total(1510).decodable, 5u);
}

TEST(PictureStats, StampDelayWrapsAndGoesNegativeWhenClocksDisagree) {
  EXPECT_EQ(stampDelayMs(0x12345678, 0x5678 - 25), 25);
  EXPECT_EQ(stampDelayMs(0x10005, 0xFFFB), 10);  // across the 16-bit wrap
  EXPECT_EQ(stampDelayMs(1000, 1040), -40);      // the sender's clock is ahead
}

TEST(KeyPictureAsker, AtOnceOnABreakThenRateLimited) {
  KeyPictureAsker a(500);
  EXPECT_FALSE(a.ShouldAsk(false, 0));
  EXPECT_TRUE(a.ShouldAsk(true, 100));
  EXPECT_FALSE(a.ShouldAsk(true, 120));
  EXPECT_FALSE(a.ShouldAsk(true, 599));
  EXPECT_TRUE(a.ShouldAsk(true, 600));
  EXPECT_FALSE(a.ShouldAsk(false, 650));  // mended
  EXPECT_TRUE(a.ShouldAsk(true, 660));    // a new break asks at once
}

TEST(OpusToPCM, DecodesWhatLibopusEncodedAndRefusesOddSettings) {
  EXPECT_EQ(OpusToPCM::Create(44100, 2), nullptr);
  EXPECT_EQ(OpusToPCM::Create(48000, 3), nullptr);
  auto dec = OpusToPCM::Create(48000, 2);
  ASSERT_NE(dec, nullptr);
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  ASSERT_EQ(err, OPUS_OK);
  std::int16_t pcm[960 * 2];
  std::uint8_t packet[1500];
  double energy = 0;
  for (int frame = 0; frame < 10; ++frame) {
    for (int i = 0; i < 960; ++i) {
      pcm[2 * i] = pcm[2 * i + 1] =
          static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * (frame * 960 + i) / 48000));
    }
    const int n = opus_encode(enc, pcm, 960, packet, sizeof packet);
    ASSERT_GT(n, 0);
    const auto out = dec->Decode({packet, static_cast<std::size_t>(n)});
    ASSERT_EQ(out.size(), 960u * 2 * 2);
    for (std::size_t i = 0; i + 1 < out.size(); i += 2) {
      const auto v = static_cast<std::int16_t>(out[i] | out[i + 1] << 8);
      if (frame >= 3) energy += double(v) * v;
    }
  }
  opus_encoder_destroy(enc);
  EXPECT_GT(energy, 0);
  const std::uint8_t junk[] = {0xFF, 0xFF, 0xFF};
  EXPECT_TRUE(dec->Decode(junk).empty() || dec->Decode(junk).size() % 4 == 0);  // no crash
  EXPECT_TRUE(dec->Decode({}).empty());
}

}  // namespace
}  // namespace qrc
