// The one writer of a WebSocket over a socket pair: order, the backlog cap, the status of a
// failed write, and that neither the sender nor the connection keeps the other alive.
#include "transport/ws_sender.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace
}  // namespace qrc
