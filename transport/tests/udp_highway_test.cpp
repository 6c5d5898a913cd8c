#include "transport/udp_highway.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <numeric>
#include <random>
#include <thread>

#include "base/big_endian.h"
#include "transport/tests/udp_test_peer.h"
#include "transport/udp_reassembler.h"

namespace qrc {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The viewer: a loopback UDP socket that sends keep-alives and collects datagrams.
class Viewer : public qrc::testing::UdpTestPeer {
 public:
  void SendTo(int port, const Bytes& d) { Send(port, d); }
  void KeepAlive(int port, std::uint32_t id) {
    Bytes ka = {'Q', 'V', 'U', 'P', 0, 0, 0, 0};
    WriteBigEndian32(&ka[4], id);
    Send(port, ka);
  }
};

Bytes ack(std::uint32_t id) {
  return {'Q',
          'V',
          'O',
          'K',
          static_cast<std::uint8_t>(id >> 24),
          static_cast<std::uint8_t>(id >> 16),
          static_cast<std::uint8_t>(id >> 8),
          static_cast<std::uint8_t>(id)};
}

Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return b;
}

class HighwayTest : public ::testing::Test {
 protected:
  // A fresh transport on the test's own demultiplexer, made up by one keep-alive.
  std::shared_ptr<UdpHighway> Up(std::uint32_t id = 7) {
    auto h = UdpHighway::Create(id, [this](bool up) { states_.push_back(up); }, &mux_, {});
    viewer_.KeepAlive(mux_.Port(), id);
    EXPECT_EQ(viewer_.Recv(), ack(id));
    return h;
  }
  std::vector<Bytes> Drain(std::size_t n) {
    std::vector<Bytes> out;
    while (out.size() < n) {
      auto d = viewer_.Recv();
      if (!d) break;
      out.push_back(*d);
    }
    return out;
  }

  sharedUDPMux mux_{0};
  Viewer viewer_;
  std::vector<bool> states_;
};

TEST_F(HighwayTest, FragmentHeadersAndParityLayout) {
  auto h = Up();
  ASSERT_TRUE(h->SendFrame(pattern(1321), false, true));
  auto d = Drain(3);
  ASSERT_EQ(d.size(), 3u);
  const Bytes head0 = {0x51, 0x56, 1, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0x05, 0x29};
  const Bytes head1 = {0x51, 0x56, 1, 2, 0, 0, 0, 1, 0, 1, 0, 2, 0, 0, 0x05, 0x29};
  const Bytes parity = {0x51, 0x56, 2, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0x05, 0x29};
  EXPECT_EQ(Bytes(d[0].begin(), d[0].begin() + 16), head0);
  EXPECT_EQ(d[0].size(), 1336u);
  EXPECT_EQ(Bytes(d[1].begin(), d[1].begin() + 16), head1);
  EXPECT_EQ(d[1].size(), 17u);
  EXPECT_EQ(Bytes(d[2].begin(), d[2].begin() + 16), parity);
  EXPECT_EQ(d[2].size(), 1336u);

  ASSERT_TRUE(h->SendFrame(pattern(1320), true, false));  // one datagram, no parity
  d = Drain(1);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].size(), 1336u);
  EXPECT_EQ(d[0][3], 1);  // audio
  EXPECT_EQ(d[0][7], 2);  // frame ids run across audio and video
  EXPECT_FALSE(viewer_.Recv(100ms));

  ASSERT_TRUE(h->SendFrame(pattern(9 * 1320), false, false));
  d = Drain(10);
  ASSERT_EQ(d.size(), 10u);
  std::vector<int> kinds;
  for (const auto& x : d) kinds.push_back(x[2]);
  EXPECT_EQ(kinds, (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1, 2, 1}));
  EXPECT_EQ(d[8][9], 0);  // parity of group 0
  EXPECT_EQ(d[9][9], 8);  // fragment 8 alone in group 1: no parity
  EXPECT_EQ(d[2][7], 3);

  EXPECT_TRUE(h->SendFrame({}, false, false));  // nothing to send, no frame id used
  EXPECT_TRUE(h->SendFrame(pattern(600 * 1320), false, false));
  EXPECT_FALSE(h->SendFrame(pattern(600 * 1320 + 1), false, false));
  d = Drain(600 + 75);
  EXPECT_EQ(d.size(), 675u);
  EXPECT_EQ(d.back()[7], 4);
  h->Close();
}

TEST_F(HighwayTest, ReassemblerRepairsAnyOneLostFragmentPerGroup) {
  auto h = Up();
  const Bytes packet = pattern(20 * 1320 - 77, 9);  // groups of 8, 8 and 4
  ASSERT_TRUE(h->SendFrame(packet, false, true));
  const auto datagrams = Drain(23);
  ASSERT_EQ(datagrams.size(), 23u);
  for (std::size_t drop = 0; drop < datagrams.size(); ++drop) {
    UdpReassembler r;
    std::optional<ReassembledFrame> got;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      if (i == drop) continue;
      if (auto f = r.Add(datagrams[i])) got = f;
    }
    ASSERT_TRUE(got) << "dropped " << drop;
    EXPECT_EQ(got->bytes, packet) << "dropped " << drop;
    EXPECT_EQ(got->flags, 2);
    EXPECT_EQ(got->repaired, datagrams[drop][2] == 1 ? 1 : 0);
  }
  // A complete frame stays complete: a late parity datagram does not start a new one.
  {
    UdpReassembler r;
    for (std::size_t i = 0; i < datagrams.size(); ++i) r.Add(datagrams[i]);
    EXPECT_EQ(r.Incomplete(), 0u);
  }
  // Two losses in one group cannot be repaired.
  UdpReassembler r;
  std::optional<ReassembledFrame> got;
  for (std::size_t i = 2; i < datagrams.size(); ++i) got = r.Add(datagrams[i]);
  EXPECT_FALSE(got);
  h->Close();
}

// Fragments of sizes the sender never makes: a parity shorter than a data fragment once made
// the repair XOR write past the parity's end (found by fuzzing, udp_fuzz). They are ignored,
// and the frame is still rebuilt from the well-formed ones.
TEST(UdpReassemblerHostile, FragmentsOfOddSizesTakeNoPartInARepair) {
  const auto frag = [](std::uint8_t kind, std::uint16_t index, std::size_t bodySize,
                       std::uint8_t fill) {
    Bytes d = {'Q', 'V', kind, 0, 0,    0,   0, 7, 0, static_cast<std::uint8_t>(index),
               0,   2,   0,    0, 0x05, 0x28};  // frame 7, 2 fragments, 1320 bytes in all
    d.resize(16 + bodySize, fill);
    return d;
  };
  struct Case {
    const char* name;
    std::vector<Bytes> datagrams;
    bool complete;
  } cases[] = {
      {"short parity, long data", {frag(2, 0, 3, 0), frag(1, 1, 1320, 1)}, false},
      {"data past one payload", {frag(1, 0, 1400, 1), frag(2, 0, 1320, 0)}, false},
      {"long parity", {frag(2, 0, 1500, 0), frag(1, 1, 100, 1)}, false},
      {"odd ones, then the real ones",
       {frag(2, 0, 3, 0), frag(1, 0, 1400, 1), frag(1, 0, 1220, 1), frag(1, 1, 100, 2)},
       true},
  };
  for (const auto& c : cases) {
    UdpReassembler r;
    std::optional<ReassembledFrame> got;
    for (const auto& d : c.datagrams) {
      if (auto f = r.Add(d)) got = f;
    }
    EXPECT_EQ(got.has_value(), c.complete) << c.name;
    if (got) {
      EXPECT_EQ(got->bytes.size(), 1320u) << c.name;
    }
  }
}

// A datagram as the sender makes it: kind, flags, frame id, index, count, frame length.
Bytes fragment(std::uint8_t kind, std::uint32_t id, std::uint16_t index, std::uint16_t count,
               std::uint32_t length, std::size_t bodySize, std::uint8_t fill = 0) {
  Bytes d = {'Q',
             'V',
             kind,
             0,
             static_cast<std::uint8_t>(id >> 24),
             static_cast<std::uint8_t>(id >> 16),
             static_cast<std::uint8_t>(id >> 8),
             static_cast<std::uint8_t>(id),
             static_cast<std::uint8_t>(index >> 8),
             static_cast<std::uint8_t>(index),
             static_cast<std::uint8_t>(count >> 8),
             static_cast<std::uint8_t>(count),
             static_cast<std::uint8_t>(length >> 24),
             static_cast<std::uint8_t>(length >> 16),
             static_cast<std::uint8_t>(length >> 8),
             static_cast<std::uint8_t>(length)};
  d.resize(16 + bodySize, fill);
  return d;
}

// One forged datagram with frame id 0xFFFFFFFF froze UDP video for the rest of the session,
// and spoofed fragments of frames with 65535 fragments took the viewer to 507 MiB.
TEST(UdpReassemblerHostile, ForgedDatagramsNeitherFreezeTheStreamNorGrowWithoutBound) {
  auto single = [](std::uint32_t id) { return fragment(1, id, 0, 1, 100, 100, 7); };
  struct Case {
    const char* name;
    std::vector<Bytes> before;  // then frames 1..40 of the real stream must all come through
  } cases[] = {
      {"far future id", {single(0xFFFFFFFF)}},
      {"far future ids, scattered", {single(0xFFFFFFF0), single(5000000), single(77777777)}},
      {"fifteen in a row far ahead", std::vector<Bytes>(15, single(900000))},
      {"count past the largest frame", {fragment(1, 2, 0, 65535, 65535 * 1320, 1320)}},
      {"length beyond the fragments", {fragment(1, 2, 0, 2, 5000, 1320)}},
      {"index outside the frame", {fragment(1, 2, 9, 2, 2000, 1320), fragment(2, 2, 1, 2, 2000, 1320)}},
      {"no fragments", {fragment(1, 2, 0, 0, 0, 0)}},
      {"another count for the same frame", {fragment(1, 3, 0, 3, 100, 100)}},
  };
  for (const auto& c : cases) {
    UdpReassembler r;
    for (const auto& d : c.before) EXPECT_FALSE(r.Add(d)) << c.name;
    int delivered = 0;
    for (std::uint32_t id = 1; id <= 40; ++id) {
      auto f = r.Add(single(id));
      if (f && f->bytes == Bytes(100, 7)) ++delivered;
    }
    EXPECT_EQ(delivered, 40) << c.name;
    EXPECT_EQ(r.Newest(), 40u) << c.name;
  }
}

TEST(UdpReassemblerHostile, MemoryStaysBoundedUnderAFloodOfSpoofedFragments) {
  UdpReassembler r;
  std::size_t most = 0;
  // 990k fragments of frames that never complete: every id near the window, the largest
  // count the sender uses, one fragment of each group missing twice over.
  for (std::uint32_t n = 0; n < 990000; ++n) {
    const std::uint32_t id = 1 + n / 500 % 64;
    const auto index = static_cast<std::uint16_t>(2 + n % 500 / 8 * 8 + n % 6);
    r.Add(fragment(1, id, index, 600, 600 * 1320, 1320));
    most = std::max(most, r.BufferedBytes());
  }
  EXPECT_LE(most, UdpReassembler::kMaxBufferedBytes);
  EXPECT_LE(r.Incomplete(), UdpReassembler::kWindow + 1);
  // The real stream still gets through afterwards.
  auto f = r.Add(fragment(1, 70, 0, 1, 10, 10, 3));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->bytes, Bytes(10, 3));
}

TEST(UdpReassemblerHostile, AStreamWhoseIdsReallyJumpedIsFollowedAgain) {
  UdpReassembler r;
  for (std::uint32_t id = 1; id <= 5; ++id) ASSERT_TRUE(r.Add(fragment(1, id, 0, 1, 4, 4)));
  // Frames lost for a long while: the ids went on 100000 further.
  int delivered = 0;
  for (std::uint32_t id = 100000; id < 100000 + 40; ++id) {
    delivered += r.Add(fragment(1, id, 0, 1, 4, 4)).has_value();
  }
  EXPECT_EQ(delivered, 40 - UdpReassembler::kResyncRun + 1);
  EXPECT_EQ(r.Newest(), 100039u);
}

TEST_F(HighwayTest, KeepAlivesAckOnlyKnownSessions) {
  auto h = Up(42);
  viewer_.KeepAlive(mux_.Port(), 43);
  EXPECT_FALSE(viewer_.Recv(200ms));
  viewer_.SendTo(mux_.Port(), {'Q', 'V', 'U', 'P', 0, 0, 0});  // short: ignored
  EXPECT_FALSE(viewer_.Recv(200ms));
  h->Close();
  viewer_.KeepAlive(mux_.Port(), 42);  // closed: unregistered
  EXPECT_FALSE(viewer_.Recv(200ms));
  EXPECT_FALSE(h->SendFrame(pattern(10), false, false));
  EXPECT_FALSE(h->IsActive());
}

TEST_F(HighwayTest, UpAndDownOncePerChange) {
  std::mutex m;
  std::vector<bool> states;
  auto h = UdpHighway::Create(5,
                              [&](bool up) {
                                std::lock_guard lk(m);
                                states.push_back(up);
                              },
                              &mux_, {.tick = 20ms, .timeout = 300ms});
  EXPECT_FALSE(h->SendFrame(pattern(10), false, false));  // no viewer yet
  for (int i = 0; i < 5; ++i) {
    viewer_.KeepAlive(mux_.Port(), 5);
    ASSERT_EQ(viewer_.Recv(), ack(5));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(h->IsActive());
  std::this_thread::sleep_for(500ms);  // keep-alives stopped
  EXPECT_FALSE(h->IsActive());
  EXPECT_FALSE(h->SendFrame(pattern(10), false, false));
  viewer_.KeepAlive(mux_.Port(), 5);
  ASSERT_EQ(viewer_.Recv(), ack(5));
  std::this_thread::sleep_for(50ms);
  h->Close();
  std::lock_guard lk(m);
  EXPECT_EQ(states, (std::vector<bool>{true, false, true}));
}

TEST(HighwayFallback, OwnSocketWhenNoSharedOne) {
  std::vector<bool> states;
  std::mutex m;
  auto h = UdpHighway::Create(9,
                              [&](bool up) {
                                std::lock_guard lk(m);
                                states.push_back(up);
                              },
                              nullptr, {.tick = 20ms, .timeout = 300ms});
  ASSERT_GT(h->Port(), 0);
  Viewer v;
  v.SendTo(h->Port(), {'Q', 'V', 'U', 'P', 0, 0, 0, 8});  // another session's id
  EXPECT_FALSE(v.Recv(200ms));
  v.KeepAlive(h->Port(), 9);
  EXPECT_EQ(v.Recv(), ack(9));
  ASSERT_TRUE(h->SendFrame(pattern(3000), false, false));
  UdpReassembler r;
  std::optional<ReassembledFrame> got;
  for (int i = 0; i < 4; ++i) {
    auto d = v.Recv();
    ASSERT_TRUE(d);
    if (auto f = r.Add(*d)) got = f;
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, pattern(3000));
  std::this_thread::sleep_for(500ms);
  h->Close();
  std::lock_guard lk(m);
  EXPECT_EQ(states, (std::vector<bool>{true, false}));
}

TEST(SharedMux, BusyPortFallsBackAndKVMDatagramsAreCut) {
  sharedUDPMux first(0);
  ASSERT_TRUE(first.HasSocket());
  sharedUDPMux second(first.Port());  // taken: a system-chosen port instead
  ASSERT_TRUE(second.HasSocket());
  EXPECT_NE(second.Port(), first.Port());

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<int, std::size_t>> got;
  sockaddr_in from{};
  const KVMKey key = {1, 2, 3, 4, 5, 6, 7, 8};
  second.RegisterKVM(key,
                     [&](std::uint8_t kind, std::span<const std::uint8_t> d, const sockaddr_in& f) {
                       std::lock_guard lk(m);
                       got.emplace_back(kind, d.size());
                       from = f;
                       cv.notify_all();
                     });
  Viewer v;
  Bytes dgram = {'Q', 'V', 'K', 'm', 1, 2, 3, 4, 5, 6, 7, 8};
  dgram.resize(600, 0xEE);
  v.SendTo(second.Port(), dgram);
  Bytes other = dgram;
  other[11] = 9;  // unknown key: nobody hears it
  v.SendTo(second.Port(), other);
  {
    std::unique_lock lk(m);
    ASSERT_TRUE(cv.wait_for(lk, 2s, [&] { return !got.empty(); }));
  }
  EXPECT_EQ(got[0], std::make_pair(int{'m'}, std::size_t{512}));
  std::error_code ec;
  const Bytes reply = {'Q', 'V', 'K', 'r'};
  EXPECT_EQ(second.WriteToUDP(reply, from, ec), 4u);
  EXPECT_FALSE(ec);
  EXPECT_EQ(v.Recv(), reply);
  second.UnregisterKVM(key);
  v.SendTo(second.Port(), dgram);
  std::this_thread::sleep_for(100ms);
  std::lock_guard lk(m);
  EXPECT_EQ(got.size(), 1u);
}

// Waits up to `limit` for `done`; the lock is taken around every look.
template <class Pred>
bool waitFor(std::mutex& m, std::condition_variable& cv, Pred done,
             std::chrono::milliseconds limit = 5s) {
  std::unique_lock lk(m);
  return cv.wait_for(lk, limit, done);
}

// One state handler whose first report of `hold` waits until the test lets it go, the way a
// session stuck in a slow write would.
struct HeldHandler {
  std::mutex m;
  std::condition_variable cv;
  bool hold = true;
  bool entered = false, released = false, returned = false;
  std::vector<bool> states;

  UdpHighway::StateHandler Make(bool holdOn) {
    return [this, holdOn](bool up) {
      std::unique_lock lk(m);
      states.push_back(up);
      if (up == holdOn && hold) {
        hold = false;
        entered = true;
        cv.notify_all();
        cv.wait_for(lk, 5s, [&] { return released; });
        returned = true;
        cv.notify_all();
      }
    };
  }
  void Release() {
    std::lock_guard lk(m);
    released = true;
    cv.notify_all();
  }
};

TEST_F(HighwayTest, ReceiveThreadNeverWaitsForAStateHandler) {
  HeldHandler slow;
  auto a = UdpHighway::Create(1, slow.Make(true), &mux_, {});
  std::mutex m;
  std::condition_variable cv;
  std::vector<bool> bStates;
  auto b = UdpHighway::Create(2,
                              [&](bool up) {
                                std::lock_guard lk(m);
                                bStates.push_back(up);
                                cv.notify_all();
                              },
                              &mux_, {});
  viewer_.KeepAlive(mux_.Port(), 1);
  EXPECT_EQ(viewer_.Recv(), ack(1));
  ASSERT_TRUE(waitFor(slow.m, slow.cv, [&] { return slow.entered; }));
  // A's handler is stuck; B's keep-alive is still answered and B still comes up.
  viewer_.KeepAlive(mux_.Port(), 2);
  EXPECT_EQ(viewer_.Recv(1s), ack(2));
  EXPECT_TRUE(waitFor(
      m, cv, [&] { return !bStates.empty(); }, 1s));
  slow.Release();
  a->Close();
  b->Close();
}

TEST_F(HighwayTest, ClosingTheOlderOfTwoTransportsWithOneIdKeepsTheNewer) {
  auto older = UdpHighway::Create(11, nullptr, &mux_, {});
  auto newer = UdpHighway::Create(11, nullptr, &mux_, {});
  older->Close();
  viewer_.KeepAlive(mux_.Port(), 11);
  EXPECT_EQ(viewer_.Recv(), ack(11));
  EXPECT_TRUE(newer->IsActive());
  newer->Close();
}

TEST(SharedMux, GoingAwayTakesItsRegisteredTransportsWithIt) {
  std::atomic<int> reports{0};
  {
    sharedUDPMux mux(0);
    ASSERT_TRUE(mux.HasSocket());
    for (std::uint32_t id = 1; id <= 3; ++id) {
      UdpHighway::Create(id, [&](bool) { ++reports; }, &mux, {.tick = 5ms});  // held by the table
    }
  }
  EXPECT_EQ(reports.load(), 0);
}

// Both kinds of socket: shared (the worker reports down) and own (the worker reports both).
class HighwayLifetime : public ::testing::TestWithParam<bool> {
 protected:
  bool Shared() const { return GetParam(); }
  std::shared_ptr<UdpHighway> Make(std::uint32_t id, UdpHighway::StateHandler h,
                                   UdpHighway::Options o = {}) {
    return UdpHighway::Create(id, std::move(h), Shared() ? &mux_ : nullptr, o);
  }
  sharedUDPMux mux_{0};
  Viewer viewer_;
};

TEST_P(HighwayLifetime, CloseWaitsForAReportInProgressAndSilencesTheHandler) {
  HeldHandler slow;
  auto h = Make(21, slow.Make(true));
  viewer_.KeepAlive(h->Port(), 21);
  EXPECT_EQ(viewer_.Recv(), ack(21));
  ASSERT_TRUE(waitFor(slow.m, slow.cv, [&] { return slow.entered; }));
  auto closing = std::async(std::launch::async, [&] {
    h->Close();
    std::lock_guard lk(slow.m);
    return slow.returned;  // the report had finished when Close returned
  });
  EXPECT_EQ(closing.wait_for(200ms), std::future_status::timeout);
  slow.Release();
  ASSERT_EQ(closing.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(closing.get());
  std::lock_guard lk(slow.m);
  EXPECT_EQ(slow.states, std::vector<bool>{true});
}

// A session-like owner: it holds its transport and closes it when it goes. The handler reaches
// it through a weak pointer, so the handler may end up holding the last reference.
struct Owner {
  std::shared_ptr<UdpHighway> udp;
  std::function<void()> onGone;
  ~Owner() {
    if (udp) udp->Close();
    udp.reset();
    if (onGone) onGone();
  }
};

TEST_P(HighwayLifetime, LastReferenceDroppedInsideTheHandler) {
  std::mutex m;
  std::condition_variable cv;
  bool inHandler = false, ownerDropped = false, gone = false;
  auto owner = std::make_shared<Owner>();
  owner->onGone = [&] {
    std::lock_guard lk(m);
    gone = true;
    cv.notify_all();
  };
  std::weak_ptr<Owner> weak = owner;
  owner->udp = Make(31,
                    [&, weak](bool up) {
                      if (up) return;
                      auto sp = weak.lock();
                      if (!sp) return;
                      std::unique_lock lk(m);
                      inHandler = true;
                      cv.notify_all();
                      cv.wait_for(lk, 5s, [&] { return ownerDropped; });
                      // `sp` is now the last reference: the owner and its transport go when it
                      // does.
                    },
                    {.tick = 20ms, .timeout = 100ms});
  viewer_.KeepAlive(owner->udp->Port(), 31);
  EXPECT_EQ(viewer_.Recv(), ack(31));
  ASSERT_TRUE(waitFor(m, cv, [&] { return inHandler; }));  // down after the keep-alive stopped
  {
    std::lock_guard lk(m);
    owner.reset();
    ownerDropped = true;
    cv.notify_all();
  }
  ASSERT_TRUE(waitFor(m, cv, [&] { return gone; }));
  // The transport's thread ends on its own; a fresh transport works as before.
  auto next = Make(32, nullptr);
  viewer_.KeepAlive(next->Port(), 32);
  EXPECT_EQ(viewer_.Recv(), ack(32));
  next->Close();
}

INSTANTIATE_TEST_SUITE_P(Sockets, HighwayLifetime, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Shared" : "Own"; });

// Sessions open and close on several threads while a sender fires keep-alives at random ids on
// the shared socket; transports come up and go down many times over. Meant for the sanitizer
// builds: a report racing a teardown shows there as a use after free or a data race.
TEST(HighwayTeardown, SessionsComeAndGoUnderAKeepAliveStorm) {
  constexpr int kThreads = 4;
  constexpr std::uint32_t kIdsPerThread = 6;
  sharedUDPMux mux(0);
  ASSERT_TRUE(mux.HasSocket());
  std::atomic<bool> stop{false};
  std::atomic<int> reports{0}, lateReports{0}, outOfOrder{0};

  std::thread sender([&] {
    Viewer v;
    std::minstd_rand rng(7);
    while (!stop) {
      v.KeepAlive(mux.Port(), 1 + rng() % (kThreads * kIdsPerThread));
      std::this_thread::sleep_for(20us);
    }
  });

  struct Session {
    std::shared_ptr<UdpHighway> udp;
    std::atomic<bool> closeReturned{false};
    std::mutex m;
    std::optional<bool> last;
    ~Session() {
      if (udp) udp->Close();
    }
  };
  auto opener = [&](int t) {
    std::minstd_rand rng(100 + t);
    const auto end = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < end) {
      auto s = std::make_shared<Session>();
      std::weak_ptr<Session> weak = s;
      const std::uint32_t id = 1 + t * kIdsPerThread + rng() % kIdsPerThread;
      s->udp = UdpHighway::Create(id,
                                  [&, weak](bool up) {
                                    auto sp = weak.lock();
                                    if (!sp) return;
                                    ++reports;
                                    if (sp->closeReturned) ++lateReports;
                                    {
                                      std::lock_guard lk(sp->m);
                                      if (sp->last == up || (!sp->last && !up)) ++outOfOrder;
                                      sp->last = up;
                                    }
                                    std::this_thread::yield();
                                    if (sp->closeReturned) ++lateReports;
                                  },
                                  &mux, {.tick = 1ms, .timeout = 4ms});
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 6000));
      if (rng() % 2) {
        s->udp->Close();
        s->closeReturned = true;
      }
      s.reset();  // a handler in progress may hold the last reference
    }
  };
  std::vector<std::thread> openers;
  for (int t = 0; t < kThreads; ++t) openers.emplace_back(opener, t);
  for (auto& t : openers) t.join();
  stop = true;
  sender.join();
  EXPECT_GT(reports.load(), 0);
  EXPECT_EQ(lateReports.load(), 0);
  EXPECT_EQ(outOfOrder.load(), 0);
}

TEST(LanAddress, DottedIPv4) {
  const std::string ip = getLanIPv4();
  in_addr a;
  EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
}

}  // namespace
}  // namespace qrc
