#include "service/http_server.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "base/tests/fd_test_util.h"
#include "service/tests/test_client.h"

namespace qrc::http {
namespace {

using qrc::testing::Get;
using qrc::testing::RawClient;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

using qrc::testing::openDescriptors;

void testHandler(ResponseWriter& w, Request& r) {
  if (r.path == "/echo") {
    std::string body;
    const bool ok = r.ReadBody(body);
    w.Write("len=" + std::to_string(body.size()) + " ok=" + (ok ? "1" : "0"));
  } else if (r.path == "/limited") {
    r.LimitBody(10);
    std::string body;
    const bool ok = r.ReadBody(body);
    w.Write(ok ? "ok" : "failed");
  } else if (r.path == "/hijack") {
    std::string err;
    auto conn = w.Hijack(err);
    if (!conn) return;
    const std::string out = "HIJACKED:" + conn->buffered;
    boost::asio::write(conn->socket, boost::asio::buffer(out));
  } else if (r.path == "/status") {
    w.WriteHeader(204);
  } else {
    w.Write("path=" + r.path +
            " remote=" + (r.remoteAddr.rfind("127.0.0.1:", 0) == 0 ? "v4" : "?"));
  }
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions opts = {}) {
    server_ = std::make_unique<Server>(testHandler, opts);
    ASSERT_EQ(server_->Listen("127.0.0.1:0"), std::nullopt);
    port_ = server_->LocalPort();
    serving_ = std::thread([this] { result_ = server_->Serve(); });
  }
  void TearDown() override {
    if (!server_) return;
    server_->Close();
    serving_.join();
    EXPECT_EQ(result_, std::nullopt);
    server_.reset();
  }

  std::unique_ptr<Server> server_;
  std::thread serving_;
  std::optional<std::string> result_ = "not run";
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
    server_->Close();
    EXPECT_TRUE(idle.ClosedByPeer());
    EXPECT_TRUE(silent.ClosedByPeer());
  }
  serving_.join();
  EXPECT_EQ(result_, std::nullopt);
  server_.reset();  // waits for the connection threads
  EXPECT_EQ(openDescriptors(), before);
}

TEST(ServerListen, AddressErrorsNameTheAddress) {
  Server first([](ResponseWriter&, Request&) {});
  ASSERT_EQ(first.Listen("127.0.0.1:0"), std::nullopt);
  const std::string busy = "127.0.0.1:" + std::to_string(first.LocalPort());
  Server second([](ResponseWriter&, Request&) {});
  EXPECT_EQ(second.Listen(busy), "listen tcp " + busy + ": bind: address already in use");
  Server third([](ResponseWriter&, Request&) {});
  EXPECT_EQ(third.Listen("::1:0"), "listen tcp ::1:0: address ::1:0: too many colons in address");
  Server fourth([](ResponseWriter&, Request&) {});
  EXPECT_EQ(fourth.Listen("127.0.0.1:70000"),
            "listen tcp 127.0.0.1:70000: address 70000: invalid port");
  Server v6([](ResponseWriter&, Request&) {});
  EXPECT_EQ(v6.Listen("[::1]:0"), std::nullopt);
}

}  // namespace
}  // namespace qrc::http
