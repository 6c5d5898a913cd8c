#include "session/udp_highway.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <numeric>
#include <thread>

#include "session/udp_reassembler.h"

namespace qrc {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The viewer: a loopback UDP socket that sends keep-alives and collects datagrams.
class Viewer {
 public:
  Viewer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int rcv = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  }
  ~Viewer() { ::close(fd_); }
  void SendTo(int port, const Bytes& d) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  void KeepAlive(int port, std::uint32_t id) {
    SendTo(port, {'Q', 'V', 'U', 'P', static_cast<std::uint8_t>(id >> 24),
                  static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 8),
                  static_cast<std::uint8_t>(id)});
  }
  std::optional<Bytes> Recv(std::chrono::milliseconds timeout = 2s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    Bytes b(2048);
    const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return b;
  }
  int Port() const {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
  }

 private:
  int fd_;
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

TEST(LanAddress, DottedIPv4) {
  const std::string ip = getLanIPv4();
  in_addr a;
  EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
}

}  // namespace
}  // namespace qrc
