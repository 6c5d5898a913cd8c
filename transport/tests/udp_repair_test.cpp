// Loss repair on the UDP highway: the wire formats (hostile input included), the agent's
// history, resends over a real transport, and the viewer's receiver.
#include "transport/udp_repair.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "base/big_endian.h"
#include "transport/tests/udp_test_peer.h"
#include "transport/udp_highway.h"

namespace qrc {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return b;
}

// ---- wire formats ----

TEST(RepairWire, NackRoundTripsAndHostileFormsAreRefused) {
  const std::vector<NackEntry> entries = {{0xFFFFFFFF, 0, 0x8001}, {0, kNackWholeFrame, 0}, {7, 599, 0}};
  const Bytes good = EncodeNack(0x01020304, entries);
  ASSERT_EQ(good.size(), kNackHeaderSize + 3 * kNackEntrySize);
  const auto parsed = ParseNack(good);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->session, 0x01020304u);
  ASSERT_EQ(parsed->count, 3u);
  EXPECT_EQ(parsed->entries[0].frame, 0xFFFFFFFFu);  // ids near the wrap are ordinary ids
  EXPECT_EQ(parsed->entries[0].mask, 0x8001);
  EXPECT_EQ(parsed->entries[1].first, kNackWholeFrame);

  auto with = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  const std::vector<std::pair<const char*, Bytes>> bad = {
      {"empty", {}},
      {"header only", Bytes(good.begin(), good.begin() + kNackHeaderSize)},
      {"truncated entry", Bytes(good.begin(), good.end() - 1)},
      {"one byte over", with([](Bytes& b) { b.push_back(0); })},
      {"wrong letter", with([](Bytes& b) { b[2] = 'X'; })},
      {"wrong version", with([](Bytes& b) { b[3] = 2; })},
      {"count zero", with([](Bytes& b) { b[8] = 0, b[9] = 0; })},
      {"count larger than the entries", with([](Bytes& b) { b[9] = 4; })},
      {"huge count", with([](Bytes& b) { b[8] = 0xFF, b[9] = 0xFF; })},
      {"index past the largest frame", with([](Bytes& b) { b[kNackHeaderSize + 4] = 0x02, b[kNackHeaderSize + 5] = 0x58; })},
      {"whole frame with a mask", with([](Bytes& b) { b[kNackHeaderSize + 8 + 7] = 1; })},
  };
  for (const auto& [name, b] : bad) EXPECT_FALSE(ParseNack(b)) << name;

  std::vector<NackEntry> many(kMaxNackEntries + 1, NackEntry{1, 0, 0});
  const Bytes most = EncodeNack(1, many);  // the encoder never makes more than the cap
  EXPECT_EQ(most.size(), kNackHeaderSize + kMaxNackEntries * kNackEntrySize);
  EXPECT_TRUE(ParseNack(most));
  Bytes over = most;
  over[9] = kMaxNackEntries + 1;
  over.resize(kNackHeaderSize + (kMaxNackEntries + 1) * kNackEntrySize);
  EXPECT_FALSE(ParseNack(over));
}

TEST(RepairWire, ReportRoundTripsAndImpossibleCountsAreRefused) {
  ReceiverReport r;
  r.session = 9;
  r.viewerMs = 0xFFFFFFF0;
  r.intervalMs = 250;
  r.rttMs = 40;
  r.bytes = 500000;
  r.datagrams = 400;
  r.expected = 380;
  r.lostBefore = 20;
  r.lostAfter = 1;
  r.delayMs = -12;
  r.newestFrame = 0xFFFFFFFF;
  const auto wire = EncodeReport(r);
  const Bytes good(wire.begin(), wire.end());
  const auto back = ParseReport(good);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->viewerMs, r.viewerMs);
  EXPECT_EQ(back->delayMs, -12);
  EXPECT_EQ(back->newestFrame, 0xFFFFFFFFu);
  EXPECT_EQ(back->lostBefore, 20u);

  auto with = [&](auto change) {
    ReceiverReport x = r;
    change(x);
    const auto w = EncodeReport(x);
    return Bytes(w.begin(), w.end());
  };
  const std::vector<std::pair<const char*, Bytes>> bad = {
      {"truncated", Bytes(good.begin(), good.end() - 1)},
      {"oversized", [&] { Bytes b = good; b.push_back(0); return b; }()},
      {"a NACK's letter", [&] { Bytes b = good; b[2] = 'N'; return b; }()},
      {"no interval", with([](ReceiverReport& x) { x.intervalMs = 0; })},
      {"more lost after than before", with([](ReceiverReport& x) { x.lostAfter = 21; })},
      {"more lost than expected", with([](ReceiverReport& x) { x.lostBefore = 0xFFFFFFFF; })},
      {"more datagrams than bytes", with([](ReceiverReport& x) { x.datagrams = 0xFFFFFFFF; })},
  };
  for (const auto& [name, b] : bad) EXPECT_FALSE(ParseReport(b)) << name;

  const auto echo = encodeEcho(9, 1234);
  EXPECT_EQ(ParseEcho(echo, 9), 1234u);
  EXPECT_FALSE(ParseEcho(echo, 10));
  EXPECT_FALSE(ParseEcho(std::span(echo).first(11), 9));
}

TEST(RepairWire, ParityGroupFromFlags) {
  EXPECT_EQ(parityGroupOf(0x00), 8u);  // what every viewer that asked for nothing gets
  EXPECT_EQ(parityGroupOf(0x03), 8u);
  EXPECT_EQ(parityGroupOf(1 << 2), 4u);
  EXPECT_EQ(parityGroupOf(2 << 2), 2u);
  EXPECT_EQ(parityGroupOf(3 << 2), 0u);
}

// ---- the agent's history ----

TEST(FragmentHistory, KeepsWhatWasSentWithinItsBytesAndAge) {
  const auto t0 = Clock::now();
  FragmentHistory h(10 * (FragmentHistory::kSlotBytes + 12), 500ms);
  ASSERT_EQ(h.Slots(), 10u);
  const Bytes head = {'Q', 'V', 1, 0, 0, 0, 0, 5, 0, 0, 0, 3, 0, 0, 0, 9};
  const Bytes body = pattern(1320), tail = pattern(7, 9);
  h.BeginFrame(5, 3, t0);
  h.Add(head, body);
  h.Add(head, body);
  h.Add(head, tail);
  Bytes whole = head;
  whole.insert(whole.end(), tail.begin(), tail.end());
  const auto got = h.Find(5, 2, t0 + 10ms);
  EXPECT_EQ(Bytes(got.begin(), got.end()), whole);  // byte for byte what was sent
  EXPECT_EQ(h.Find(5, 0, t0).size(), 16 + 1320u);
  EXPECT_TRUE(h.Find(5, 3, t0).empty());          // outside the frame
  EXPECT_TRUE(h.Find(6, 0, t0).empty());          // never sent
  EXPECT_EQ(h.Count(5, t0 + 500ms), 3u);
  EXPECT_TRUE(h.Find(5, 0, t0 + 501ms).empty());  // too old to help
  EXPECT_EQ(h.Count(5, t0 + 501ms), 0u);

  // Eight more slots written: the frame's first fragments are gone, its last still held.
  h.BeginFrame(6, 8, t0);
  for (int i = 0; i < 8; ++i) h.Add(head, body);
  EXPECT_TRUE(h.Find(5, 0, t0).empty());
  EXPECT_FALSE(h.Find(5, 2, t0).empty());
  // A frame larger than the whole history keeps only its last fragments.
  h.BeginFrame(7, 25, t0);
  for (int i = 0; i < 25; ++i) h.Add(head, body);
  EXPECT_TRUE(h.Find(7, 14, t0).empty());
  EXPECT_FALSE(h.Find(7, 15, t0).empty());
  EXPECT_FALSE(h.Find(7, 24, t0).empty());
  // Ids across the wrap, and a record taken over by an id 1024 later.
  h.BeginFrame(0xFFFFFFFF, 1, t0);
  h.Add(head, tail);
  h.BeginFrame(0, 1, t0);
  h.Add(head, tail);
  EXPECT_FALSE(h.Find(0xFFFFFFFF, 0, t0).empty());
  EXPECT_FALSE(h.Find(0, 0, t0).empty());
  h.BeginFrame(1024, 1, t0);
  h.Add(head, tail);
  EXPECT_TRUE(h.Find(0, 0, t0).empty());
}

// ---- resends over a real transport ----

using Peer = qrc::testing::UdpTestPeer;

class RepairHighwayTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kID = 0x0A0B0C0D;
  void SetUp() override {
    h_ = UdpHighway::Create(kID, [](bool) {}, &mux_, {});
    h_->EnableRepair([this](const PathReport& r) {
      std::lock_guard lk(mu_);
      reports_.push_back(r);
      reportCv_.notify_all();
    });
    const Bytes ka = {'Q', 'V', 'U', 'P', 0x0A, 0x0B, 0x0C, 0x0D};
    viewer_.Send(mux_.Port(), ka);
    ASSERT_TRUE(viewer_.Recv());  // QVOK
  }
  // A report answered just before the end may still be in its handler: Close waits for it,
  // before the reports it writes go.
  void TearDown() override { h_->Close(); }
  // The echo leaves before the report is read (it times the viewer's round trip): what a report
  // changes is seen once its handler has run.
  bool WaitReports(std::size_t n) {
    std::unique_lock lk(mu_);
    return reportCv_.wait_for(lk, 5s, [&] { return reports_.size() >= n; });
  }
  // Sends a video frame and returns its datagrams as the viewer got them.
  std::vector<Bytes> Frame(std::size_t size, bool audio = false) {
    EXPECT_TRUE(h_->SendFrame(pattern(size), audio, false));
    return viewer_.Drain();
  }
  Bytes Report(std::uint32_t expected, std::uint32_t lost, std::uint32_t viewerMs,
               std::uint16_t rttMs = 30) {
    ReceiverReport r;
    r.session = kID;
    r.viewerMs = viewerMs;
    r.intervalMs = 200;
    r.rttMs = rttMs;
    r.bytes = 250000;
    r.datagrams = 200;
    r.expected = expected;
    r.lostBefore = lost;
    r.delayMs = 5;
    const auto w = EncodeReport(r);
    return Bytes(w.begin(), w.end());
  }

  sharedUDPMux mux_{0};
  Peer viewer_;
  std::shared_ptr<UdpHighway> h_;
  std::mutex mu_;
  std::condition_variable reportCv_;
  std::vector<PathReport> reports_;
};

TEST_F(RepairHighwayTest, ResendsWhatTheViewerNamesByteForByte) {
  const auto sent = Frame(10 * 1320 + 5);  // 11 data fragments, parity after 8 and after 11
  ASSERT_EQ(sent.size(), 13u);
  auto dataOf = [&](std::uint32_t index) {
    for (const auto& d : sent) {
      if (d[2] == 1 && (d[8] << 8 | d[9]) == static_cast<int>(index)) return d;
    }
    return Bytes{};
  };
  // Fragment 1, and 3 and 10 by the mask.
  const NackEntry named[] = {{1, 1, static_cast<std::uint16_t>(1u << 1 | 1u << 8)}};
  viewer_.Send(mux_.Port(), EncodeNack(kID, named));
  const auto again = viewer_.Drain();
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0], dataOf(1));
  EXPECT_EQ(again[1], dataOf(3));
  EXPECT_EQ(again[2], dataOf(10));

  const NackEntry whole[] = {{1, kNackWholeFrame, 0}};
  viewer_.Send(mux_.Port(), EncodeNack(kID, whole));
  EXPECT_EQ(viewer_.Drain().size(), 11u);
  EXPECT_EQ(h_->Figures().resent, 14u);
}

TEST_F(RepairHighwayTest, NamesNothingItDoesNotKeepAndTakesNoStranger) {
  Frame(3000, /*audio=*/true);  // frame 1: audio is not kept
  Frame(3000);                  // frame 2
  const NackEntry audio[] = {{1, kNackWholeFrame, 0}};
  viewer_.Send(mux_.Port(), EncodeNack(kID, audio));
  const auto told = viewer_.Drain();  // only that it is no picture
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(parseNotVideo(told[0], kID), 1u);

  // The session's id from another address: nothing goes to it, or to the viewer.
  Peer stranger;
  const NackEntry video[] = {{2, 0, 0}};
  stranger.Send(mux_.Port(), EncodeNack(kID, video));
  EXPECT_FALSE(stranger.Recv(150ms));
  EXPECT_TRUE(viewer_.Drain().empty());
  EXPECT_GE(h_->Figures().refused, 1u);

  // Another session's id from the viewer: no transport takes it.
  viewer_.Send(mux_.Port(), EncodeNack(kID + 1, video));
  EXPECT_TRUE(viewer_.Drain().empty());

  // Past the history's age: nothing.
  std::this_thread::sleep_for(kUDPHistoryAge + 50ms);
  viewer_.Send(mux_.Port(), EncodeNack(kID, video));
  EXPECT_TRUE(viewer_.Drain().empty());
  EXPECT_EQ(h_->Figures().resent, 0u);
}

TEST_F(RepairHighwayTest, ResendsAreCappedPerNackAndPerSecond) {
  Frame(600 * 1320);  // the largest frame: 600 data fragments
  std::vector<NackEntry> all;
  for (std::uint16_t first = 0; all.size() < kMaxNackEntries; first += 17) all.push_back({1, first, 0xFFFF});
  const Bytes nack = EncodeNack(kID, all);  // names 544 fragments
  viewer_.Send(mux_.Port(), nack);
  EXPECT_EQ(viewer_.Drain().size(), kUDPResendPerNack);
  // A flood of them within a moment gets the burst, not more.
  for (int i = 0; i < 40; ++i) viewer_.Send(mux_.Port(), nack);
  const auto flood = viewer_.Drain(300ms);
  EXPECT_LE(static_cast<double>(flood.size() + kUDPResendPerNack),
            kUDPResendBurst + 0.5 * kUDPResendPerSecond);
  EXPECT_GE(flood.size(), 300u);
}

TEST_F(RepairHighwayTest, ResendsTakeAShareOfThePaceOnly) {
  // 8 Mbit/s, 9 with the parity: half of it is 421 datagrams a second, 42 at once.
  h_->SetPaceRate(8'000'000);
  Frame(100 * 1320);
  std::vector<NackEntry> all;
  for (std::uint16_t first = 0; first < 100; first += 17) all.push_back({1, first, 0xFFFF});
  const Bytes nack = EncodeNack(kID, all);  // names all 100
  viewer_.Send(mux_.Port(), nack);
  EXPECT_EQ(viewer_.Drain().size(), 42u);
  for (int i = 0; i < 20; ++i) viewer_.Send(mux_.Port(), nack);
  const auto flood = viewer_.Drain(300ms);
  EXPECT_LE(flood.size(), 42u + 421u / 2);
}

TEST_F(RepairHighwayTest, ReportsAreEchoedFeedTheHandlerAndSizeTheParity) {
  EXPECT_EQ(h_->Parity(), ParityMode::kEvery8);
  h_->SetPaceRate(8'000'000);
  EXPECT_EQ(h_->PaceRate(), 9'000'000u);  // the parity is paced beside the pictures
  viewer_.Send(mux_.Port(), Report(1000, 300, 777));
  const auto echo = viewer_.Recv();
  ASSERT_TRUE(echo);
  EXPECT_EQ(ParseEcho(*echo, kID), 777u);
  ASSERT_TRUE(WaitReports(1));
  // A second report at once is too soon; later, a malformed one is no report.
  viewer_.Send(mux_.Port(), Report(1000, 0, 778));
  EXPECT_FALSE(viewer_.Recv(20ms));
  std::this_thread::sleep_for(kUDPReportSpacing + 10ms);
  viewer_.Send(mux_.Port(), Report(10, 20, 779));
  EXPECT_FALSE(viewer_.Recv(150ms));
  {
    std::lock_guard lk(mu_);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].deliveredBps, 250000u * 8 * 5);
    EXPECT_EQ(reports_[0].rttMs, 30u);
    EXPECT_DOUBLE_EQ(reports_[0].lossFraction, 0.3);
  }
  // 30 % lost: one parity per two fragments, told in the flags.
  EXPECT_EQ(h_->Parity(), ParityMode::kEvery2);
  const auto sent = Frame(4 * 1320);
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0][3] >> 2 & 3, 2);
  EXPECT_EQ(sent[2][2], 2);  // parity after every second fragment
  EXPECT_EQ(h_->PaceRate(), 12'000'000u);
  EXPECT_EQ(h_->Figures().reports, 1u);
}

// A probe sends one parity per two fragments whatever the loss, and paces it; then as before.
TEST_F(RepairHighwayTest, AProbeSendsParityForEveryTwoFragments) {
  h_->SetPaceRate(8'000'000);
  h_->SetProbe(true);
  auto sent = Frame(4 * 1320);
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0][3] >> 2 & 3, 2);
  EXPECT_EQ(h_->PaceRate(), 12'000'000u);
  h_->SetProbe(false);
  sent = Frame(4 * 1320);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0][3] >> 2 & 3, 0);
}

// Loss while a queue stands (the round trip far above its base) is the queue overflowing:
// more parity would only feed it.
TEST_F(RepairHighwayTest, NoMoreParityForTheLossOfAnOverrunQueue) {
  viewer_.Send(mux_.Port(), Report(1000, 0, 1, 30));
  ASSERT_TRUE(viewer_.Recv());
  ASSERT_TRUE(WaitReports(1));
  std::this_thread::sleep_for(kUDPReportSpacing + 10ms);
  viewer_.Send(mux_.Port(), Report(1000, 300, 2, 95));
  ASSERT_TRUE(viewer_.Recv());
  ASSERT_TRUE(WaitReports(2));
  EXPECT_EQ(h_->Parity(), ParityMode::kEvery8);
  // The queue gone, the same loss is the path's own.
  std::this_thread::sleep_for(kUDPReportSpacing + 10ms);
  viewer_.Send(mux_.Port(), Report(1000, 300, 3, 32));
  ASSERT_TRUE(viewer_.Recv());
  ASSERT_TRUE(WaitReports(3));
  EXPECT_EQ(h_->Parity(), ParityMode::kEvery2);
}

TEST(RepairHighway, AViewerThatAskedForNothingIsNotAnswered) {
  sharedUDPMux mux{0};
  auto h = UdpHighway::Create(3, [](bool) {}, &mux, {});
  Peer viewer;
  viewer.Send(mux.Port(), Bytes{'Q', 'V', 'U', 'P', 0, 0, 0, 3});
  ASSERT_TRUE(viewer.Recv());
  ASSERT_TRUE(h->SendFrame(pattern(3000), false, false));
  const auto sent = viewer.Drain();
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& d : sent) EXPECT_EQ(d[3], 0);  // flags as ever: no parity bits
  const NackEntry e[] = {{1, 0, 0}};
  viewer.Send(mux.Port(), EncodeNack(3, e));
  ReceiverReport r;
  r.session = 3;
  r.intervalMs = 200;
  const auto rep = EncodeReport(r);
  viewer.Send(mux.Port(), rep);
  EXPECT_TRUE(viewer.Drain().empty());
}

// ---- the viewer's receiver ----

// The datagrams a transport makes of `packet` as frame `id` with parity mode `mode`.
std::vector<Bytes> fragments(std::uint32_t id, const Bytes& packet, ParityMode mode = ParityMode::kEvery8,
                             bool audio = false) {
  const std::uint8_t flags = static_cast<std::uint8_t>((audio ? 1 : 0) | static_cast<int>(mode) << 2);
  const std::size_t group = parityGroupOf(flags);
  const std::size_t count = (packet.size() + 1319) / 1320;
  std::vector<Bytes> out;
  auto head = [&](std::uint8_t kind, std::size_t index) {
    Bytes h = {'Q', 'V', kind, flags, 0, 0, 0, 0, static_cast<std::uint8_t>(index >> 8),
               static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(count >> 8),
               static_cast<std::uint8_t>(count), 0, 0, 0, 0};
    WriteBigEndian32(&h[4], id);
    WriteBigEndian32(&h[12], static_cast<std::uint32_t>(packet.size()));
    return h;
  };
  const std::size_t size = group ? group : count;
  for (std::size_t first = 0, g = 0; first < count; first += size, ++g) {
    const std::size_t last = std::min(first + size, count);
    Bytes parity(1320, 0);
    for (std::size_t i = first; i < last; ++i) {
      Bytes d = head(1, i);
      const std::size_t end = std::min(packet.size(), (i + 1) * 1320);
      for (std::size_t k = i * 1320; k < end; ++k) parity[k - i * 1320] ^= packet[k];
      d.insert(d.end(), packet.begin() + static_cast<std::ptrdiff_t>(i * 1320),
               packet.begin() + static_cast<std::ptrdiff_t>(end));
      out.push_back(d);
    }
    if (group && last - first >= 2) {
      Bytes p = head(2, g);
      p.insert(p.end(), parity.begin(), parity.end());
      out.push_back(p);
    }
  }
  return out;
}

// A video packet as the session makes it: "H", flags, sequence, 16-bit clock, then the unit.
Bytes videoPacket(std::uint32_t seq, std::size_t size) {
  Bytes p = pattern(size, static_cast<std::uint8_t>(seq));
  p[0] = 'H';
  p[1] = 0;
  WriteBigEndian32(&p[2], seq);
  return p;
}

struct ReceiverRig {
  RepairReceiver rx{42};
  Clock::time_point t = Clock::now();
  void Feed(const std::vector<Bytes>& ds, std::initializer_list<std::size_t> skip = {}) {
    for (std::size_t i = 0; i < ds.size(); ++i) {
      if (std::find(skip.begin(), skip.end(), i) != skip.end()) continue;
      rx.Add(ds[i], t, 1000);
    }
  }
  std::vector<std::uint32_t> Delivered() {
    std::vector<std::uint32_t> ids;
    while (auto f = rx.Next()) ids.push_back(f->id);
    return ids;
  }
  std::vector<NackEntry> Nacked(std::chrono::milliseconds later) {
    t += later;
    std::vector<NackEntry> out;
    for (const auto& d : rx.Poll(t)) {
      const auto n = ParseNack(d);
      EXPECT_TRUE(n);
      EXPECT_EQ(n->session, 42u);
      out.insert(out.end(), n->entries.begin(), n->entries.begin() + static_cast<std::ptrdiff_t>(n->count));
    }
    return out;
  }
};

TEST(RepairReceiver, AsksForWhatParityCannotRebuildAndHandsFramesOnInOrder) {
  ReceiverRig r;
  const auto f1 = fragments(1, videoPacket(1, 5 * 1320));  // data 0..4, parity at 5
  const auto f2 = fragments(2, videoPacket(2, 2000));
  r.Feed(f1, {1, 3});  // two lost in one group: parity alone cannot
  r.Feed(f2);
  EXPECT_TRUE(r.Delivered().empty());  // frame 2 waits for frame 1
  EXPECT_TRUE(r.Nacked(1ms).empty());  // within the reorder wait
  const auto asked = r.Nacked(5ms);
  ASSERT_EQ(asked.size(), 1u);  // one of the two: the parity rebuilds the other
  EXPECT_EQ(asked[0].frame, 1u);
  EXPECT_EQ(asked[0].first, 1u);
  EXPECT_EQ(asked[0].mask, 0u);
  r.rx.Add(f1[1], r.t, 1000);  // the resend
  EXPECT_EQ(r.Delivered(), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(r.rx.Totals().byResend, 1u);
  EXPECT_EQ(r.rx.Totals().byParity, 1u);
  EXPECT_FALSE(r.rx.TakeKeyRequest(r.t, 300ms));
}

TEST(RepairReceiver, AsksAgainAfterARoundTripThenGivesUpAndWantsAKeyPicture) {
  ReceiverRig r;
  const auto f1 = fragments(1, videoPacket(1, 3 * 1320), ParityMode::kNone);
  r.Feed(f1, {0});
  r.Feed(fragments(2, videoPacket(2, 100)));
  ASSERT_EQ(r.Nacked(5ms).size(), 1u);
  EXPECT_TRUE(r.Nacked(10ms).empty());   // not yet a round trip (none measured: 50 ms)
  EXPECT_EQ(r.Nacked(50ms).size(), 1u);  // asked again
  const auto deadline = r.rx.Deadline();
  r.t += deadline;
  r.rx.Poll(r.t);
  EXPECT_EQ(r.Delivered(), (std::vector<std::uint32_t>{2}));  // frame 1 given up, 2 goes on
  EXPECT_EQ(r.rx.Totals().givenUp, 1u);
  EXPECT_TRUE(r.rx.TakeKeyRequest(r.t, 300ms));
  EXPECT_FALSE(r.rx.TakeKeyRequest(r.t, 300ms));
  // A late resend of the frame given up changes nothing.
  r.rx.Add(f1[0], r.t, 1000);
  EXPECT_TRUE(r.Delivered().empty());
  EXPECT_EQ(r.rx.Tracked(), 0u);
}

TEST(RepairReceiver, AWholeFrameLostIsAskedForWholeAndAFrameStillArrivingIsNot) {
  ReceiverRig r;
  r.Feed(fragments(1, videoPacket(1, 100)));
  const auto f3 = fragments(3, videoPacket(3, 20 * 1320));
  r.Feed({f3[0], f3[1], f3[3]});  // frame 2 never seen, frame 3 still arriving
  const auto asked = r.Nacked(5ms);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].frame, 2u);
  EXPECT_EQ(asked[0].first, kNackWholeFrame);
  EXPECT_EQ(asked[1].frame, 3u);  // the gap behind fragment 3 only, not the rest to come
  EXPECT_EQ(asked[1].first, 2u);
  EXPECT_EQ(asked[1].mask, 0u);
  EXPECT_EQ(r.Delivered(), (std::vector<std::uint32_t>{1}));
}

TEST(RepairReceiver, AudioLostWholeHoldsNoPictureUpAndAsksForNoKeyPicture) {
  ReceiverRig r;
  r.Feed(fragments(2, videoPacket(2, 100)));
  r.Feed(fragments(4, videoPacket(3, 100)));
  const auto asked = r.Nacked(5ms);  // frame 3 never seen: asked for whole
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, kNackWholeFrame);
  EXPECT_EQ(r.Delivered(), (std::vector<std::uint32_t>{2}));
  r.rx.Add(encodeNotVideo(42, 3), r.t, 1000);  // the agent: that was audio
  EXPECT_EQ(r.Delivered(), (std::vector<std::uint32_t>{4}));
  EXPECT_FALSE(r.rx.TakeKeyRequest(r.t, 300ms));
  // Audio partly here, with no parity to finish it, is let go once a later frame came.
  const auto a = fragments(5, pattern(3 * 1320), ParityMode::kNone, /*audio=*/true);
  r.Feed(a, {1});
  r.Feed(fragments(6, videoPacket(4, 100)));
  EXPECT_TRUE(r.Nacked(5ms).empty());
  EXPECT_EQ(r.Delivered(), (std::vector<std::uint32_t>{6}));
  EXPECT_FALSE(r.rx.TakeKeyRequest(r.t, 300ms));
}

TEST(RepairReceiver, ParityGroupsFollowTheFlags) {
  for (const auto mode : {ParityMode::kEvery8, ParityMode::kEvery4, ParityMode::kEvery2}) {
    ReceiverRig r;
    const auto f = fragments(1, videoPacket(1, 8 * 1320), mode);
    r.Feed(f, {0});  // the first data fragment: rebuilt from its group's parity
    EXPECT_EQ(r.Delivered(), (std::vector<std::uint32_t>{1})) << static_cast<int>(mode);
    EXPECT_TRUE(r.Nacked(10ms).empty());
  }
}

TEST(RepairReceiver, ReportsCountTheInterval) {
  ReceiverRig r;
  const auto f1 = fragments(1, videoPacket(1, 3 * 1320), ParityMode::kNone);
  r.Feed(f1, {2});
  r.Feed(fragments(2, videoPacket(2, 100)));
  r.Nacked(5ms);
  r.rx.Add(f1[2], r.t, 1000);
  r.rx.Add(encodeEcho(42, 980), r.t, 1000);  // a 20 ms round trip
  EXPECT_EQ(r.rx.RttMs(), 20u);
  const auto wire = r.rx.Report(r.t, 5000);
  const auto rep = ParseReport(wire);
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->session, 42u);
  EXPECT_EQ(rep->viewerMs, 5000u);
  EXPECT_EQ(rep->rttMs, 20u);
  EXPECT_EQ(rep->datagrams, 4u);
  EXPECT_EQ(rep->expected, 4u);
  EXPECT_EQ(rep->lostBefore, 1u);
  EXPECT_EQ(rep->lostAfter, 0u);
  EXPECT_EQ(rep->newestFrame, 2u);
  const auto next = ParseReport(r.rx.Report(r.t + 200ms, 5200));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->datagrams, 0u);  // a new interval
  EXPECT_EQ(next->intervalMs, 200);
}

TEST(RepairReceiver, AfterASilenceWhatItHidIsGivenUpAtOnceAndAKeyPictureAsked) {
  // An outage: frames 3..40 never came, and frame 2 was still missing a fragment.
  ReceiverRig r;
  r.Feed(fragments(1, videoPacket(1, 100)));
  const auto f2 = fragments(2, videoPacket(2, 3 * 1320), ParityMode::kNone);
  r.Feed(f2, {2});
  r.t += r.rx.Deadline() + 1ms;
  r.Feed(fragments(41, videoPacket(41, 100)));
  EXPECT_EQ(r.Delivered(), (std::vector<std::uint32_t>{1, 41}));  // no wait for 2..40
  EXPECT_TRUE(r.rx.TakeKeyRequest(r.t, 300ms));
  EXPECT_EQ(r.rx.Tracked(), 0u);
  EXPECT_TRUE(r.Nacked(5ms).empty());

  // A silence that hid nothing (a still picture) costs nothing; a short one is repaired as ever.
  r.t += 10s;
  r.Feed(fragments(42, videoPacket(42, 100)));
  EXPECT_EQ(r.Delivered(), (std::vector<std::uint32_t>{42}));
  EXPECT_FALSE(r.rx.TakeKeyRequest(r.t, 300ms));
  r.t += 20ms;
  r.Feed(fragments(44, videoPacket(44, 100)));
  EXPECT_TRUE(r.Delivered().empty());  // 43 is waited for
  const auto asked = r.Nacked(5ms);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].frame, 43u);
}

TEST(RepairReceiver, AFarJumpStartsAnewAndTrackingStaysBounded) {
  ReceiverRig r;
  r.Feed(fragments(1, videoPacket(1, 100)));
  r.Feed(fragments(1000, videoPacket(2, 100)));  // far ahead: the stream starts there
  EXPECT_EQ(r.Delivered(), (std::vector<std::uint32_t>{1, 1000}));
  r.Feed(fragments(1000 + RepairReceiver::kMaxGap, videoPacket(3, 100)));
  EXPECT_LE(r.rx.Tracked(), RepairReceiver::kMaxGap + 1);
  r.Feed(fragments(50, videoPacket(4, 100)));  // behind: ignored
  EXPECT_LE(r.rx.Tracked(), RepairReceiver::kMaxGap + 1);
}

}  // namespace
}  // namespace qrc
