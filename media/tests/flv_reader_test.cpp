#include "media/flv_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "media/annexb_framer.h"
#include "media/tests/flv_test_util.h"

namespace qrc {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::AvcPictureTag;
using testing::AvcSequenceTag;
using testing::FlvHeader;
using testing::FlvTag;

struct Unit {
  bool key;
  std::vector<Bytes> nals;  // without start codes
  bool operator==(const Unit&) const = default;
};

std::vector<Bytes> nalsOf(std::span<const std::uint8_t> b) {
  std::vector<Bytes> out;
  const auto codes = FindStartCodes(b);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const std::size_t from = codes[i].pos + codes[i].len;
    std::size_t to = i + 1 < codes.size() ? codes[i + 1].pos : b.size();
    while (to > from && b[to - 1] == 0) --to;  // trailing zero bytes belong to no NAL unit
    out.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(from),
                     b.begin() + static_cast<std::ptrdiff_t>(to));
  }
  return out;
}

// Feeds `s` cut at the given positions; the units, and whether every feed and the end held.
std::pair<std::vector<Unit>, bool> read(const std::string& s, std::vector<std::size_t> cuts = {}) {
  FlvAvcReader r;
  std::vector<Unit> units;
  const FlvAvcReader::EmitFunc emit = [&](MediaBuffer u, bool key) {
    units.push_back({key, nalsOf(u.PayloadSpan())});
  };
  cuts.push_back(s.size());
  bool ok = true;
  std::size_t at = 0;
  for (std::size_t c : cuts) {
    ok &= r.feed({reinterpret_cast<const std::uint8_t*>(s.data()) + at, c - at}, emit).ok();
    at = c;
  }
  ok &= r.finish().ok();
  return {units, ok};
}

std::string commandOutput(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (::pclose(p) != 0) out.clear();
  }
  return out;
}

std::string encode(const std::string& format, int frames) {
  return commandOutput(
      "ffmpeg -v error -f lavfi -i testsrc2=size=320x240:rate=30 -frames:v " +
      std::to_string(frames) +
      " -vf format=yuv420p -c:v libx264 -qp 28 -g 10 -bf 0 -preset ultrafast -tune zerolatency "
      "-aud 1 -f " +
      format + " - 2>/dev/null");
}

// The real encoder, once as Annex B and once as FLV: the reader gives the framer's units. A
// fixed quantiser, since a bit rate target would let the in-band headers of the Annex B
// stream change the pictures.
TEST(FlvAvcReader, RealEncoderGivesWhatTheFramerGives) {
  const std::string annexB = encode("h264", 40),
                    flv = encode("flv -flvflags no_duration_filesize", 40);
  if (annexB.empty() || flv.empty()) GTEST_SKIP() << "ffmpeg with libx264 is needed";
  std::vector<Unit> framed;
  annexBFramer f(false);
  f.feed({reinterpret_cast<const std::uint8_t*>(annexB.data()), annexB.size()},
         [&](MediaBuffer u, bool key) {
           framed.push_back({key, nalsOf(u.PayloadSpan())});
         });
  const auto [units, ok] = read(flv);
  ASSERT_TRUE(ok);
  // The framer holds the last unit back until a next one begins; the reader has it at once.
  ASSERT_EQ(units.size(), framed.size() + 1);
  int keys = 0;
  for (std::size_t i = 0; i < framed.size(); ++i) {
    EXPECT_EQ(units[i], framed[i]) << "unit " << i;
    if (units[i].key) {
      ++keys;
      ASSERT_GE(units[i].nals.size(), 3u);
      EXPECT_EQ(units[i].nals[0][0] & 0x1F, 7);  // SPS, then PPS, lead each key picture
      EXPECT_EQ(units[i].nals[1][0] & 0x1F, 8);
    }
  }
  EXPECT_EQ(keys, 4);

  // Cut at every byte position of a short stream (and byte by byte), the same units.
  const std::string shortFlv = flv.substr(0, std::min<std::size_t>(flv.size(), 6000));
  const auto whole = read(shortFlv).first;
  for (std::size_t cut = 0; cut <= shortFlv.size(); ++cut) {
    ASSERT_EQ(read(shortFlv, {cut}).first, whole) << "cut at " << cut;
  }
  std::vector<std::size_t> everyByte;
  for (std::size_t i = 1; i < shortFlv.size(); ++i) everyByte.push_back(i);
  EXPECT_EQ(read(shortFlv, everyByte).first, whole);
}

TEST(FlvAvcReader, SyntheticStreamNeedsNoNextPicture) {
  const std::string s = FlvHeader() + FlvTag(18, "meta") + AvcSequenceTag({0x67, 1}, {0x68, 2}) +
                        AvcPictureTag(true, {{0x09, 0xF0}, {0x06, 5}, {0x65, 0x88}}) +
                        FlvTag(8, "audio is skipped") + AvcPictureTag(false, {{0x41, 0x9A}}) +
                        AvcPictureTag(true, {{0x67, 1}, {0x68, 2}, {0x65, 0x77}});
  const auto [units, ok] = read(s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(units, (std::vector<Unit>{
                       {true, {{0x67, 1}, {0x68, 2}, {0x06, 5}, {0x65, 0x88}}},
                       {false, {{0x41, 0x9A}}},
                       {true, {{0x67, 1}, {0x68, 2}, {0x65, 0x77}}},  // its own sets, once
                   }));
}

TEST(FlvAvcReader, MalformedOrTruncatedInputEndsTheReader) {
  const std::string head = FlvHeader() + AvcSequenceTag({0x67, 1}, {0x68, 2});
  const std::string good = AvcPictureTag(true, {{0x65, 1}});
  std::string badPrevious = good;
  badPrevious.back() ^= 1;
  std::string longNal = good;
  longNal[11 + 5 + 3] = 9;  // the NAL length says 9 bytes; the tag has 2
  std::string hevc = good;
  hevc[11] = 0x1C;  // codec id 12
  std::string encrypted = good;
  encrypted[0] |= 0x20;
  std::string sizeThree = AvcSequenceTag({0x67, 1}, {0x68, 2});
  sizeThree[11 + 5 + 4] = static_cast<char>(0xFE);  // three-byte NAL lengths do not exist
  std::string spsCount = AvcSequenceTag({0x67, 1}, {0x68, 2});
  spsCount[11 + 5 + 5] = static_cast<char>(0xE9);  // nine SPS announced, one there
  const struct Case {
    const char* name;
    std::string stream;
    std::size_t unitsBefore;
  } cases[] = {
      {"not FLV", "FLX" + head.substr(3) + good, 0},
      {"previous tag size", head + good + badPrevious + good, 1},
      {"NAL longer than its tag", head + longNal + good, 0},
      {"not H.264", head + hevc, 0},
      {"encrypted", head + encrypted, 0},
      {"picture before the sequence header", FlvHeader() + good, 0},
      {"three-byte lengths", FlvHeader() + sizeThree + good, 0},
      {"parameter set count", FlvHeader() + spsCount + good, 0},
      {"cut in a tag", head + good + good.substr(0, 12), 1},
      {"cut in the header", FlvHeader().substr(0, 7), 0},
  };
  for (const auto& c : cases) {
    const auto [units, ok] = read(c.stream);
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(units.size(), c.unitsBefore) << c.name;
  }
  // After an error nothing more is read.
  FlvAvcReader r;
  int emitted = 0;
  const FlvAvcReader::EmitFunc count = [&](MediaBuffer, bool) { ++emitted; };
  const std::string bad = "FLX" + head.substr(3);
  const Status first =
      r.feed({reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()}, count);
  EXPECT_EQ(first.message(), "flv: not an FLV stream");
  const std::string fine = head + good;
  const Status later =
      r.feed({reinterpret_cast<const std::uint8_t*>(fine.data()), fine.size()}, count);
  EXPECT_EQ(later.message(), first.message());
  EXPECT_EQ(r.finish().message(), first.message());
  EXPECT_EQ(emitted, 0);
  // No input at all is no error.
  EXPECT_TRUE(FlvAvcReader().finish().ok());
}

}  // namespace
}  // namespace qrc
