/*
 * Checks that a datagram sealed with a key and a direction opens only under the same pair, once,
 * and unaltered. Most cases build a sealer and an opener from one fixed key, seal into a byte
 * vector, and pass it to Open with the length of its clear prefix. The opener keeps state between
 * calls, its replay window and its totals, so the order of Open calls decides the expected result.
 * The last test drives the window directly with plain numbers.
 */
#include "transport/udp_seal.h"

#include <gtest/gtest.h>

#include <random>

namespace qrc {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Key bytes run 1, 4, 7 and so on, the same on each call, so a sealer and an opener built from
// separate calls share a key.
UdpSealKey fixedKey() {
  UdpSealKey k;
  for (std::size_t i = 0; i < k.key.size(); ++i) k.key[i] = static_cast<std::uint8_t>(i * 3 + 1);
  k.salt = {9, 8, 7, 6};
  return k;
}

TEST(UdpSeal, KeyTravelsAsText) {
  const auto k = UdpSealKey::Random();
  ASSERT_TRUE(k);
  const std::string text = k->Encode();
  EXPECT_EQ(text.size(), 48u);
  const auto back = UdpSealKey::Decode(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->key, k->key);
  EXPECT_EQ(back->salt, k->salt);
  for (const char* bad : {"", "short", "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!",
                          "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
    EXPECT_FALSE(UdpSealKey::Decode(bad)) << bad;
  }
}

TEST(UdpSeal, RoundTripKeepsThePrefixInTheClearAndHidesThePayload) {
  UdpSealer sealer(fixedKey(), SealDirection::kToViewer);
  UdpOpener opener(fixedKey(), SealDirection::kToViewer);
  const Bytes prefix = bytes("QVUPsess");
  for (const std::string& text : {std::string(), std::string("x"), std::string(1400, 'm')}) {
    Bytes sealed, out;
    ASSERT_TRUE(sealer.Seal(prefix, bytes(text), sealed));
    EXPECT_EQ(sealed.size(), prefix.size() + kSealOverhead + text.size());
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), sealed.begin()));
    // Shorter texts are skipped: there are no eight bytes to search for, and a lone "x" could turn
    // up in the ciphertext by chance.
    if (text.size() > 8) {
      EXPECT_EQ(std::search(sealed.begin(), sealed.end(), text.begin(), text.begin() + 8),
                sealed.end());
    }
    ASSERT_EQ(opener.Open(sealed, prefix.size(), out), UdpOpener::Result::kOpened);
    EXPECT_EQ(out, bytes(text));
  }
  EXPECT_EQ(opener.Totals().opened, 3u);
}

// Every single-bit change anywhere (prefix, sequence, ciphertext, tag) is a forgery, and a
// forgery changes nothing: the true datagram still opens after it.
TEST(UdpSeal, AnyChangedBitIsForgedAndCounted) {
  UdpSealer sealer(fixedKey(), SealDirection::kToViewer);
  UdpOpener opener(fixedKey(), SealDirection::kToViewer);
  Bytes sealed, out;
  ASSERT_TRUE(sealer.Seal(bytes("pre"), bytes("picture data"), sealed));
  std::uint64_t forged = 0;
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    // Two flips per byte, 0x01 and 0x80, so the forged total must end at twice the sealed size.
    for (int bit : {0, 7}) {
      Bytes bad = sealed;
      bad[i] ^= static_cast<std::uint8_t>(1 << bit);
      const auto r = opener.Open(bad, 3, out);
      // A flipped sequence bit may name another fresh sequence: still a forgery.
      EXPECT_EQ(r, UdpOpener::Result::kForged) << i << "/" << bit;
      ++forged;
    }
  }
  EXPECT_EQ(opener.Totals().forged, forged);
  EXPECT_EQ(opener.Open(sealed, 3, out), UdpOpener::Result::kOpened);
  // The other direction's key space, another key, a cut datagram.
  UdpOpener wrongWay(fixedKey(), SealDirection::kToAgent);
  EXPECT_EQ(wrongWay.Open(sealed, 3, out), UdpOpener::Result::kForged);
  auto other = fixedKey();
  other.key[0] ^= 1;
  UdpOpener wrongKey(other, SealDirection::kToViewer);
  EXPECT_EQ(wrongKey.Open(sealed, 3, out), UdpOpener::Result::kForged);
  // One byte less than an empty payload seals to. It counts as short, although its sequence was
  // already taken above.
  EXPECT_EQ(opener.Open({sealed.data(), 3 + kSealOverhead - 1}, 3, out),
            UdpOpener::Result::kShort);
}

TEST(UdpSeal, ReplaysAndDatagramsBehindTheWindowAreDropped) {
  UdpSealer sealer(fixedKey(), SealDirection::kToAgent);
  UdpOpener opener(fixedKey(), SealDirection::kToAgent);
  std::vector<Bytes> sent(3000);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_TRUE(sealer.Seal({}, bytes("n" + std::to_string(i)), sent[i]));
  }
  Bytes out;
  // Out of order within the window is fine; each only once.
  std::vector<std::size_t> order(1000);
  // Indexes 0 to 999 lie at most 999 apart, so no shuffle can push one out of the window.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(5));
  for (std::size_t i : order) {
    ASSERT_EQ(opener.Open(sent[i], 0, out), UdpOpener::Result::kOpened) << i;
    EXPECT_EQ(out, bytes("n" + std::to_string(i)));
  }
  for (std::size_t i : {0ul, 500ul, 999ul}) {
    EXPECT_EQ(opener.Open(sent[i], 0, out), UdpOpener::Result::kReplayed) << i;
  }
  // A jump ahead: the gap stays open inside the window, what falls behind it is refused.
  ASSERT_EQ(opener.Open(sent[2500], 0, out), UdpOpener::Result::kOpened);
  EXPECT_EQ(opener.Open(sent[2000], 0, out), UdpOpener::Result::kOpened);
  EXPECT_EQ(opener.Open(sent[1476], 0, out), UdpOpener::Result::kReplayed);  // 1024 behind
  // 2500 - 1477 = 1023, the furthest behind the newest that still opens.
  EXPECT_EQ(opener.Open(sent[1477], 0, out), UdpOpener::Result::kOpened);
  EXPECT_EQ(opener.Open(sent[2500], 0, out), UdpOpener::Result::kReplayed);
  // Three repeats from the loop, then 1476 and the second 2500. The 1003 opened are the shuffled
  // 1000 plus 2500, 2000 and 1477.
  EXPECT_EQ(opener.Totals().replayed, 5u);
  EXPECT_EQ(opener.Totals().opened, 1003u);
}

TEST(ReplayWindow, ShiftsOfEveryWidth) {
  // Steps sit on both sides of 64 and reach the window's width; 5000 jumps clear past everything
  // taken before.
  for (std::uint64_t step : {1ull, 63ull, 64ull, 65ull, 127ull, 1023ull, 1024ull, 5000ull}) {
    ReplayWindow w;
    w.Take(10000);
    w.Take(10000 - 5);
    w.Take(10000 + step);
    EXPECT_FALSE(w.Fresh(10000 + step));
    // Taken, or fallen behind the window: never fresh again.
    EXPECT_FALSE(w.Fresh(10000)) << step;
    EXPECT_FALSE(w.Fresh(10000 - 5)) << step;
    // Not taken: fresh while inside the window.
    EXPECT_EQ(w.Fresh(10000 - 4), step + 4 < ReplayWindow::kWidth) << step;
    // Step 1 is left out because 10000 + 1 - 1 is 10000, which was taken.
    if (step > 1) EXPECT_TRUE(w.Fresh(10000 + step - 1)) << step;
    EXPECT_TRUE(w.Fresh(10000 + step + 1));
  }
}

}  // namespace
}  // namespace qrc
