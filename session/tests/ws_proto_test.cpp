#include "session/ws_proto.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "http/http_server.h"
#include "http/tests/test_client.h"

namespace qrc {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

TEST(WebSocketAccept, Rfc6455Sample) {
  EXPECT_EQ(websocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// A server whose /ws route upgrades and then reads messages into a queue until an error.
class WSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) {
      std::error_code ec;
      auto conn = UpgradeWebSocket(w, r, ec);
      if (!conn) {
        if (!errorSet_.exchange(true)) upgradeError_.set_value(ec);
        return;
      }
      conn_ = conn.get();
      upgraded_.set_value(conn_);
      WSConn::Message m;
      for (;;) {
        const auto err = conn->ReadMessage(m);
        std::lock_guard lk(mu_);
        if (err) {
          readError_ = err;
          lastOpcode_ = m.opcode;
          cv_.notify_all();
          break;
        }
        messages_.push_back(m);
        cv_.notify_all();
      }
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return release_; });
    });
    ASSERT_EQ(server_->Listen("127.0.0.1:0"), std::nullopt);
    serving_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    {
      std::lock_guard lk(mu_);
      release_ = true;
      cv_.notify_all();
    }
    client_.reset();
    server_->Close();
    serving_.join();
    server_.reset();
  }

  // Connects and upgrades; `extra` is sent in the same write as the request.
  WSConn* Connect(const std::string& extra = "") {
    client_ = std::make_unique<qrc::testing::RawClient>(server_->LocalPort());
    client_->Send(
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
        extra);
    const std::string want =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
    EXPECT_EQ(ReadRaw(want.size()), want);
    auto f = upgraded_.get_future();
    return f.wait_for(5s) == std::future_status::ready ? f.get() : nullptr;
  }
  std::string ReadRaw(std::size_t n) {
    std::string s(n, '\0');
    boost::system::error_code ec;
    boost::asio::read(client_->Socket(), boost::asio::buffer(s), ec);
    if (ec) s.clear();
    return s;
  }
  void SendRaw(const std::string& bytes) { client_->Send(bytes); }
  static std::string Frame(std::uint8_t first, const std::string& payload, bool masked,
                           int lengthForm = 0) {
    std::string f(1, static_cast<char>(first));
    const std::uint8_t m = masked ? 0x80 : 0;
    const std::uint64_t n = payload.size();
    if (lengthForm == 0 && n <= 125) {
      f += static_cast<char>(m | n);
    } else if (lengthForm <= 16 && n <= 65535) {
      f += static_cast<char>(m | 126);
      f += static_cast<char>(n >> 8);
      f += static_cast<char>(n);
    } else {
      f += static_cast<char>(m | 127);
      for (int i = 7; i >= 0; --i) f += static_cast<char>(n >> (8 * i));
    }
    std::string body = payload;
    if (masked) {
      const char key[4] = {0x11, 0x22, 0x33, 0x44};
      f.append(key, 4);
      for (std::size_t i = 0; i < body.size(); ++i) body[i] ^= key[i & 3];
    }
    return f + body;
  }
  bool WaitMessages(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return messages_.size() >= n || readError_; });
  }
  std::error_code WaitReadError() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return bool(readError_); });
    return readError_;
  }

  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  std::unique_ptr<qrc::testing::RawClient> client_;
  std::promise<WSConn*> upgraded_;
  std::promise<std::error_code> upgradeError_;
  std::atomic<bool> errorSet_{false};
  WSConn* conn_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WSConn::Message> messages_;
  std::error_code readError_;
  int lastOpcode_ = -1;
  bool release_ = false;
};

TEST_F(WSTest, RefusalsAreAnsweredInPlainText) {
  struct Case {
    std::string headers;
    int status;
    std::string body;
  } cases[] = {
      {"", 400, "websocket upgrade required\n"},
      {"Upgrade: websocket, h2c\r\nSec-WebSocket-Key: x\r\n", 400, "websocket upgrade required\n"},
      {"Upgrade: websocket\r\nSec-WebSocket-Key:   \r\n", 400, "missing Sec-WebSocket-Key\n"},
  };
  for (const auto& c : cases) {
    qrc::testing::RawClient cl(server_->LocalPort());
    cl.Send(qrc::testing::Get("/ws", c.headers));
    auto r = cl.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), c.status);
    EXPECT_EQ(r->body(), c.body);
    EXPECT_EQ((*r)["Content-Type"], "text/plain; charset=utf-8");
    EXPECT_EQ((*r)["X-Content-Type-Options"], "nosniff");
  }
  auto f = upgradeError_.get_future();
  EXPECT_EQ(f.get().message(), "not websocket");

  qrc::testing::RecordingWriter w;  // cannot take a connection over
  auto r = qrc::testing::MakeRequest("GET", "/ws", "127.0.0.1:1");
  r.header.set("Upgrade", "websocket");
  r.header.set("Sec-WebSocket-Key", "k");
  std::error_code ec;
  EXPECT_EQ(UpgradeWebSocket(w, r, ec), nullptr);
  EXPECT_EQ(ec.message(), "no hijacker");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "hijacking unsupported\n");
}

TEST_F(WSTest, BytesSentWithTheRequestAreNotLost) {
  ASSERT_TRUE(Connect(Frame(0x81, "early", true) + Frame(0x82, "bird", false)));
  ASSERT_TRUE(WaitMessages(2));
  EXPECT_EQ(messages_[0].opcode, kWSOpText);
  EXPECT_EQ(messages_[0].payload, "early");
  EXPECT_EQ(messages_[1].opcode, kWSOpBinary);  // unmasked: accepted as is
  EXPECT_EQ(messages_[1].payload, "bird");
}

TEST_F(WSTest, OutgoingLengthForms) {
  WSConn* c = Connect();
  ASSERT_TRUE(c);
  struct Case {
    std::size_t len;
    std::string header;
  } cases[] = {
      {0, std::string("\x82\x00", 2)},
      {125, "\x82\x7d"},
      {126, std::string("\x82\x7e\x00\x7e", 4)},
      {65535, "\x82\x7e\xff\xff"},
      {65536, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& cs : cases) {
    const Bytes payload(cs.len, 0x5A);
    ASSERT_FALSE(c->WriteBinary(payload));
    EXPECT_EQ(ReadRaw(cs.header.size()), cs.header) << cs.len;
    EXPECT_EQ(ReadRaw(cs.len), std::string(cs.len, 'Z'));
  }
  ASSERT_FALSE(c->WriteText("hi"));
  EXPECT_EQ(ReadRaw(4), "\x81\x02hi");
}

TEST_F(WSTest, ControlFramesFragmentsAndClose) {
  ASSERT_TRUE(Connect());
  SendRaw(Frame(0x89, "abc", true));  // ping
  EXPECT_EQ(ReadRaw(5),
            "\x8a\x03"
            "abc");                   // its pong, same payload
  SendRaw(Frame(0x8a, "zzz", true));  // pong: swallowed
  SendRaw(Frame(0x01, "frag-", true) + Frame(0x80, "ment", true));
  ASSERT_TRUE(WaitMessages(2));
  EXPECT_EQ(messages_.size(), 2u);
  EXPECT_EQ(messages_[0].opcode, kWSOpText);
  EXPECT_EQ(messages_[1].opcode, kWSOpContinuation);
  EXPECT_EQ(messages_[1].payload, "ment");
  SendRaw(Frame(0x88, "\x03\xe8", true));  // close
  EXPECT_EQ(ReadRaw(2), std::string("\x88\x00", 2));
  EXPECT_EQ(WaitReadError(), make_error_code(WSErrc::kEndOfStream));
  EXPECT_EQ(lastOpcode_, kWSOpClose);
}

TEST_F(WSTest, SizeLimitCheckedBeforeReading) {
  ASSERT_TRUE(Connect());
  SendRaw(Frame(0x82, std::string(8 << 20, 'q'), true));  // exactly 8 MiB: fine
  ASSERT_TRUE(WaitMessages(1));
  EXPECT_EQ(messages_[0].payload.size(), 8u << 20);
  // 8 MiB + 1, announced but never sent: refused from the length alone.
  SendRaw(std::string("\x82\xff\x00\x00\x00\x00\x00\x80\x00\x01", 10));
  EXPECT_EQ(WaitReadError().message(), "ws frame too large");
}

TEST_F(WSTest, SixtyFourBitLengthWithTopBitIsTooLarge) {
  ASSERT_TRUE(Connect());
  SendRaw(std::string("\x82\xff\x80\x00\x00\x00\x00\x00\x00\x05", 10));
  EXPECT_EQ(WaitReadError(), make_error_code(WSErrc::kFrameTooLarge));
}

TEST_F(WSTest, CloseUnblocksTheReaderAndIsIdempotent) {
  WSConn* c = Connect();
  ASSERT_TRUE(c);
  std::this_thread::sleep_for(50ms);  // the reader is now blocked
  std::thread([c] { c->Close(); }).join();
  EXPECT_EQ(WaitReadError(), make_error_code(WSErrc::kClosed));
  c->Close();
  EXPECT_EQ(c->WriteText("late"), make_error_code(WSErrc::kClosed));
}

TEST_F(WSTest, ConcurrentWritersNeverInterleave) {
  WSConn* c = Connect();
  ASSERT_TRUE(c);
  constexpr int kFrames = 20;
  auto writer = [c](std::uint8_t fill) {
    const Bytes payload(300000, fill);
    for (int i = 0; i < kFrames; ++i) ASSERT_FALSE(c->WriteBinary(payload));
  };
  std::thread a(writer, 'A'), b(writer, 'B');
  int seen[2] = {0, 0};
  for (int i = 0; i < 2 * kFrames; ++i) {
    ASSERT_EQ(ReadRaw(10), std::string("\x82\x7f\x00\x00\x00\x00\x00\x04\x93\xe0", 10));
    const std::string body = ReadRaw(300000);
    ASSERT_EQ(body.size(), 300000u);
    ASSERT_TRUE(body == std::string(300000, 'A') || body == std::string(300000, 'B'));
    ++seen[body[0] - 'A'];
  }
  a.join();
  b.join();
  EXPECT_EQ(seen[0], kFrames);
  EXPECT_EQ(seen[1], kFrames);
}

TEST_F(WSTest, WriteGivesUpWhenThePeerStopsReading) {
  WSConn* c = Connect();
  ASSERT_TRUE(c);
  c->SetWriteTimeoutForTesting(300ms);
  const Bytes big(4 << 20, 1);
  std::error_code ec;
  for (int i = 0; i < 50 && !ec; ++i) ec = c->WriteBinary(big);
  EXPECT_EQ(ec, make_error_code(WSErrc::kWriteTimeout));
}

}  // namespace
}  // namespace qrc
