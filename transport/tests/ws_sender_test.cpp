// The one writer of a WebSocket over a socket pair: order, the lanes, the backlog cap, the
// status of a failed write, and that neither the sender nor the connection keeps the other
// alive; and the last words of a connection whose write missed its deadline, over TCP.
#include "transport/ws_sender.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "transport/tcp_path.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace qrc {
namespace {

using namespace std::chrono_literals;

struct Pair {
  std::shared_ptr<WSConn> ws;
  int peer = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ws = std::make_shared<WSConn>(fds[0], "");
    peer = fds[1];
  }
  ~Pair() { ::close(peer); }
  // Reads `n` bytes from the peer's end.
  std::string Read(std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      const ssize_t got = ::read(peer, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
};

TEST(WSSender, FramesLeaveInOrderAndRepliesComeThroughIt) {
  Pair p;
  auto s = std::make_shared<WSSender>(p.ws, 1 << 20);
  WSSender::AttachReplies(s, *p.ws);
  EXPECT_TRUE(s->Text("one"));
  EXPECT_TRUE(s->Send(kWSOpBinary, "2"));
  EXPECT_EQ(p.Read(5 + 3), std::string("\x81\x03one\x82\x01", 7) + "2");
  s->Stop();
  EXPECT_FALSE(s->Text("late"));
  EXPECT_FALSE(s->Status());
}

TEST(WSSender, ABacklogOverItsCapClosesTheConnection) {
  Pair p;
  WSSender s(p.ws, 64 << 10);
  // The peer reads nothing: the socket buffer fills, then the backlog.
  bool refused = false;
  for (int i = 0; i < 10000 && !refused; ++i) refused = !s.Text(std::string(16 << 10, 'x'));
  EXPECT_TRUE(refused);
  s.Stop();
  WSConn::Message m;
  EXPECT_TRUE(p.ws->ReadMessage(m));  // closed: the reader wakes with an error
}

TEST(WSSender, AFailedWriteIsItsStatus) {
  Pair p;
  WSSender s(p.ws, 1 << 20);
  ::shutdown(p.peer, SHUT_RDWR);
  p.ws->Close();
  s.Text("lost");
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!s.Status() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(s.Status());
  EXPECT_FALSE(s.Text("after"));
}

TEST(WSSender, NeitherKeepsTheOtherAlive) {
  std::weak_ptr<WSConn> conn;
  std::weak_ptr<WSSender> sender;
  {
    Pair p;
    auto s = std::make_shared<WSSender>(p.ws, 1 << 20);
    WSSender::AttachReplies(s, *p.ws);
    conn = p.ws;
    sender = s;
  }
  EXPECT_TRUE(conn.expired());
  EXPECT_TRUE(sender.expired());
}

// Server frames from the peer's bytes (opcode, payload), as many as `n` bytes hold.
std::vector<std::pair<int, std::string>> frames(const std::string& bytes) {
  std::vector<std::pair<int, std::string>> out;
  std::size_t at = 0;
  while (at + 2 <= bytes.size()) {
    const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    std::uint64_t len = b(at + 1) & 0x7F;
    std::size_t head = 2;
    if (len >= 126) {
      const std::size_t n = len == 126 ? 2 : 8;
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = len << 8 | b(at + 2 + i);
      head += n;
    }
    if (at + head + len > bytes.size()) break;
    out.emplace_back(b(at) & 0x0F, bytes.substr(at + head, len));
    at += head + len;
  }
  return out;
}

MediaPacket packet(char kind, std::size_t size, char fill) {
  MediaPacket p;
  p.payload = MediaBuffer(size);
  std::memset(p.payload.Payload(), fill, size);
  std::memset(p.payload.Header(), kind, MediaBuffer::kHeaderSize);
  p.isAudio = kind == 'A';
  return p;
}

TEST(SendLanes, ControlIsNeverDroppedAndGoesFirstMediaIsTried) {
  SendLanes lanes({64, 2, 3});
  MediaPacket v[3] = {packet('H', 1, '1'), packet('H', 1, '2'), packet('H', 1, '3')};
  EXPECT_TRUE(lanes.TryPutVideo(v[0]));
  EXPECT_TRUE(lanes.TryPutVideo(v[1]));
  EXPECT_FALSE(lanes.TryPutVideo(v[2]));  // full: left with the caller
  EXPECT_FALSE(v[2].payload.Empty());
  for (int i = 0; i < 3; ++i) {
    auto a = packet('A', 1, 'a');
    EXPECT_TRUE(lanes.TryPutAudio(a));
  }
  auto a = packet('A', 1, 'a');
  EXPECT_FALSE(lanes.TryPutAudio(a));
  // Control frames are taken in whatever room media left, up to their own byte cap.
  EXPECT_TRUE(lanes.PutControl({kWSOpText, std::string(40, 'x')}));
  EXPECT_TRUE(lanes.PutControl({kWSOpPong, std::string(24, 'y')}));
  EXPECT_FALSE(lanes.PutControl({kWSOpText, "z"}));
  auto first = lanes.Take(), second = lanes.Take();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(std::get<ControlFrame>(*first).payload, std::string(40, 'x'));
  EXPECT_EQ(std::get<ControlFrame>(*second).opcode, kWSOpPong);
  EXPECT_TRUE(lanes.PutControl({kWSOpText, "z"}));  // room again
  // A key picture replaces what waits; Stop drops media but lets control out.
  lanes.ReplaceVideoWith(packet('H', 1, 'K'));
  EXPECT_EQ(lanes.VideoQueued(), 1u);
  lanes.Stop();
  auto last = lanes.Take();
  ASSERT_TRUE(last && std::holds_alternative<ControlFrame>(*last));
  EXPECT_FALSE(lanes.Take());
  EXPECT_FALSE(lanes.PutControl({kWSOpText, "late"}));
  auto late = packet('H', 1, 'L');
  EXPECT_FALSE(lanes.TryPutVideo(late));
}

// The writer is held in a long control frame the peer does not read; what is queued meanwhile
// leaves in lane order, control first, and media leaves as the very bytes the capture wrote.
TEST(WSSender, ControlOvertakesMediaWhichLeavesUncopied) {
  Pair p;
  std::vector<const std::uint8_t*> seen;
  std::mutex seenMu;
  WSSender::Options o;
  o.room = {1 << 20, 2, 16};
  o.route = [&](const MediaPacket& m) {
    std::lock_guard lk(seenMu);
    seen.push_back(m.payload.Packet().data());
    return m.payload.Packet()[0] == 'U';  // this one takes another way
  };
  WSSender s(p.ws, std::move(o));
  const std::string big(1 << 20, 'B');
  EXPECT_TRUE(s.Text(big));
  pollfd pf{p.peer, POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 2000), 1);  // the writer took it and is stuck in it
  auto v1 = packet('H', 3000, '1'), v2 = packet('H', 5, '2'), v3 = packet('H', 5, '3');
  auto u = packet('U', 5, 'u');
  const std::vector<const std::uint8_t*> sent = {v1.payload.Packet().data(),
                                                 v2.payload.Packet().data(),
                                                 u.payload.Packet().data()};
  EXPECT_TRUE(s.Lanes().TryPutVideo(v1));
  EXPECT_TRUE(s.Lanes().TryPutVideo(v2));
  EXPECT_FALSE(s.Lanes().TryPutVideo(v3));  // the lane holds two
  EXPECT_TRUE(s.Text("after"));
  EXPECT_TRUE(s.Lanes().TryPutAudio(u));
  const std::string wire = p.Read(10 + big.size() + 7 + 4 + 8 + 3000 + 2 + 8 + 5);
  const auto got = frames(wire);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].second, big);
  EXPECT_EQ(got[1], (std::pair<int, std::string>{kWSOpText, "after"}));
  EXPECT_EQ(got[2].first, kWSOpBinary);
  EXPECT_EQ(got[2].second, std::string(8, 'H') + std::string(3000, '1'));
  EXPECT_EQ(got[3].second, std::string(8, 'H') + std::string(5, '2'));
  s.Stop();
  std::lock_guard lk(seenMu);
  std::vector<const std::uint8_t*> sortedSeen = seen, sortedSent = sent;
  std::sort(sortedSeen.begin(), sortedSeen.end());
  std::sort(sortedSent.begin(), sortedSent.end());
  EXPECT_EQ(sortedSeen, sortedSent);  // the buffers the capture filled, not copies
}

TEST(WSSender, AControlBacklogOverItsCapClosesEvenWithMediaLanes) {
  Pair p;
  WSSender::Options o;
  o.room = {64 << 10, 2, 16};
  WSSender s(p.ws, std::move(o));
  bool refused = false;
  for (int i = 0; i < 10000 && !refused; ++i) refused = !s.Text(std::string(16 << 10, 'x'));
  EXPECT_TRUE(refused);
  auto v = packet('H', 5, 'v');
  s.Stop();
  EXPECT_FALSE(s.Lanes().TryPutVideo(v));
  WSConn::Message m;
  EXPECT_TRUE(p.ws->ReadMessage(m));
}

// The path stalls in the middle of a picture and comes back: the picture under way finishes,
// but what was queued meanwhile is dropped, and every picture after it until a key picture
// queued once the path was back; the owner is told once, and asks no key picture while the
// writer is stuck.
TEST(WSSender, AfterAStallTheViewerGetsTheNextKeyPictureNotTheQueue) {
  Pair p;
  std::atomic<int> skipped{0};
  WSSender::Options o;
  o.room = {1 << 20, 2, 16};
  o.stallAfter = 150ms;
  o.onVideoSkipped = [&] { ++skipped; };
  WSSender s(p.ws, std::move(o));
  EXPECT_FALSE(s.Stalled());
  auto big = packet('H', 2 << 20, 'B');  // far more than the socket pair holds
  ASSERT_TRUE(s.Lanes().TryPutVideo(big));
  pollfd pf{p.peer, POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 2000), 1);
  auto oldP = packet('H', 5, 'o'), oldKey = packet('H', 6, 'k');
  oldKey.isKey = true;
  EXPECT_TRUE(s.Lanes().TryPutVideo(oldP));
  std::this_thread::sleep_for(250ms);
  EXPECT_TRUE(s.Stalled());
  EXPECT_TRUE(s.Lanes().TryPutVideo(oldKey));  // made while the path took nothing: stale too
  // The path comes back: the peer reads the big picture whole.
  EXPECT_EQ(p.Read(10 + 8 + (2 << 20)).size(), 10u + 8 + (2 << 20));
  // Once the writer has dropped the stale two, a picture after them that is not a key
  // picture is dropped as well; the key picture after it leaves, and what follows it.
  for (int i = 0; i < 200 && skipped.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(s.Stalled());
  auto lateP = packet('H', 7, 'p'), key = packet('H', 8, 'K'), next = packet('H', 9, 'n');
  key.isKey = true;
  for (auto* m : {&lateP, &key, &next}) {
    for (int i = 0; i < 200 && !s.Lanes().TryPutVideo(*m); ++i) std::this_thread::sleep_for(5ms);
  }
  const auto got = frames(p.Read(2 * 2 + 2 * 8 + 8 + 9));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].second, std::string(8, 'H') + std::string(8, 'K'));
  EXPECT_EQ(got[1].second, std::string(8, 'H') + std::string(9, 'n'));
  EXPECT_EQ(skipped.load(), 1);
  s.Stop();
}

// A picture that waited longer than the bound in its lane is dropped with the same rule.
TEST(WSSender, APictureOlderThanTheBoundIsDroppedUntilAKeyPicture) {
  Pair p;
  std::atomic<int> skipped{0};
  WSSender::Options o;
  o.room = {1 << 20, 2, 16};
  o.maxVideoAge = 100ms;
  o.onVideoSkipped = [&] { ++skipped; };
  WSSender s(p.ws, std::move(o));
  const std::string big(1 << 20, 'C');
  EXPECT_TRUE(s.Text(big));  // holds the writer while the pictures age
  pollfd pf{p.peer, POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 2000), 1);
  auto aged = packet('H', 5, 'a');
  EXPECT_TRUE(s.Lanes().TryPutVideo(aged));
  std::this_thread::sleep_for(200ms);
  auto fresh = packet('H', 6, 'f');  // young, but after a dropped picture: no reference
  EXPECT_TRUE(s.Lanes().TryPutVideo(fresh));
  EXPECT_EQ(p.Read(10 + big.size()).size(), 10 + big.size());
  auto key = packet('H', 7, 'K');
  key.isKey = true;
  for (int i = 0; i < 200 && !s.Lanes().TryPutVideo(key); ++i) std::this_thread::sleep_for(5ms);
  const auto got = frames(p.Read(2 + 8 + 7));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, std::string(8, 'H') + std::string(7, 'K'));
  EXPECT_EQ(skipped.load(), 1);
  s.Stop();
}

// A TCP connection over loopback whose peer reads nothing: the write misses its deadline, and
// the last words still reach the peer after the rest of the frame.
TEST(WSConnLastWords, FollowTheFrameCutByTheDeadline) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 64 << 10;
  ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int server = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(lfd);
  const int sndbuf = 2 << 20;
  ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  ASSERT_TRUE(setUnsentLimit(server, 16 << 10));

  WSConn ws(server, "");
  ws.SetWriteTimeout(std::chrono::milliseconds(300));
  ws.SetLastWords({{kWSOpText, R"({"type":"error"})"}, {kWSOpClose, "\x03\xf3stalled"}});
  const std::string chunk(100 << 10, 'm');
  std::error_code ec;
  int written = 0;
  while (!(ec = ws.WriteText(chunk)) && written < 1000) ++written;
  EXPECT_EQ(ec, make_error_code(WSErrc::kWriteTimeout));

  std::string all;
  char buf[65536];
  for (;;) {
    pollfd pf{client, POLLIN, 0};
    if (::poll(&pf, 1, 3000) != 1) break;
    const ssize_t n = ::read(client, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(client);
  const auto got = frames(all);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(written) + 3) << all.size();
  EXPECT_EQ(got[written].second, chunk);  // the frame the deadline caught, whole
  EXPECT_EQ(got[written + 1], (std::pair<int, std::string>{kWSOpText, R"({"type":"error"})"}));
  EXPECT_EQ(got[written + 2].first, kWSOpClose);
  EXPECT_EQ(got[written + 2].second, "\x03\xf3stalled");
}

}  // namespace
}  // namespace qrc
