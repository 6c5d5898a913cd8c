// A sealed session's datagrams on the highway: what leaves is today's datagrams sealed whole,
// and what does not open (forged, replayed, cut short, sealed the wrong way, unsealed) is
// dropped, counted and changes nothing: no address moves, nothing is answered or resent.
#include "transport/udp_sealed_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "transport/udp_highway.h"
#include "transport/udp_repair.h"

namespace qrc {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 29 + 3);
  return b;
}

Bytes keepAlive(std::uint32_t id) {
  return {'Q', 'V', 'U', 'P', static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
          static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
}

UdpSealKey keyOf(std::uint8_t seed) {
  UdpSealKey k;
  for (std::size_t i = 0; i < k.key.size(); ++i) k.key[i] = static_cast<std::uint8_t>(seed + i);
  k.salt = {seed, 1, 2, 3};
  return k;
}

// A loopback UDP socket: a viewer, or a stranger on the path.
class Peer {
 public:
  Peer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int rcv = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  }
  ~Peer() { ::close(fd_); }
  void Send(int port, std::span<const std::uint8_t> d) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  std::optional<Bytes> Recv(std::chrono::milliseconds timeout = 2s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    Bytes b(4096);
    const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return b;
  }
  std::vector<Bytes> Drain(std::chrono::milliseconds quiet = 150ms) {
    std::vector<Bytes> out;
    while (auto d = Recv(quiet)) out.push_back(*d);
    return out;
  }

 private:
  int fd_;
};

// The viewer's end of a sealed session, as the CLI viewer holds it.
struct SealedViewer {
  SealedViewer(const UdpSealKey& k, std::uint32_t id)
      : out(k, SealDirection::kToAgent, id, 0), in(k, SealDirection::kToViewer, id) {}
  Bytes Seal(std::span<const std::uint8_t> d) {
    const auto s = out.SealOne(d);
    return Bytes(s.begin(), s.end());
  }
  std::optional<Bytes> Open(const Bytes& d) {
    const auto p = in.Open(d);
    if (p.empty()) return std::nullopt;
    return Bytes(p.begin(), p.end());
  }
  SealedSender out;
  SealedReceiver in;
};

class SealedHighwayTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kID = 0x01020304;
  void SetUp() override {
    UdpHighway::Options o;
    o.seal = key_;
    h_ = UdpHighway::Create(kID, [](bool) {}, &mux_, o);
    h_->EnableRepair([](const PathReport&) {});
    ka_ = viewer_.Seal(keepAlive(kID));
    peer_.Send(mux_.Port(), ka_);
    const auto ack = peer_.Recv();
    ASSERT_TRUE(ack);
    EXPECT_EQ(viewer_.Open(*ack), (Bytes{'Q', 'V', 'O', 'K', 1, 2, 3, 4}));
  }
  // Waits until the drop counts differ from `before` (they change on the receive thread).
  SealDrops DropsAfter(const SealDrops& before) {
    const auto until = Clock::now() + 2s;
    SealDrops now;
    while ((now = *h_->SealDropCounts()) == before && Clock::now() < until) {
      std::this_thread::sleep_for(2ms);
    }
    return now;
  }

  const UdpSealKey key_ = keyOf(9);
  sharedUDPMux mux_{0};
  std::shared_ptr<UdpHighway> h_;
  Peer peer_;
  SealedViewer viewer_{key_, kID};
  Bytes ka_;
};

TEST_F(SealedHighwayTest, EveryDatagramLeavesSealedAndOpensToWhatAPlainSessionGets) {
  // A plain session beside it, sent the same frame: the reference bytes.
  auto plain = UdpHighway::Create(kID + 1, [](bool) {}, &mux_, {});
  Peer plainViewer;
  plainViewer.Send(mux_.Port(), keepAlive(kID + 1));
  ASSERT_TRUE(plainViewer.Recv());
  const Bytes frame = pattern(10 * 1320 + 5);  // 11 data fragments and 2 parity
  ASSERT_TRUE(plain->SendFrame(frame, false, true));
  ASSERT_TRUE(h_->SendFrame(frame, false, true));
  const auto want = plainViewer.Drain();
  const auto got = peer_.Drain();
  ASSERT_EQ(want.size(), 13u);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(isSealedDatagram(got[i]));
    EXPECT_EQ(sealedSessionOf(got[i]), kID);
    EXPECT_EQ(got[i].size(), want[i].size() + kSealedPrefix + kSealOverhead);
    // Nothing of the payload shows: no run of the frame's bytes is in the clear.
    EXPECT_EQ(std::search(got[i].begin(), got[i].end(), want[i].begin() + 16,
                          want[i].begin() + std::min<std::size_t>(want[i].size(), 32)),
              got[i].end());
    EXPECT_EQ(viewer_.Open(got[i]), want[i]) << i;
  }
  // A NACK and a report, sealed: the resend and the echo come sealed, under new sequences.
  const NackEntry named[] = {{1, 2, 0}};
  peer_.Send(mux_.Port(), viewer_.Seal(EncodeNack(kID, named)));
  const auto resent = peer_.Recv();
  ASSERT_TRUE(resent);
  EXPECT_EQ(viewer_.Open(*resent), want[2]);
  ReceiverReport r;
  r.session = kID;
  r.viewerMs = 4242;
  r.intervalMs = 200;
  r.bytes = 1000;
  r.datagrams = 10;
  peer_.Send(mux_.Port(), viewer_.Seal(EncodeReport(r)));
  const auto echo = peer_.Recv();
  ASSERT_TRUE(echo);
  const auto opened = viewer_.Open(*echo);
  ASSERT_TRUE(opened);
  EXPECT_EQ(ParseEcho(*opened, kID), 4242u);
  EXPECT_EQ(viewer_.in.Drops().Total(), 0u);
  EXPECT_EQ(h_->SealDropCounts()->Total(), 0u);
  EXPECT_FALSE(plain->SealDropCounts());
}

TEST_F(SealedHighwayTest, WhatDoesNotOpenIsDroppedCountedAndChangesNothing) {
  ASSERT_TRUE(h_->SendFrame(pattern(3 * 1320), false, true));
  ASSERT_EQ(peer_.Drain().size(), 4u);
  const NackEntry named[] = {{1, 0, 0}};
  const Bytes nack = viewer_.Seal(EncodeNack(kID, named));
  peer_.Send(mux_.Port(), nack);  // taken once
  ASSERT_TRUE(peer_.Recv());
  // The count follows the send, on the receive thread.
  for (auto until = Clock::now() + 2s; h_->Figures().resent == 0 && Clock::now() < until;) {
    std::this_thread::sleep_for(2ms);
  }
  const auto figures = h_->Figures();
  ASSERT_EQ(figures.resent, 1u);

  Bytes flipped = viewer_.Seal(EncodeNack(kID, named));
  flipped[flipped.size() - 20] ^= 0x01;
  Bytes cut = viewer_.Seal(EncodeNack(kID, named));
  cut.resize(kSealedPrefix + kSealOverhead - 1);
  // Sequences the viewer has not used yet, so that only the seal can tell these apart: the
  // agent's own kind of datagram (sealed towards the viewer) sent back to it, and another key.
  SealedSender agentWay(key_, SealDirection::kToViewer, kID, 0);
  SealedSender otherKey(keyOf(10), SealDirection::kToAgent, kID, 0);
  for (int i = 0; i < 100; ++i) agentWay.SealOne(keepAlive(kID)), otherKey.SealOne(keepAlive(kID));
  const auto reflected = agentWay.SealOne(keepAlive(kID));
  const auto strangersKey = otherKey.SealOne(keepAlive(kID));
  Bytes misshapen = viewer_.Seal(keepAlive(kID));
  misshapen.resize(400, 0);  // longer than it was sealed: its tag is not where it says

  enum Field { kForged, kReplayed, kShort, kUnsealed };
  struct Case {
    const char* name;
    Bytes datagram;
    bool fromStranger;
    Field counted;
  };
  const std::vector<Case> cases = {
      {"a changed bit", flipped, false, kForged},
      {"the keep-alive replayed from another address", ka_, true, kReplayed},
      {"a NACK replayed by the viewer's own address", nack, false, kReplayed},
      {"cut short", cut, false, kShort},
      {"sealed the agent's way", Bytes(reflected.begin(), reflected.end()), true, kForged},
      {"under another key", Bytes(strangersKey.begin(), strangersKey.end()), true, kForged},
      {"longer than sealed", misshapen, false, kForged},
      {"an unsealed keep-alive from another address", keepAlive(kID), true, kUnsealed},
      {"an unsealed NACK from the viewer", EncodeNack(kID, named), false, kUnsealed},
  };
  Peer stranger;
  for (const auto& c : cases) {
    const SealDrops before = *h_->SealDropCounts();
    (c.fromStranger ? stranger : peer_).Send(mux_.Port(), c.datagram);
    const SealDrops after = DropsAfter(before);
    SealDrops want = before;
    (c.counted == kForged     ? want.forged
     : c.counted == kReplayed ? want.replayed
     : c.counted == kShort    ? want.shortOnes
                              : want.unsealed) += 1;
    EXPECT_EQ(after, want) << c.name << ": " << SealDropsText(after);
    // Nothing answered, acknowledged or resent, to anyone.
    EXPECT_FALSE(stranger.Recv(50ms)) << c.name;
    EXPECT_FALSE(peer_.Recv(50ms)) << c.name;
  }
  const auto after = h_->Figures();
  EXPECT_EQ(after.nacks, figures.nacks);
  EXPECT_EQ(after.resent, figures.resent);
  // The viewer's address stayed: the next frame goes to it alone.
  ASSERT_TRUE(h_->SendFrame(pattern(100), false, false));
  const auto next = peer_.Recv();
  ASSERT_TRUE(next);
  EXPECT_TRUE(viewer_.Open(*next));
  EXPECT_FALSE(stranger.Recv(100ms));
}

TEST(SealedHighwayOwnSocket, OpensWhatTheViewerSealsAndCountsTheRest) {
  const UdpSealKey key = keyOf(3);
  UdpHighway::Options o;
  o.seal = key;
  o.tick = 20ms;
  auto h = UdpHighway::Create(77, [](bool) {}, nullptr, o);
  ASSERT_GT(h->Port(), 0);
  Peer peer;
  SealedViewer viewer(key, 77);
  peer.Send(h->Port(), keepAlive(77));  // unsealed: not taken
  EXPECT_FALSE(peer.Recv(150ms));
  EXPECT_FALSE(h->IsActive());
  peer.Send(h->Port(), viewer.Seal(keepAlive(77)));
  const auto ack = peer.Recv();
  ASSERT_TRUE(ack);
  EXPECT_EQ(viewer.Open(*ack), (Bytes{'Q', 'V', 'O', 'K', 0, 0, 0, 77}));
  EXPECT_TRUE(h->IsActive());
  EXPECT_EQ(h->SealDropCounts()->unsealed, 1u);
  h->Close();
}

TEST(SealedLink, TwoLanesOfOneDirectionOpenAtOneReceiverAndEachKeepsItsReplayWindow) {
  const UdpSealKey key = keyOf(5);
  SealedSender media(key, SealDirection::kToViewer, 9, 0), replies(key, SealDirection::kToViewer, 9, 1);
  SealedReceiver in(key, SealDirection::kToViewer, 9);
  std::vector<Bytes> sent;
  for (int i = 0; i < 3000; ++i) {
    const Bytes inner = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
    const auto s = (i % 3 == 0 ? replies : media).SealOne(inner);
    sent.emplace_back(s.begin(), s.end());
    const auto opened = in.Open(sent.back());
    ASSERT_EQ(Bytes(opened.begin(), opened.end()), inner) << i;
  }
  // The lanes' sequences never meet: the same nonce twice would be the same sequence twice.
  std::set<Bytes> sequences;
  for (const auto& s : sent) sequences.insert(Bytes(s.begin() + 8, s.begin() + 16));
  EXPECT_EQ(sequences.size(), sent.size());
  EXPECT_TRUE(in.Open(sent[2997]).empty());  // a reply, replayed
  EXPECT_TRUE(in.Open(sent[2998]).empty());  // media, replayed
  EXPECT_EQ(in.Drops().replayed, 2u);
  EXPECT_EQ(in.Opened(), 3000u);
}

TEST(SealedLink, DropLinesComeAtMostOncePerGapAndOnlyWhenSomethingChanged) {
  SealedReceiver in(keyOf(1), SealDirection::kToAgent, 1);
  const auto t0 = Clock::now();
  EXPECT_FALSE(in.DueLine(t0));
  in.CountUnsealed();
  EXPECT_EQ(in.DueLine(t0), "forged=0 replayed=0 short=0 unsealed=1");
  in.CountUnsealed();
  EXPECT_FALSE(in.DueLine(t0 + 1s));
  EXPECT_EQ(in.DueLine(t0 + SealedReceiver::kLogGap), "forged=0 replayed=0 short=0 unsealed=2");
  EXPECT_FALSE(in.DueLine(t0 + 3 * SealedReceiver::kLogGap));  // nothing new
}

TEST(SealedLink, ASenderThatCannotSealSendsNothingOfTheBatch) {
  SealedSender out(keyOf(2), SealDirection::kToViewer, 1, 0);
  std::array<std::uint8_t, kSealedMaxInner + 1> tooBig{};
  iovec iov[2] = {{tooBig.data(), 16}, {tooBig.data(), tooBig.size()}};
  mmsghdr msgs[1] = {};
  msgs[0].msg_hdr.msg_iov = iov;
  msgs[0].msg_hdr.msg_iovlen = 2;
  EXPECT_FALSE(out.SealBatch(msgs));
  iov[1].iov_len = kSealedMaxInner - 16;
  EXPECT_TRUE(out.SealBatch(msgs));
  EXPECT_EQ(msgs[0].msg_hdr.msg_iovlen, 1u);
  EXPECT_EQ(msgs[0].msg_hdr.msg_iov->iov_len, kSealedMaxDatagram);
}

}  // namespace
}  // namespace qrc
