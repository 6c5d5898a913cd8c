#include "media/annexb_framer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace qrc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The scan exactly as the stream format is read by hand: the reference for FindStartCodes.
std::vector<StartCode> referenceScan(const Bytes& b) {
  std::vector<StartCode> out;
  std::size_t i = 0;
  while (i + 3 < b.size()) {
    if (b[i] != 0 || b[i + 1] != 0) {
      ++i;
    } else if (b[i + 2] == 1) {
      out.push_back({i, 3});
      i += 3;
    } else if (b[i + 2] == 0 && b[i + 3] == 1) {
      out.push_back({i, 4});
      i += 4;
    } else {
      ++i;
    }
  }
  return out;
}

TEST(FindStartCodes, Table) {
  struct Case {
    Bytes in;
    std::vector<StartCode> want;
  } cases[] = {
      {{0, 0, 1}, {}},  // nothing follows it yet
      {{0, 0, 1, 0x65}, {{0, 3}}},
      {{0, 0, 0, 1}, {{0, 4}}},
      {{0, 0, 0, 0, 0, 1, 9}, {{2, 4}}},  // a run of zeros: the last three and the one
      {{9, 0, 0, 1, 0, 0, 1, 7}, {{1, 3}, {4, 3}}},
      {{0, 0, 2, 0, 0, 0, 2}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(FindStartCodes(c.in), c.want);
}

TEST(FindStartCodes, MatchesReferenceScanOnRandomBytes) {
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    Bytes b(rng() % 64);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng() % 3);  // mostly 0, 1 and 2
    ASSERT_EQ(FindStartCodes(b), referenceScan(b)) << round;
  }
}

struct Unit {
  Bytes bytes;
  bool key;
  bool operator==(const Unit&) const = default;
};

void PrintTo(const Unit& u, std::ostream* os) {
  *os << (u.key ? "key[" : "[");
  for (std::uint8_t b : u.bytes) *os << ' ' << std::hex << int(b) << std::dec;
  *os << " ]";
}

std::vector<Unit> frame(bool hevc, const Bytes& stream, const std::vector<std::size_t>& cuts) {
  annexBFramer f(hevc);
  std::vector<Unit> out;
  auto emit = [&](MediaBuffer u, bool key) {
    out.push_back({Bytes(u.Payload(), u.Payload() + u.PayloadSize()), key});
  };
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    f.feed(std::span(stream).subspan(at, cut - at), emit);
    at = cut;
  }
  f.feed(std::span(stream).subspan(at), emit);
  return out;
}

Bytes nal(std::initializer_list<std::uint8_t> body, bool four = true) {
  Bytes b = four ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1};
  b.insert(b.end(), body);
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(AnnexBFramer, H264WithDelimiters) {
  const Bytes aud = nal({0x09, 0xF0}), sps = nal({0x67, 1, 2}), pps = nal({0x68, 3}, false),
              idr = nal({0x65, 0x88, 0, 0, 3}), slice = nal({0x41, 0x9A}), sei = nal({0x06, 5});
  // The trailing delimiter is complete once the next start code has arrived.
  const Bytes stream = cat({aud, sps, pps, idr, aud, slice, aud, sei, slice, aud, aud});
  const std::vector<Unit> want = {
      {cat({sps, pps, idr}), true}, {slice, false}, {cat({sei, slice}), false}};
  EXPECT_EQ(frame(false, stream, {}), want);
  // Any split gives the same units: inside start codes, one byte at a time, at random.
  std::vector<std::size_t> everyByte;
  for (std::size_t i = 1; i < stream.size(); ++i) everyByte.push_back(i);
  EXPECT_EQ(frame(false, stream, everyByte), want);
  const std::size_t inside = aud.size() + 2;  // 00 00 | 00 01 67
  EXPECT_EQ(frame(false, stream, {inside}), want);
}

TEST(AnnexBFramer, UnitStampIsThePieceThatBroughtItsLastByte) {
  const Bytes aud = nal({0x09, 0xF0}), idr = nal({0x65, 0x88, 7, 7, 7}),
              slice = nal({0x41, 0x9A, 5});
  struct Case {
    const char* name;
    std::vector<Bytes> pieces;  // fed with stamps 1, 2, 3, ...
    std::vector<std::int64_t> want;
  };
  const Bytes u1 = cat({aud, idr}), u2 = cat({aud, slice});
  const std::vector<Case> cases = {
      // The encoder writes each picture at once: a unit waits for the next write.
      {"one piece each", {u1, u2, u2, u2}, {1, 2, 3}},
      // A picture over two reads: its second read counts.
      {"split picture",
       {Bytes(u1.begin(), u1.begin() + 6), Bytes(u1.begin() + 6, u1.end()), u2, u2},
       {2, 3}},
      // The tail of a unit and the next one's start in one read: that read.
      {"shared read", {Bytes(u1.begin(), u1.end() - 1), cat({Bytes{u1.back()}, u2}), u2}, {2, 2}},
  };
  for (const Case& c : cases) {
    annexBFramer f(false);
    std::vector<std::int64_t> got;
    std::int64_t stamp = 0;
    for (const Bytes& p : c.pieces) {
      ++stamp;
      f.feed(
          p, [&](MediaBuffer, bool) { got.push_back(f.unitStamp()); }, stamp);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(AnnexBFramer, H264WithoutDelimitersParameterSetsTrailThePreviousUnit) {
  const Bytes sps = nal({0x67, 1}), pps = nal({0x68, 2}), idr = nal({0x65, 0x89}),
              s1 = nal({0x41, 0x81}), s2 = nal({0x41, 0x82}), s3 = nal({0x41, 0x83});
  const Bytes stream = cat({sps, pps, idr, s1, sps, pps, idr, s2, s3, s3});
  const std::vector<Unit> want = {
      {cat({sps, pps, idr}), true}, {cat({s1, sps, pps}), false}, {idr, true}, {s2, false}};
  EXPECT_EQ(frame(false, stream, {}), want);
}

// An output that one encoder wrote for a while before it failed and the next one took over
// (the stream helpers' encoder ladder): the next encoder's first key unit carries its own
// parameter sets, whatever the first encoder left behind.
TEST(AnnexBFramer, AStreamThatStartsAgainMidWay) {
  const Bytes aud = nal({0x09, 0xF0});
  const Bytes spsA = nal({0x67, 0x64, 0x00, 0x1F}), ppsA = nal({0x68, 0xEB, 0xE3});
  const Bytes spsB = nal({0x67, 0x42, 0xC0, 0x1F}), ppsB = nal({0x68, 0xCE, 0x3C, 0x80});
  const Bytes idrA = nal({0x65, 0x88, 0xA1}), pA = nal({0x41, 0x9A, 0xA2});
  const Bytes idrB = nal({0x65, 0xB8, 0xB1}), pB = nal({0x41, 0xE0, 0xB2});
  const Bytes sei = nal({0x06, 0x05, 0x01});
  // The first encoder, with delimiters, died after two pictures of its second group.
  const Bytes first = cat({aud, spsA, ppsA, idrA, aud, pA, aud, spsA, ppsA, idrA, aud, pA});
  // Its last unit and the first key unit of whatever follows.
  struct Case {
    const char* name;
    Bytes second;
    std::vector<Unit> tail;
  };
  const std::vector<Case> cases = {
      {"next encoder without delimiters",
       cat({spsB, ppsB, idrB, pB, pB, pB}),
       {{pA, false}, {cat({spsB, ppsB, idrB}), true}, {pB, false}}},
      {"same sequence, another picture parameter set",
       cat({spsA, ppsB, idrB, pB, pB, pB}),
       {{pA, false}, {cat({spsA, ppsB, idrB}), true}, {pB, false}}},
      {"supplemental information before the new parameter sets",
       cat({sei, spsB, ppsB, idrB, pB, pB, pB}),
       {{pA, false}, {cat({sei, spsB, ppsB, idrB}), true}, {pB, false}}},
      {"next encoder with delimiters",
       cat({aud, spsB, ppsB, idrB, aud, pB, aud, aud}),
       {{pA, false}, {cat({spsB, ppsB, idrB}), true}, {pB, false}}},
      // The first encoder was cut inside a picture: that fragment cannot be told from a
      // picture, but it does not take the next key unit's parameter sets with it.
      {"first encoder cut mid-unit",
       cat({Bytes{0, 0, 0, 1, 0x41, 0x9A}, spsB, ppsB, idrB, pB, pB, pB}),
       {{pA, false},
        {Bytes{0, 0, 0, 1, 0x41, 0x9A}, false},
        {cat({spsB, ppsB, idrB}), true},
        {pB, false}}},
  };
  const std::vector<Unit> head = {
      {cat({spsA, ppsA, idrA}), true}, {pA, false}, {cat({spsA, ppsA, idrA}), true}};
  for (const Case& c : cases) {
    std::vector<Unit> want = head;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    const Bytes stream = cat({first, c.second});
    EXPECT_EQ(frame(false, stream, {}), want) << c.name;
    // The second encoder's bytes may arrive in any pieces, also together with the first's.
    std::vector<std::size_t> everyByte;
    for (std::size_t i = 1; i < stream.size(); ++i) everyByte.push_back(i);
    EXPECT_EQ(frame(false, stream, everyByte), want) << c.name;
    EXPECT_EQ(frame(false, stream, {first.size() - 3}), want) << c.name;
  }
}

TEST(AnnexBFramer, HevcStreamThatStartsAgainMidWay) {
  auto hevc = [](int type, std::initializer_list<std::uint8_t> rest) {
    Bytes b = nal({static_cast<std::uint8_t>(type << 1), 1});
    b.insert(b.end(), rest);
    return b;
  };
  const Bytes vps = hevc(32, {0x0C}), spsA = hevc(33, {0xA1}), spsB = hevc(33, {0xB1}),
              pps = hevc(34, {0xC1});
  const Bytes idr = hevc(19, {0xAF}), trail = hevc(1, {0xA0});
  const Bytes stream = cat({vps, spsA, pps, idr, trail, vps, spsB, pps, idr, trail, trail, trail});
  EXPECT_EQ(frame(true, stream, {}), (std::vector<Unit>{{cat({vps, spsA, pps, idr}), true},
                                                        {trail, false},
                                                        {cat({vps, spsB, pps, idr}), true},
                                                        {trail, false}}));
}

TEST(AnnexBFramer, HevcKeyTypesAndEdgeCases) {
  auto hevc = [](int type, std::uint8_t b = 0x80) {  // a first slice unless told otherwise
    return nal({static_cast<std::uint8_t>(type << 1), 1, b});
  };
  const Bytes aud = hevc(35), vps = hevc(32), sps = hevc(33), pps = hevc(34);
  const Bytes cra = hevc(21, 0x87), trail = hevc(1, 0x88), idr = hevc(19, 0x89);
  const Bytes stream = cat({aud, vps, sps, pps, cra, aud, trail, aud, idr, aud, aud});
  const std::vector<Unit> want = {{cat({vps, sps, pps, cra}), true}, {trail, false}, {idr, true}};
  EXPECT_EQ(frame(true, stream, {}), want);

  // One start code and half a unit: nothing yet, and nothing is lost.
  annexBFramer f(false);
  int emitted = 0;
  auto count = [&](MediaBuffer, bool) { ++emitted; };
  f.feed(Bytes{0, 0, 0, 1, 0x65, 0x81, 2}, count);
  f.feed(Bytes{3, 4}, count);
  EXPECT_EQ(emitted, 0);
  // A start code directly followed by another is an empty unit, skipped.
  const Bytes a = nal({0x41, 0x81});
  EXPECT_EQ(frame(false, cat({a, {0, 0, 1}, a, a, a}), {}),
            (std::vector<Unit>{{a, false}, {a, false}}));
}

TEST(AnnexBFramer, SlicesOfOnePictureStayTogether) {
  // x264 with sliced threads codes each picture as several slices; the later slices carry a
  // first_mb_in_slice above 0 (their first bit 0). HEVC marks its first slice segment.
  const Bytes sps = nal({0x67, 1}), pps = nal({0x68, 2});
  const Bytes idr0 = nal({0x65, 0x88, 1}), idr1 = nal({0x65, 0x2A, 2}), idr2 = nal({0x65, 0x1B, 3});
  const Bytes p0 = nal({0x41, 0x9A, 4}), p1 = nal({0x41, 0x26, 5});
  EXPECT_EQ(frame(false, cat({sps, pps, idr0, idr1, idr2, p0, p1, p0, p0, p0}), {}),
            (std::vector<Unit>{
                {cat({sps, pps, idr0, idr1, idr2}), true}, {cat({p0, p1}), false}, {p0, false}}));
  auto hevc = [](int type, std::uint8_t b) {
    return nal({static_cast<std::uint8_t>(type << 1), 1, b});
  };
  const Bytes h0 = hevc(19, 0xA0), h1 = hevc(19, 0x20), t0 = hevc(1, 0xA0), t1 = hevc(1, 0x10);
  EXPECT_EQ(frame(true, cat({h0, h1, t0, t1, t0, t0, t0}), {}),
            (std::vector<Unit>{{cat({h0, h1}), true}, {cat({t0, t1}), false}, {t0, false}}));
}

TEST(AnnexBFramer, GarbageWithoutStartCodesIsDroppedNotHoarded) {
  annexBFramer f(false);
  int emitted = 0;
  auto count = [&](MediaBuffer, bool) { ++emitted; };
  const Bytes junk(1 << 20, 0xAB);
  for (int i = 0; i < 20; ++i) f.feed(junk, count);  // 20 MiB: dropped past 16 MiB
  const Bytes aud = nal({0x09, 0xF0}), s = nal({0x41, 0x81});
  f.feed(cat({aud, s, aud, s, aud, aud}), count);
  EXPECT_EQ(emitted, 2);
}

// ---- against the real encoder and an independent parser ----

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out = "FAILED";
  return out;
}

struct Packet {
  std::size_t pos, size;
  bool key;
};

std::vector<Packet> probePackets(const std::string& file, const char* format) {
  std::vector<Packet> out;
  std::istringstream in(run(std::string("ffprobe -v error -f ") + format +
                            " -show_entries packet=pos,size,flags -of csv=p=0 " + file));
  std::string line;
  while (std::getline(in, line)) {
    std::size_t pos, size;
    char flags[8] = {};
    if (std::sscanf(line.c_str(), "%zu,%zu,%7s", &size, &pos, flags) == 3) {
      out.push_back({pos, size, flags[0] == 'K'});
    }
  }
  return out;
}

class RealEncoder : public ::testing::TestWithParam<std::tuple<const char*, bool, bool>> {};

TEST_P(RealEncoder, UnitsMatchProbedPackets) {
  const auto [encoder, hevc, delimiters] = GetParam();
  if (run("command -v ffmpeg ffprobe >/dev/null && echo ok") != "ok\n") GTEST_SKIP() << "no ffmpeg";
  const std::string file = (std::filesystem::temp_directory_path() /
                            ("qrc-framer-" + std::to_string(::getpid()) + ".bin"))
                               .string();
  std::string opts = hevc ? std::string("-x265-params log-level=error:repeat-headers=1:keyint=10") +
                                (delimiters ? ":aud=1" : "")
                          : std::string("-x264-params keyint=10") + (delimiters ? ":aud=1" : "");
  const std::string cmd = std::string(
                              "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 "
                              "-frames:v 40 -c:v ") +
                          encoder + " -threads 1 " + opts + " -f " + (hevc ? "hevc " : "h264 ") +
                          file;
  if (run(cmd) == "FAILED") GTEST_SKIP() << "encoder unavailable: " << encoder;
  std::ifstream in(file, std::ios::binary);
  const Bytes stream((std::istreambuf_iterator<char>(in)), {});
  const auto probed = probePackets(file, hevc ? "hevc" : "h264");
  std::filesystem::remove(file);
  ASSERT_EQ(probed.size(), 40u);

  std::mt19937 rng(11);
  std::vector<std::size_t> cuts;
  for (std::size_t at = 0;;) {
    at += 1 + rng() % 5000;
    if (at >= stream.size()) break;
    cuts.push_back(at);
  }
  const auto units = frame(hevc, stream, cuts);
  // A unit leaves once the next unit's first NAL unit is complete, which takes the start code
  // after it: without delimiters that holds back the last two units, with them the last one.
  ASSERT_EQ(units.size(), probed.size() - (delimiters ? 1 : 2));

  // The probe's packets, with the conventions the framer does not share undone: a zero byte
  // in front of a 4-byte start code counts to the packet before it (a NAL unit never ends in
  // zero), and delimiters are not kept.
  std::vector<Bytes> pkts;
  for (const auto& p : probed) {
    Bytes b(stream.begin() + static_cast<std::ptrdiff_t>(p.pos),
            stream.begin() + static_cast<std::ptrdiff_t>(p.pos + p.size));
    while (!b.empty() && b.back() == 0) b.pop_back();
    if (delimiters) {
      const auto codes = FindStartCodes(b);
      if (codes.size() >= 2)
        b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(codes[1].pos));
    }
    pkts.push_back(std::move(b));
  }
  // Without delimiters, the units in front of a picture (parameter sets, SEI) end the unit
  // before it, except at the very start of the stream.
  auto split = [&, hevc = hevc](const Bytes& b) {  // {units before the first picture, the rest}
    for (const auto& c : FindStartCodes(b)) {
      const std::uint8_t h = b[c.pos + c.len];
      const int type = hevc ? (h >> 1) & 0x3F : h & 0x1F;
      if (hevc ? type <= 31 : (type >= 1 && type <= 5)) {
        return std::make_pair(Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(c.pos)),
                              Bytes(b.begin() + static_cast<std::ptrdiff_t>(c.pos), b.end()));
      }
    }
    return std::make_pair(b, Bytes{});
  };
  for (std::size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(units[i].key, probed[i].key) << i;
    Bytes want = pkts[i];
    if (!delimiters) {
      auto [lead, rest] = split(pkts[i]);
      want = i == 0 ? pkts[i] : rest;
      const Bytes next = split(pkts[i + 1]).first;
      want.insert(want.end(), next.begin(), next.end());
    }
    Bytes got = units[i].bytes;
    while (!got.empty() && got.back() == 0) got.pop_back();
    EXPECT_EQ(got.size(), want.size()) << i;
    EXPECT_TRUE(got == want) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Encoders, RealEncoder,
                         ::testing::Values(std::make_tuple("libx264", false, true),
                                           std::make_tuple("libx264", false, false),
                                           std::make_tuple("libx265", true, true)));

}  // namespace
}  // namespace qrc
