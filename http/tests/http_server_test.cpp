#include "http/http_server.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/tests/fd_test_util.h"
#include "http/tests/serving_server.h"
#include "http/tests/test_client.h"

namespace qrc::http {
namespace {

using qrc::testing::Get;
using qrc::testing::RawClient;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

using qrc::testing::openDescriptors;
using Clock = std::chrono::steady_clock;

int runningThreads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Polls `done` until it holds or `limit` passes; the condition's last value.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return done();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Handlers on "/hold" stay inside until released: a slot busy in a request.
struct HoldGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inside = 0;
  void Pass() {
    std::unique_lock lk(mu);
    ++inside;
    cv.notify_all();
    cv.wait_for(lk, 20s, [&] { return open; });
    --inside;
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  void Close() {
    std::lock_guard lk(mu);
    open = false;
  }
  bool WaitInside(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return inside >= n; });
  }
};
HoldGate& holdGate() {
  static HoldGate g;
  return g;
}

void testHandler(ResponseWriter& w, Request& r) {
  if (r.path == "/hold") {
    holdGate().Pass();
    w.Write("held");
  } else if (r.path == "/echo") {
    std::string body;
    const bool ok = r.ReadBody(body);
    w.Write("len=" + std::to_string(body.size()) + " ok=" + (ok ? "1" : "0"));
  } else if (r.path == "/limited") {
    r.LimitBody(10);
    std::string body;
    const bool ok = r.ReadBody(body);
    w.Write(ok ? "ok" : "failed");
  } else if (r.path == "/hijack") {
    auto taken = w.Hijack();
    if (!taken.ok()) return;
    auto* conn = &taken.value();
    const std::string out = "HIJACKED:" + conn->buffered;
    boost::asio::write(conn->socket, boost::asio::buffer(out));
  } else if (r.path == "/status") {
    w.WriteHeader(204);
  } else if (r.path == "/big") {
    w.Write(std::string(32 << 20, 'b'));  // more than both socket buffers hold
  } else if (r.path == "/throw") {
    throw std::runtime_error("handler bug");
  } else {
    w.Write("path=" + r.path +
            " remote=" + (r.remoteAddr.rfind("127.0.0.1:", 0) == 0 ? "v4" : "?"));
  }
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions opts = {}) {
    server_.Start(testHandler, opts);
    port_ = server_.Port();
  }
  void TearDown() override { server_.Stop(); }

  qrc::testing::ServingServer server_;
  std::uint16_t port_ = 0;
};

TEST_F(ServerTest, KeepAlivePipeliningAndHead) {
  Start();
  RawClient c(port_);
  c.Send(Get("/a") + Get("/b?x=1") + "HEAD /c HTTP/1.1\r\nHost: x\r\n\r\n");
  auto a = c.Read();
  auto b = c.Read();
  auto h = c.Read(/*headRequest=*/true);
  ASSERT_TRUE(a && b && h);
  EXPECT_EQ(a->body(), "path=/a remote=v4");
  EXPECT_EQ(b->body(), "path=/b remote=v4");
  EXPECT_EQ(h->body(), "");
  EXPECT_EQ((*h)[bhttp::field::content_length], "17");
  EXPECT_TRUE(a->keep_alive());
  c.Send(Get("/again"));
  auto again = c.Read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body(), "path=/again remote=v4");
  c.Send("GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(c.Read());
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST_F(ServerTest, BodiesFixedChunkedUnreadAndContinue) {
  Start();
  RawClient c(port_);
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(c.Read()->body(), "len=5 ok=1");
  c.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
  EXPECT_EQ(c.Read()->body(), "len=7 ok=1");
  // A handler that ignores the body: the body is drained and the connection stays usable.
  c.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz" + Get("/next"));
  EXPECT_EQ(c.Read()->body(), "path=/ignore remote=v4");
  EXPECT_EQ(c.Read()->body(), "path=/next remote=v4");
  // Expect: 100-continue gets the go-ahead only when the handler reads.
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  char buf[25] = {};
  boost::asio::read(c.Socket(), boost::asio::buffer(buf, 25));
  EXPECT_EQ(std::string(buf, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("hi");
  EXPECT_EQ(c.Read()->body(), "len=2 ok=1");
}

TEST_F(ServerTest, BodyOverLimitFailsReadAndClosesConnection) {
  Start();
  RawClient c(port_);
  c.Send(
      "POST /limited HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "b\r\n0123456789a\r\n0\r\n\r\n");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "failed");
  EXPECT_FALSE(r->keep_alive());
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST_F(ServerTest, NoBodyStatusAndMalformedRequests) {
  Start();
  {
    RawClient c(port_);
    c.Send(Get("/status"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 204);
    EXPECT_EQ(r->find(bhttp::field::content_length), r->end());
  }
  {
    RawClient c(port_);
    c.Send("NOT HTTP AT ALL\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 400);
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {
    RawClient c(port_);
    c.Send("GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 431);
  }
  {
    RawClient c(port_);  // both framings at once is a smuggling attempt
    c.Send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
        "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 400);
  }
}

TEST_F(ServerTest, HeaderAndIdleTimeoutsCloseTheConnection) {
  Start({.readHeaderTimeout = 300ms, .idleTimeout = 600ms});
  RawClient slowHeader(port_);
  slowHeader.Send("GET /x HTTP/1.1\r\nHost:");
  RawClient idle(port_);
  idle.Send(Get("/x"));
  ASSERT_TRUE(idle.Read());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(slowHeader.ClosedByPeer());
  EXPECT_TRUE(idle.ClosedByPeer());
  // The idle wait is the longer one, and the header limit does not cut it short.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
}

TEST_F(ServerTest, HijackHandsOverSocketAndBufferedBytes) {
  Start();
  RawClient c(port_);
  c.Send(Get("/hijack") + "EXTRA-BYTES");
  std::string got(9 + 11, '\0');
  boost::asio::read(c.Socket(), boost::asio::buffer(got));
  EXPECT_EQ(got, "HIJACKED:EXTRA-BYTES");
}

TEST_F(ServerTest, CloseEndsManagedConnectionsAndLeaksNoDescriptor) {
  {
    // Warm-up: the first accepted connection creates the process-wide socket context.
    Start();
    RawClient c(port_);
    c.Send(Get("/warm"));
    ASSERT_TRUE(c.Read());
    TearDown();
  }
  const int before = openDescriptors();
  Start();
  {
    RawClient idle(port_);
    idle.Send(Get("/x"));
    ASSERT_TRUE(idle.Read());
    RawClient silent(port_);
    std::this_thread::sleep_for(50ms);  // let the server accept the silent one
    server_.Close();
    EXPECT_TRUE(idle.ClosedByPeer());
    EXPECT_TRUE(silent.ClosedByPeer());
  }
  server_.Stop();  // waits for the connection threads
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(ServerTest, OversizedSingleFieldsAreRefusedAndServingGoesOn) {
  // Beast cannot store a field name or value of 65,534 bytes or more and throws, though the
  // header as a whole is within its limit; the same holds for a trailer after a chunked body.
  Start();
  const std::string big = std::string(65534, 'n');
  const std::string trailer = "X-T: " + std::string(70000, 't') + "\r\n";
  const std::string chunked = "Host: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;       // the answer expected
    bool keepsAlive;  // whether the connection stays usable
  } cases[] = {
      {"name at the edge", Get("/x", big.substr(1) + ": v\r\n"), 200, true},
      {"name one past", Get("/x", big + ": v\r\n"), 431, false},
      {"value at the edge", Get("/x", "X-A: " + big.substr(1) + "\r\n"), 200, true},
      {"value one past", Get("/x", "X-A: " + big + "\r\n"), 431, false},
      {"value far past", Get("/x", "X-A: " + std::string(300000, 'v') + "\r\n"), 431, false},
      {"trailer, body read", "POST /echo HTTP/1.1\r\n" + chunked + trailer + "\r\n", 200, false},
      {"trailer, body drained", "POST /x HTTP/1.1\r\n" + chunked + trailer + "\r\n", 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      RawClient hostile(port_);
      hostile.TrySend(c.request);
      auto r = hostile.Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->result_int(), c.status);
      if (c.request.starts_with("POST /echo")) {
        EXPECT_EQ(r->body(), "len=3 ok=0");
      }
      EXPECT_EQ(r->keep_alive(), c.keepsAlive);
      if (!c.keepsAlive) {
        EXPECT_TRUE(hostile.ClosedByPeer());
      }
    }
    RawClient next(port_);
    next.Send(Get("/next"));
    auto r = next.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "path=/next remote=v4");
  }
}

TEST_F(ServerTest, FailingHandlerGets500AndServingGoesOn) {
  Start();
  RawClient c(port_);
  c.Send(Get("/throw"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 500);
  EXPECT_TRUE(c.ClosedByPeer());
  RawClient next(port_);
  next.Send(Get("/next"));
  ASSERT_TRUE(next.Read());
}

class LimitsTest : public ServerTest {
 protected:
  // Starts, then takes the counts once the process-wide socket context exists.
  void StartCounted(ServerOptions opts) {
    Start(opts);
    threadsIdle_ = runningThreads();  // with the one in Serve (and a sanitizer's own)
    {
      RawClient warm(port_);
      warm.Send(Get("/warm"));
      ASSERT_TRUE(warm.Read());
    }
    ASSERT_TRUE(waitFor([&] { return runningThreads() <= threadsIdle_; }));
    fdsBefore_ = openDescriptors();
  }
  // Every connection thread and descriptor of the server is gone again.
  void ExpectAllReleased() {
    EXPECT_TRUE(waitFor([&] { return runningThreads() <= threadsIdle_; }))
        << runningThreads() << " threads, " << threadsIdle_ << " before";
    EXPECT_TRUE(waitFor([&] { return openDescriptors() == fdsBefore_; }))
        << openDescriptors() << " descriptors, " << fdsBefore_ << " before";
  }

  int threadsIdle_ = 0;
  int fdsBefore_ = 0;
};

TEST_F(LimitsTest, StalledBodiesEndAtTheBodyDeadline) {
  constexpr auto kBody = 300ms;
  StartCounted({.bodyReadTimeout = kBody, .writeTimeout = 300ms});
  struct Case {
    const char* what;
    std::string request;
    std::string body;  // of the answer
  } cases[] = {
      {"declared body never completes, handler reads",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789", "len=10 ok=0"},
      {"chunked body stalls, handler reads",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "len=2 ok=0"},
      {"declared body never comes, handler ignores it",
       "GET /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n", "path=/x remote=v4"},
      {"go-ahead given, body never comes",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
       "len=0 ok=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient slow(port_, "127.0.0.1", 5s);
    const auto start = Clock::now();
    slow.Send(c.request);
    if (c.request.find("100-continue") != std::string::npos) {
      char buf[25];
      boost::asio::read(slow.Socket(), boost::asio::buffer(buf));
    }
    auto r = slow.Read();
    ASSERT_TRUE(r);
    EXPECT_GE(Clock::now() - start, kBody);
    EXPECT_EQ(r->body(), c.body);
    EXPECT_FALSE(r->keep_alive());
    EXPECT_TRUE(slow.ClosedByPeer());
  }
  ExpectAllReleased();
}

TEST_F(LimitsTest, ClientThatStopsReadingIsDroppedAtTheWriteDeadline) {
  constexpr auto kWrite = 300ms;
  StartCounted({.writeTimeout = kWrite, .maxLoopbackConnections = 1});
  {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket stuck(ioc);
    stuck.open(boost::asio::ip::tcp::v4());
    stuck.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    stuck.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    const auto start = Clock::now();
    boost::asio::write(stuck, boost::asio::buffer(Get("/big")));
    // Until its request is in, it is only waiting for it and would make room for the next.
    std::this_thread::sleep_for(100ms);
    // While the answer is stuck the only slot is taken; once dropped, others get in again.
    std::optional<qrc::testing::Response> r;
    EXPECT_TRUE(waitFor([&] {
      RawClient next(port_);
      next.TrySend(Get("/next"));
      r = next.Read();
      return r && r->result_int() == 200;
    }));
    EXPECT_GE(Clock::now() - start, kWrite);
  }
  ExpectAllReleased();
}

TEST(ServerPools, TheConnectionClosedToMakeRoomIsTheLongestIdleElseTheLongestWaiting) {
  using P = ConnectionPhase;
  const auto t0 = Clock::now();
  auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  struct Case {
    const char* what;
    std::vector<ConnectionState> conns;
    std::optional<std::size_t> closed;
  } cases[] = {
      {"empty pool", {}, std::nullopt},
      {"all busy", {{P::kBusy, at(0)}, {P::kBusy, at(1)}}, std::nullopt},
      {"longest idle", {{P::kIdle, at(5)}, {P::kIdle, at(2)}, {P::kIdle, at(9)}}, 1},
      {"idle before an older waiting one", {{P::kWaiting, at(0)}, {P::kIdle, at(8)}}, 1},
      {"longest waiting when none is idle",
       {{P::kBusy, at(0)}, {P::kWaiting, at(4)}, {P::kWaiting, at(3)}},
       2},
      {"busy is never closed however old", {{P::kBusy, at(0)}, {P::kWaiting, at(50)}}, 1},
      {"ties: the first listed", {{P::kIdle, at(1)}, {P::kIdle, at(1)}}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseConnectionToClose(c.conns), c.closed) << c.what;
  }
}

TEST_F(LimitsTest, FullPoolClosesTheLongestIdleThenTheLongestWaiting) {
  StartCounted({.maxLoopbackConnections = 3});
  auto served = [&](RawClient& c, const std::string& target) {
    c.TrySend(Get(target));
    auto r = c.Read();
    const bool ok = r && r->result_int() == 200;
    std::this_thread::sleep_for(50ms);  // the thread is back in its idle wait
    return ok;
  };
  auto a = std::make_unique<RawClient>(port_);
  auto b = std::make_unique<RawClient>(port_);
  ASSERT_TRUE(served(*a, "/a"));
  ASSERT_TRUE(served(*b, "/b"));
  auto slow = std::make_unique<RawClient>(port_);  // waits for its header, oldest of all after
  slow->Send("GET /slow HTTP/1.1\r\nHost: x\r\n");
  std::this_thread::sleep_for(50ms);

  // The pool is full: each newcomer is served, and the idle one that waited longest goes.
  auto d = std::make_unique<RawClient>(port_);
  ASSERT_TRUE(served(*d, "/d"));
  EXPECT_TRUE(a->ClosedByPeer());
  auto e = std::make_unique<RawClient>(port_);
  ASSERT_TRUE(served(*e, "/e"));
  EXPECT_TRUE(b->ClosedByPeer());
  // Only the slow sender and d and e remain; an idle one still goes before the slow sender.
  auto f = std::make_unique<RawClient>(port_);
  ASSERT_TRUE(served(*f, "/f"));
  EXPECT_TRUE(d->ClosedByPeer());
  a.reset();
  b.reset();
  d.reset();

  // With no one idle, the one that has waited longest for its request goes.
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(std::make_unique<RawClient>(port_));
    waiting.back()->Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12");
    std::this_thread::sleep_for(50ms);
  }
  // e and f (idle) went first, then the header that never finished, the oldest wait; then the
  // first body sender, closed while the handler read its body: no answer, just the end.
  EXPECT_TRUE(slow->ClosedByPeer());
  EXPECT_FALSE(waiting[0]->Read());
  waiting[3]->Send("34567890");
  auto done = waiting[3]->Read();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body(), "len=10 ok=1");
  EXPECT_TRUE(e->ClosedByPeer());
  EXPECT_TRUE(f->ClosedByPeer());
  waiting.clear();
  slow.reset();
  e.reset();
  f.reset();
  ExpectAllReleased();
}

TEST_F(LimitsTest, OnlyAPoolBusyInsideRequestsRefusesAfterAShortWait) {
  StartCounted({.maxLoopbackConnections = 2, .waitForRoom = 300ms, .maxWaitingForRoom = 1});
  holdGate().Close();
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawClient>(port_));
    held.back()->Send(Get("/hold"));
  }
  ASSERT_TRUE(holdGate().WaitInside(2));
  {
    const auto start = Clock::now();
    RawClient refused(port_);
    refused.TrySend(Get("/x"));
    auto r = refused.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 503);
    EXPECT_GE(Clock::now() - start, 250ms);  // it waited for room first
    EXPECT_FALSE(r->keep_alive());
    EXPECT_TRUE(refused.ClosedByPeer());
  }
  {
    // One waits (the most allowed); the next is refused at once.
    RawClient waiting(port_);
    waiting.TrySend(Get("/w"));
    std::this_thread::sleep_for(50ms);
    const auto start = Clock::now();
    RawClient refused(port_);
    refused.TrySend(Get("/x"));
    auto r = refused.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 503);
    EXPECT_LT(Clock::now() - start, 200ms);
    auto w = waiting.Read();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->result_int(), 503);
  }
  {
    // A handler that ends while a newcomer waits gives it its slot.
    RawClient waiting(port_);
    waiting.TrySend(Get("/w"));
    std::this_thread::sleep_for(50ms);
    holdGate().Open();
    auto r = waiting.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 200);
  }
  for (auto& c : held) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "held");
  }
  held.clear();
  ExpectAllReleased();
}

TEST_F(LimitsTest, RemoteCapsMakeRoomWithinTheHostThenThePool) {
  // 127.0.0.2 and up stand for remote hosts: only 127.0.0.1 and ::1 count as loopback.
  StartCounted(
      {.maxLoopbackConnections = 8, .maxRemoteConnections = 4, .maxConnectionsPerAddress = 3});
  struct Held {
    std::unique_ptr<RawClient> c;
    const char* from;
  };
  std::vector<Held> held;
  auto connect = [&](const char* from) {
    auto c = std::make_unique<RawClient>(port_, "127.0.0.1", 10s, from);
    c->TrySend(Get("/x"));
    auto r = c->Read();
    EXPECT_TRUE(r && r->result_int() == 200) << from;
    std::this_thread::sleep_for(50ms);
    held.push_back({std::move(c), from});
  };
  for (int i = 0; i < 3; ++i) connect("127.0.0.2");
  connect("127.0.0.3");
  // 127.0.0.2 at its cap: its own oldest idle connection goes, not 127.0.0.3's.
  connect("127.0.0.2");
  EXPECT_TRUE(held[0].c->ClosedByPeer());
  // The pool is full (3 + 1): a new host takes the slot of the longest idle in the pool.
  connect("127.0.0.4");
  EXPECT_TRUE(held[1].c->ClosedByPeer());
  // Loopback has its own pool: no remote connection goes for it.
  connect("127.0.0.1");
  held.back().c.reset();
  for (std::size_t i = 2; i < held.size() - 1; ++i) {
    held[i].c->TrySend(Get("/again"));
    auto r = held[i].c->Read();
    EXPECT_TRUE(r && r->result_int() == 200) << i << " from " << held[i].from;
  }
  held.clear();
  ExpectAllReleased();
}

TEST(ServerAddressGroup, LoopbackIPv4AndIPv6Prefixes) {
  struct Case {
    const char* addr;
    std::string key;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", "loopback", true},
      {"::1", "loopback", true},
      {"::ffff:127.0.0.1", "loopback", true},
      {"127.0.0.2", "127.0.0.2", false},  // as the guard counts it
      {"192.0.2.7", "192.0.2.7", false},
      {"::ffff:192.0.2.7", "192.0.2.7", false},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64", false},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64", false},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64", false},
      {"fe80::1%1", "fe80::/64", false},
  };
  for (const auto& c : cases) {
    const auto g = groupOfAddress(boost::asio::ip::make_address(c.addr));
    EXPECT_EQ(g.key, c.key) << c.addr;
    EXPECT_EQ(g.loopback, c.loopback) << c.addr;
  }
}

TEST(ServerListen, AddressErrorsNameTheAddress) {
  Server first([](ResponseWriter&, Request&) {});
  ASSERT_TRUE(first.Listen("127.0.0.1:0").ok());
  const std::string busy = "127.0.0.1:" + std::to_string(first.LocalPort());
  Server second([](ResponseWriter&, Request&) {});
  EXPECT_EQ(second.Listen(busy).message(), "listen tcp " + busy + ": bind: address already in use");
  Server third([](ResponseWriter&, Request&) {});
  EXPECT_EQ(third.Listen("::1:0").message(),
            "listen tcp ::1:0: address ::1:0: too many colons in address");
  Server fourth([](ResponseWriter&, Request&) {});
  EXPECT_EQ(fourth.Listen("127.0.0.1:70000").message(),
            "listen tcp 127.0.0.1:70000: address 70000: invalid port");
  Server v6([](ResponseWriter&, Request&) {});
  EXPECT_TRUE(v6.Listen("[::1]:0").ok());
}

}  // namespace
}  // namespace qrc::http
