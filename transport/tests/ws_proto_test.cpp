/*
 * Tests WebSocket framing at three depths: the accept value and frame headers as plain functions,
 * the incremental decoder fed from memory, and whole connections through a real HTTP server.
 * Client bytes are built by hand, so lengths, masks and broken input are exact on the wire. In the
 * connection tests a server thread upgrades, reads messages and records results under one mutex,
 * while the test thread plays the client and also writes or closes through a borrowed connection
 * pointer. Options must be set before connecting, and that pointer holds until teardown releases
 * the handler.
 */
#include "transport/ws_proto.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <openssl/crypto.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <thread>

#include "http/http_server.h"
#include "http/tests/serving_server.h"
#include "http/tests/test_client.h"

namespace qrc {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A frame as a client sends it; `lengthForm` 16 or 64 forces a longer length field than needed.
std::string clientFrame(std::uint8_t first, const std::string& payload, bool masked,
                        int lengthForm = 0) {
  // The first byte goes out as given, with FIN, RSV bits and opcode together: 0x81 is a final text
  // frame, 0x01 a text frame with more to follow, 0x80 a final continuation.
  std::string f(1, static_cast<char>(first));
  const std::uint8_t m = masked ? 0x80 : 0;
  const std::uint64_t n = payload.size();
  // With form 0 the shortest length wins. For the 3 bytes of "abc", form 16 skips this branch and
  // writes 126, 0, 3; form 64 fails both tests and writes 127 with eight length bytes. Form 16
  // also falls through to eight bytes above 65535.
  if (lengthForm == 0 && n <= 125) {
    f += static_cast<char>(m | n);
  } else if (lengthForm <= 16 && n <= 65535) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
  } else {
    f += static_cast<char>(m | 127);
    // Most significant byte first, as on the wire: 65536 becomes 00 00 00 00 00 01 00 00.
    for (int i = 7; i >= 0; --i) f += static_cast<char>(n >> (8 * i));
  }
  std::string body = payload;
  if (masked) {
    // The key is sent even when the payload is empty, since the mask bit announces it. Byte i uses
    // key byte i mod 4, so the 'h' of "hello" becomes 0x68 ^ 0x11 = 0x79 and the 'o' at index 4
    // uses 0x11 again.
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(key, 4);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] ^= key[i & 3];
  }
  return f + body;
}

// i * 7 alone repeats every 256 bytes; the i / 251 term breaks that, so a block landing 256 bytes
// off shows. Byte 0 is 0, while byte 256 is 1792 + 1 = 1793, which is 1 after the cast.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

// The fixture's Connect sends this same key and expects this same value in the 101 response.
TEST(WebSocketAccept, Rfc6455Sample) {
  EXPECT_EQ(websocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The rows sit on both sides of each switch in length form: 125 and 126, 65535 and 65536. Literals
// holding a zero byte are given an explicit size, because a plain literal would end at the first
// zero. In the last row 0x1A keeps its low bits 0xA, which with FIN makes 0x8a.
TEST(WSFrameHeader, ShortestLengthFormUnmaskedWithFin) {
  struct Case {
    int opcode;
    std::uint64_t len;
    std::string bytes;
  } cases[] = {
      {kWSOpBinary, 0, std::string("\x82\x00", 2)},
      {kWSOpText, 5, "\x81\x05"},
      {kWSOpBinary, 125, "\x82\x7d"},
      {kWSOpBinary, 126, std::string("\x82\x7e\x00\x7e", 4)},
      {kWSOpBinary, 65535, "\x82\x7e\xff\xff"},
      {kWSOpBinary, 65536, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
      {kWSOpBinary, 1ull << 40, std::string("\x82\x7f\x00\x00\x01\x00\x00\x00\x00\x00", 10)},
      {kWSOpClose, 0, std::string("\x88\x00", 2)},
      {0x1A, 0, std::string("\x8a\x00", 2)},  // only the opcode's low four bits
  };
  for (const auto& c : cases) {
    const auto h = EncodeWSFrameHeader(c.opcode, c.len);
    // Comparing strings checks the size of the view too: 2, 4 or 10 bytes, with nothing trailing.
    EXPECT_EQ(std::string(h.View().begin(), h.View().end()), c.bytes) << c.len;
  }
}

// What a decoder made of one input.
struct Decoded {
  std::vector<WSFrame> frames;
  bool error = false;
  // Counts the bytes taken by Feed or copied into PayloadSpace, which shows how far into the input
  // an error was raised.
  std::size_t consumed = 0;
  bool stuck = false;  // took nothing, yet had no frame and no error
};

// Feeds `in` in pieces of `chunk` bytes, taking frames out as they complete. With `direct`,
// payload bytes go straight into PayloadSpace, the way the connection receives large payloads.
Decoded decode(const std::string& in, std::size_t chunk, bool direct) {
  WSFrameDecoder d;
  Decoded out;
  // One piece can complete several frames, so this asks until Next has no more. The frame is moved
  // out and then handed to Next again, which has to fill it afresh.
  auto drain = [&] {
    WSFrame f;
    for (;;) {
      const auto r = d.Next(f);
      if (r != WSFrameDecoder::Result::kFrame) {
        out.error = r == WSFrameDecoder::Result::kError;
        return;
      }
      out.frames.push_back(std::move(f));
    }
  };
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(in.data());
  std::size_t pos = 0;
  // Stopping at an error leaves the remaining bytes unoffered, so the position stays where the
  // decoder refused.
  while (pos < in.size() && !out.error) {
    const std::size_t piece = std::min(chunk, in.size() - pos);
    std::size_t n;
    // The space is empty while a header is being read, so headers go through Feed even in direct
    // mode. The copy is capped at the space, which keeps the next frame's header out of this
    // payload.
    if (const auto space = d.PayloadSpace(); direct && !space.empty()) {
      n = std::min(piece, space.size());
      std::memcpy(space.data(), bytes + pos, n);
      d.Commit(n);
    } else {
      // Feed may take less than it is offered; the position moves by what it took, and the rest is
      // offered again on the next round.
      n = d.Feed({bytes + pos, piece});
    }
    pos += n;
    const std::size_t had = out.frames.size();
    drain();
    // Taking nothing is fine if a finished frame was waiting to be fetched. With no frame and no
    // error the same call would repeat forever, so the loop reports it and stops.
    if (n == 0 && out.frames.size() == had && !out.error) {
      out.stuck = true;
      break;
    }
  }
  // Covers empty input, where the loop never ran. It also overwrites the error flag, so after a
  // failure Next has to report the error again here.
  drain();
  out.consumed = pos;
  return out;
}

TEST(WSFrameDecoder, Cases) {
  // The second byte 0xff is the mask bit plus 127, so a mask key should follow the ten header
  // bytes. Refusal at 10 consumed bytes therefore comes before the key is read.
  const std::string tooLarge("\x82\xff\x00\x00\x00\x00\x00\x80\x00\x01", 10);  // 8 MiB + 1
  const std::string hello = clientFrame(0x81, "hello", true);
  struct Case {
    const char* name;
    std::string input;
    std::vector<WSFrame> frames;
    bool error = false;
    std::size_t consumed = std::string::npos;  // npos: all of it
  } cases[] = {
      {"masked text", hello, {{kWSOpText, true, "hello"}}},
      {"unmasked frame accepted as is",
       clientFrame(0x82, "bird", false),
       {{kWSOpBinary, true, "bird"}}},
      {"empty masked: key, no payload", clientFrame(0x81, "", true), {{kWSOpText, true, ""}}},
      {"empty unmasked", clientFrame(0x82, "", false), {{kWSOpBinary, true, ""}}},
      {"125 bytes, 7-bit length",
       clientFrame(0x82, pattern(125), true),
       {{kWSOpBinary, true, pattern(125)}}},
      {"126 bytes, 16-bit length",
       clientFrame(0x82, pattern(126), true),
       {{kWSOpBinary, true, pattern(126)}}},
      {"65535 bytes, 16-bit length",
       clientFrame(0x82, pattern(65535), true),
       {{kWSOpBinary, true, pattern(65535)}}},
      {"65536 bytes, 64-bit length",
       clientFrame(0x82, pattern(65536), true),
       {{kWSOpBinary, true, pattern(65536)}}},
      {"16-bit length for 3 bytes", clientFrame(0x81, "abc", true, 16), {{kWSOpText, true, "abc"}}},
      {"64-bit length for 3 bytes",
       clientFrame(0x81, "abc", false, 64),
       {{kWSOpText, true, "abc"}}},
      {"exactly 8 MiB",
       clientFrame(0x82, pattern(8 << 20), true),
       {{kWSOpBinary, true, pattern(8 << 20)}}},
      {"8 MiB + 1 refused from the length alone", tooLarge, {}, true, 10},
      {"masked 8 MiB + 1: mask and payload stay unread",
       std::string("\x82\xff\x00\x00\x00\x00\x00\x80\x00\x01", 10) + "KEYSpayload",
       {},
       true,
       10},
      {"64-bit length with the top bit set",
       std::string("\x82\xff\x80\x00\x00\x00\x00\x00\x00\x05", 10) + "abcde",
       {},
       true,
       10},
      {"frames before an oversized one come first, none after it",
       hello + tooLarge + clientFrame(0x82, "never", true),
       {{kWSOpText, true, "hello"}},
       true,
       hello.size() + 10},
      {"two fragments: the second is a continuation",
       clientFrame(0x01, "frag-", true) + clientFrame(0x80, "ment", true),
       {{kWSOpText, false, "frag-"}, {kWSOpContinuation, true, "ment"}}},
      {"control frames are frames to the decoder",
       clientFrame(0x89, "abc", true) + clientFrame(0x8a, "zzz", true) +
           clientFrame(0x88, "\x03\xe8", true),
       {{kWSOpPing, true, "abc"}, {kWSOpPong, true, "zzz"}, {kWSOpClose, true, "\x03\xe8"}}},
      {"RSV bits ignored", clientFrame(0xF2, "r", true), {{kWSOpBinary, true, "r"}}},
      {"unknown opcode passed on", clientFrame(0x83, "?", true), {{3, true, "?"}}},
      {"a frame cut short waits for the rest",
       clientFrame(0x82, pattern(300), true).substr(0, 200),
       {}},
      {"nothing yet", "", {}},
  };
  // SIZE_MAX hands over the whole input at once, and single bytes split it at every position,
  // inside lengths and keys too. Neither 7 nor 4093 is a multiple of 4, so their cuts drift across
  // the four-byte mask.
  struct Feeding {
    std::size_t chunk;
    bool direct;
  } feedings[] = {{SIZE_MAX, false}, {1, false}, {7, false}, {4093, true}, {1, true}};
  for (const auto& c : cases) {
    for (const auto& how : feedings) {
      // Small pieces only for small inputs: byte by byte up to 4 KiB, 7 bytes up to 1 MiB.
      if (how.chunk < 64 && c.input.size() > (how.chunk == 1 ? 4096u : 1u << 20)) continue;
      SCOPED_TRACE(::testing::Message() << c.name << ", pieces of " << how.chunk
                                        << (how.direct ? ", payload direct" : ""));
      const Decoded got = decode(c.input, how.chunk, how.direct);
      EXPECT_FALSE(got.stuck);
      EXPECT_EQ(got.error, c.error);
      EXPECT_EQ(got.consumed, c.consumed == std::string::npos ? c.input.size() : c.consumed);
      // The loop below indexes the decoded frames by the expected count, so a mismatch has to end
      // the test here.
      ASSERT_EQ(got.frames.size(), c.frames.size());
      for (std::size_t i = 0; i < c.frames.size(); ++i) {
        EXPECT_EQ(got.frames[i].opcode, c.frames[i].opcode) << i;
        EXPECT_EQ(got.frames[i].fin, c.frames[i].fin) << i;
        EXPECT_EQ(got.frames[i].payload.size(), c.frames[i].payload.size()) << i;
        // A plain comparison keeps a failure from printing payloads of up to 8 MiB.
        EXPECT_TRUE(got.frames[i].payload == c.frames[i].payload) << i;
      }
    }
  }
}

TEST(WSFrameDecoder, AnErrorStays) {
  WSFrameDecoder d;
  // The announced length is 2^63 + 5. Read as a signed number it would be negative and slip under
  // an upper bound.
  const std::string bad("\x82\xff\x80\x00\x00\x00\x00\x00\x00\x05", 10);
  EXPECT_EQ(d.Feed({reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()}), 10u);
  WSFrame f;
  EXPECT_EQ(d.Next(f), WSFrameDecoder::Result::kError);
  const std::string good = clientFrame(0x81, "ok", true);
  // Once failed, the decoder takes nothing by either route, so a valid frame cannot bring it back.
  EXPECT_EQ(d.Feed({reinterpret_cast<const std::uint8_t*>(good.data()), good.size()}), 0u);
  EXPECT_TRUE(d.PayloadSpace().empty());
  EXPECT_EQ(d.Next(f), WSFrameDecoder::Result::kError);
}

// A server whose /ws route upgrades and then reads messages into a queue until an error.
class WSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Start([this](http::ResponseWriter& w, http::Request& r) {
      {
        // The lock lives in its own block, because Serve takes the same mutex.
        std::lock_guard lk(mu_);
        ++handlers_;
      }
      Serve(w, r);
      // Connection threads are detached and may still be ending when the test process exits:
      // the thread state OpenSSL made for the handshake's digest goes now, not at thread exit,
      // or the leak checker may catch it in between.
      OPENSSL_thread_stop();
      // Dropping the count is the handler's last use of the fixture. Notifying while still holding
      // the lock means TearDown cannot go on before the notify call has returned.
      std::lock_guard lk(mu_);
      --handlers_;
      cv_.notify_all();
    });
  }
  // Upgrades, then reads messages into the queue until an error.
  void Serve(http::ResponseWriter& w, http::Request& r) {
    std::error_code ec;
    auto conn = UpgradeWebSocket(w, r, ec);
    if (!conn) {
      // A promise can be set once and a second set_value throws. One test is refused three times,
      // so the exchange lets the first refusal through and drops the later ones.
      if (!errorSet_.exchange(true)) upgradeError_.set_value(ec);
      return;
    }
    if (useSink_) {
      // The sink locks the mutex itself. The read loop below therefore calls ReadMessage before
      // taking it; a sink invoked during a read would deadlock otherwise.
      conn->SetControlReplySink([this](int opcode, std::string payload) {
        std::lock_guard lk(mu_);
        replies_.emplace_back(opcode, std::move(payload));
      });
    }
    conn->SetReadIdleTimeout(readIdle_);
    conn_ = conn.get();
    // Can succeed once per test, as a second upgrade would set the promise again. The pointer is
    // borrowed: this stack frame owns the connection.
    upgraded_.set_value(conn_);
    WSConn::Message m;
    for (;;) {
      const auto err = conn->ReadMessage(m);
      std::lock_guard lk(mu_);
      if (err) {
        readError_ = err;
        // The message object outlives the failed read, so its opcode tells whether a close frame
        // ended the stream.
        lastOpcode_ = m.opcode;
        cv_.notify_all();
        break;
      }
      messages_.push_back(m);
      cv_.notify_all();
    }
    // Reading is over, but tests still write to or close the connection through the raw pointer.
    // The handler stays here to keep it alive until TearDown, or for 30 seconds at the longest.
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 30s, [&] { return release_; });
  }
  void TearDown() override {
    {
      // The release flag is set before the client goes away, so a reader that then fails passes
      // its final wait at once. The mutex is free meanwhile, since that reader needs it to record
      // its error. Waiting for zero handlers comes last, as they use the fixture's members.
      std::unique_lock lk(mu_);
      release_ = true;
      cv_.notify_all();
      lk.unlock();
      client_.reset();  // ends readers that still wait
      lk.lock();
      EXPECT_TRUE(cv_.wait_for(lk, 10s, [&] { return handlers_ == 0; }));
    }
    server_.Stop();
  }

  // Connects and upgrades; `extra` is sent in the same write as the request.
  WSConn* Connect(const std::string& extra = "") {
    client_ = std::make_unique<qrc::testing::RawClient>(server_.Port());
    client_->Send(
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
        extra);
    // Reading exactly this many bytes leaves any frame behind the response for the next ReadRaw.
    // The request spells its Upgrade value "WebSocket", so this response also depends on a match
    // that ignores case.
    const std::string want =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
    EXPECT_EQ(ReadRaw(want.size()), want);
    // get_future works once per promise, so a test can call Connect once.
    auto f = upgraded_.get_future();
    return f.wait_for(5s) == std::future_status::ready ? f.get() : nullptr;
  }
  // Blocks until n bytes are there. On an error or early end it returns an empty string, not the
  // part it got, so comparisons with expected bytes fail.
  std::string ReadRaw(std::size_t n) {
    std::string s(n, '\0');
    boost::system::error_code ec;
    boost::asio::read(client_->Socket(), boost::asio::buffer(s), ec);
    if (ec) s.clear();
    return s;
  }
  void SendRaw(const std::string& bytes) { client_->Send(bytes); }
  bool WaitMessages(std::size_t n) {
    std::unique_lock lk(mu_);
    // A read error ends the wait too, since no further messages will come; true means n messages
    // or an error.
    return cv_.wait_for(lk, 10s, [&] { return messages_.size() >= n || readError_; });
  }
  std::error_code WaitReadError() {
    std::unique_lock lk(mu_);
    // If no error comes within 10 seconds the returned code is empty, which fails the caller's
    // comparison.
    cv_.wait_for(lk, 10s, [&] { return bool(readError_); });
    return readError_;
  }

  qrc::testing::ServingServer server_;
  std::unique_ptr<qrc::testing::RawClient> client_;
  std::promise<WSConn*> upgraded_;
  std::promise<std::error_code> upgradeError_;
  std::atomic<bool> errorSet_{false};
  WSConn* conn_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WSConn::Message> messages_;
  std::error_code readError_;
  // Stays -1 until a read has failed.
  int lastOpcode_ = -1;
  bool release_ = false;
  int handlers_ = 0;
  // Read once, right after the upgrade, so it too must be set before Connect.
  std::atomic<bool> useSink_{false};
  std::chrono::milliseconds readIdle_{0};  // set before Connect
  std::vector<std::pair<int, std::string>> replies_;
};

TEST_F(WSTest, ReadsEndWhenThePeerStaysSilentPastTheIdleBound) {
  readIdle_ = 300ms;
  ASSERT_TRUE(Connect());
  // Anything that arrives keeps it going: messages, pings, even half a frame.
  const std::string ping = clientFrame(0x89, "p", true);
  const std::string text = clientFrame(0x81, "hi", true);
  const auto start = std::chrono::steady_clock::now();
  // Gaps of 150 ms stay under the 300 ms bound, and the eight sleeps add up to 1200 ms. Rounds 0
  // and 3 send a whole text, 2 and 5 one in two halves, which makes the 4 messages; pings are not
  // counted. If half frames did not count as activity, the gap from a ping to the completed text
  // would be 300 ms, the bound itself.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(150ms);
    SendRaw(i % 3 == 0 ? text : i % 3 == 1 ? ping : text.substr(0, 3));
    if (i % 3 == 2) {
      std::this_thread::sleep_for(150ms);
      SendRaw(text.substr(3));
    }
  }
  ASSERT_TRUE(WaitMessages(4));
  {
    std::lock_guard lk(mu_);
    EXPECT_FALSE(readError_);
  }
  const auto silent = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitReadError(), make_error_code(WSErrc::kReadTimeout));
  const auto took = std::chrono::steady_clock::now() - silent;
  // The clock started a little after the last bytes arrived, so the silence measured can be
  // shorter than 300 ms.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  EXPECT_GT(std::chrono::steady_clock::now() - start, 1200ms);
}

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
  // An Upgrade value that lists a second protocol is refused, and a key made of blanks counts as
  // missing.
  for (const auto& c : cases) {
    qrc::testing::RawClient cl(server_.Port());
    cl.Send(qrc::testing::Get("/ws", c.headers));
    auto r = cl.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), c.status);
    EXPECT_EQ(r->body(), c.body);
    EXPECT_EQ((*r)["Content-Type"], "text/plain; charset=utf-8");
    EXPECT_EQ((*r)["X-Content-Type-Options"], "nosniff");
  }
  // The handler may set the error after the client has read its response, so get() waits for it.
  // It holds the first refusal, the request without upgrade headers.
  auto f = upgradeError_.get_future();
  EXPECT_EQ(f.get().message(), "not websocket");

  qrc::testing::RecordingWriter w;  // cannot take a connection over
  auto r = qrc::testing::MakeRequest("GET", "/ws", "127.0.0.1:1");
  // These headers pass the checks above, so the call gets as far as taking over the connection and
  // fails there.
  r.header.set("Upgrade", "websocket");
  r.header.set("Sec-WebSocket-Key", "k");
  std::error_code ec;
  EXPECT_EQ(UpgradeWebSocket(w, r, ec), nullptr);
  EXPECT_EQ(ec.message(), "no hijacker");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "hijacking unsupported\n");
}

TEST_F(WSTest, BytesSentWithTheRequestAreNotLost) {
  // The frames may be read together with the HTTP request and sit in the server's buffer, so the
  // upgrade has to hand them on to the connection.
  ASSERT_TRUE(Connect(clientFrame(0x81, "early", true) + clientFrame(0x82, "bird", false)));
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
  SendRaw(clientFrame(0x89, "abc", true));  // ping
  // The expected literal is split because a, b and c are hex digits and would be read as part of
  // the \x03 escape.
  EXPECT_EQ(ReadRaw(5),
            "\x8a\x03"
            "abc");                         // its pong, same payload
  SendRaw(clientFrame(0x8a, "zzz", true));  // pong: swallowed
  SendRaw(clientFrame(0x01, "frag-", true) + clientFrame(0x80, "ment", true));
  // Exactly two messages after a ping, a pong and two fragments: control frames do not reach the
  // queue, and fragments arrive one by one, not joined.
  ASSERT_TRUE(WaitMessages(2));
  EXPECT_EQ(messages_.size(), 2u);
  EXPECT_EQ(messages_[0].opcode, kWSOpText);
  EXPECT_EQ(messages_[1].opcode, kWSOpContinuation);
  EXPECT_EQ(messages_[1].payload, "ment");
  SendRaw(clientFrame(0x88, "\x03\xe8", true));  // close
  // The close reply is empty; the two payload bytes of the peer's close are not echoed.
  EXPECT_EQ(ReadRaw(2), std::string("\x88\x00", 2));
  EXPECT_EQ(WaitReadError(), make_error_code(WSErrc::kEndOfStream));
  EXPECT_EQ(lastOpcode_, kWSOpClose);
}

TEST_F(WSTest, ControlAnswersGoToTheSinkWhenOneIsSet) {
  useSink_ = true;
  WSConn* c = Connect();
  ASSERT_TRUE(c);
  // The text behind the ping is a marker: once it is queued, the ping has been dealt with, and a
  // pong written by the reader would precede "owner" on the wire.
  SendRaw(clientFrame(0x89, "abc", true) + clientFrame(0x81, "after", true));
  ASSERT_TRUE(WaitMessages(1));
  // The reader wrote nothing: the next bytes on the wire are the owner's.
  ASSERT_FALSE(c->WriteText("owner"));
  EXPECT_EQ(ReadRaw(7), "\x81\x05owner");
  SendRaw(clientFrame(0x88, "", true));
  EXPECT_EQ(WaitReadError(), make_error_code(WSErrc::kEndOfStream));
  EXPECT_EQ(lastOpcode_, kWSOpClose);
  // With a sink the peer's close frame ends reading but not writing; the owner can still send.
  ASSERT_FALSE(c->WriteText("bye"));
  EXPECT_EQ(ReadRaw(5),
            "\x81\x03"
            "bye");
  std::lock_guard lk(mu_);
  EXPECT_EQ(replies_,
            (std::vector<std::pair<int, std::string>>{{kWSOpPong, "abc"}, {kWSOpClose, ""}}));
}

TEST_F(WSTest, SizeLimitCheckedBeforeReading) {
  ASSERT_TRUE(Connect());
  SendRaw(clientFrame(0x82, std::string(8 << 20, 'q'), true));  // exactly 8 MiB: fine
  ASSERT_TRUE(WaitMessages(1));
  EXPECT_EQ(messages_[0].payload.size(), 8u << 20);
  // 8 MiB + 1, announced but never sent: refused from the length alone.
  SendRaw(std::string("\x82\xff\x00\x00\x00\x00\x00\x80\x00\x01", 10));
  EXPECT_EQ(WaitReadError().message(), "ws frame too large");
}

TEST_F(WSTest, CloseUnblocksTheReaderAndIsIdempotent) {
  WSConn* c = Connect();
  ASSERT_TRUE(c);
  std::this_thread::sleep_for(50ms);  // the reader is now blocked
  // Close comes from a thread other than the reader's, and the reader sees kClosed instead of an
  // end of stream.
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
    // 300000 is 0x0493E0, the last bytes of this header. A header or payload from the other writer
    // in the middle of a frame would break this check or the single-letter check below. Reading
    // while the threads write also keeps 12 MB from piling up.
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
  constexpr auto kDeadline = 300ms;
  c->SetWriteTimeout(kDeadline);
  const Bytes big(4 << 20, 1);
  std::error_code ec;
  auto took = std::chrono::steady_clock::duration::zero();
  // Early writes may succeed by filling the socket buffers; the 200 MiB in total is meant to
  // outrun them. The time kept is that of the last write, the one that failed.
  for (int i = 0; i < 50 && !ec; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ec = c->WriteBinary(big);
    took = std::chrono::steady_clock::now() - start;
  }
  EXPECT_EQ(ec, make_error_code(WSErrc::kWriteTimeout));
  EXPECT_LT(took, kDeadline + 1500ms);
  // The connection is shut down with it: the reader, blocked all along, wakes at once, and the
  // half-written frame is never followed by another.
  {
    std::unique_lock lk(mu_);
    // The wait is 2 seconds, shorter than WaitReadError's 10, because the reader has to wake
    // promptly.
    ASSERT_TRUE(cv_.wait_for(lk, 2s, [&] { return bool(readError_); }));
  }
  EXPECT_EQ(c->WriteText("late"), make_error_code(WSErrc::kClosed));
}

TEST_F(WSTest, CloseDoesNotWaitForAWriterStuckOnASlowPeer) {
  const Bytes huge(64 << 20, 7);  // far more than the socket buffers hold
  WSConn* c = Connect();
  ASSERT_TRUE(c);
  // The task refers to the payload by reference. The future is declared after it and is destroyed
  // first, and its destructor waits for the task, so the bytes outlive the write.
  auto writing = std::async(std::launch::async, [c, &huge] { return c->WriteBinary(huge); });
  // Bytes waiting at the peer mean the frame has begun and cannot end: the writer holds the
  // connection until its deadline.
  const int peer = client_->Socket().native_handle();
  const auto limit = std::chrono::steady_clock::now() + 5s;
  int queued = 0;
  while (::ioctl(peer, FIONREAD, &queued) == 0 && queued == 0 &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GT(queued, 0);
  const auto start = std::chrono::steady_clock::now();
  c->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_EQ(writing.wait_for(2s), std::future_status::ready);
  // The writer reports the close, not its own timeout.
  EXPECT_EQ(writing.get(), make_error_code(WSErrc::kClosed));
  EXPECT_EQ(WaitReadError(), make_error_code(WSErrc::kClosed));
}

}  // namespace
}  // namespace qrc
