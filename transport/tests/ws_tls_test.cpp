// WSConn over TLS: frames and a raw write through the channel, a reader and a writer on two threads
// at once, the read idle bound, Close waking a blocked reader, and a writer let go when the
// peer stops reading.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/bench/bench_support.h"
#include "http/tests/tls_test_support.h"
#include "transport/ws_proto.h"

namespace qrc {
namespace {

using namespace std::chrono_literals;

std::string maskedFrame(int opcode, const std::string& payload) {
  const auto h = EncodeWSFrameHeader(opcode, payload.size());
  std::string f(reinterpret_cast<const char*>(h.bytes.data()), h.size);
  f[1] = static_cast<char>(f[1] | 0x80);
  const char key[4] = {0x0a, 0x1b, 0x2c, 0x3d};
  f.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i & 3]);
  return f;
}

// One server frame from the client's side: opcode and payload.
std::pair<int, std::string> readFrame(testing::TlsClient& c) {
  std::uint8_t h[2];
  if (!c.ReadExactly(h, 2)) return {-1, {}};
  std::uint64_t n = h[1] & 0x7f;
  if (n >= 126) {
    std::uint8_t ext[8];
    const std::size_t k = n == 126 ? 2 : 8;
    if (!c.ReadExactly(ext, k)) return {-1, {}};
    n = 0;
    for (std::size_t i = 0; i < k; ++i) n = n << 8 | ext[i];
  }
  std::string payload(n, '\0');
  if (n && !c.ReadExactly(payload.data(), n)) return {-1, {}};
  return {h[0] & 0x0f, payload};
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 + i / 257);
  return s;
}

struct TlsWS {
  TlsWS() {
    auto [srv, cli] = bench::tcpPair();
    pair = testing::MakeTlsPair(srv, cli);
    clientFd = cli;
    if (pair.server) ws = std::make_unique<WSConn>(srv, "", std::move(pair.server));
  }
  ~TlsWS() {
    ws.reset();
    pair.client.reset();
    ::close(clientFd);
  }
  testing::TlsPair pair;
  int clientFd = -1;
  std::unique_ptr<WSConn> ws;
};

TEST(WSConnOverTls, FramesOfEverySizeBothWays) {
  TlsWS t;
  ASSERT_TRUE(t.ws && t.pair.client->Valid());
  EXPECT_TRUE(t.ws->Secure());
  // Sizes around where the head and the start of the payload fill one record.
  for (std::size_t n : {0ul, 1ul, 125ul, 16374ul, 16375ul, 16384ul, 70000ul, 1ul << 20}) {
    const std::string p = pattern(n);
    ASSERT_FALSE(t.ws->WriteBinary({reinterpret_cast<const std::uint8_t*>(p.data()), p.size()}));
    const auto [op, got] = readFrame(*t.pair.client);
    EXPECT_EQ(op, kWSOpBinary) << n;
    EXPECT_TRUE(got == p) << n;
    ASSERT_TRUE(t.pair.client->WriteAll(maskedFrame(kWSOpText, p)));
    WSConn::Message m;
    ASSERT_FALSE(t.ws->ReadMessage(m)) << n;
    EXPECT_EQ(m.opcode, kWSOpText);
    EXPECT_TRUE(m.payload == p) << n;
  }
  // A raw write (the upgrade's answer goes this way) has a head and no payload at all.
  const std::string raw = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
  ASSERT_FALSE(t.ws->WriteRaw(raw));
  std::string got(raw.size(), '\0');
  ASSERT_TRUE(t.pair.client->ReadExactly(got.data(), got.size()));
  EXPECT_EQ(got, raw);
}

// The session's shape: its connection thread reads while its sender writes.
TEST(WSConnOverTls, OneReaderAndOneWriterAtOnce) {
  TlsWS t;
  ASSERT_TRUE(t.ws && t.pair.client->Valid());
  constexpr int kFrames = 200;
  // The client sends all its frames first (small: they fit the buffers), then reads.
  std::string burst;
  for (int i = 0; i < kFrames; ++i) burst += maskedFrame(kWSOpBinary, "in-" + std::to_string(i));
  ASSERT_TRUE(t.pair.client->WriteAll(burst));
  auto reader = std::async(std::launch::async, [&] {
    for (int i = 0; i < kFrames; ++i) {
      WSConn::Message m;
      if (t.ws->ReadMessage(m) || m.payload != "in-" + std::to_string(i)) return i;
    }
    return kFrames;
  });
  auto writer = std::async(std::launch::async, [&] {
    const std::string big = pattern(64 << 10);
    for (int i = 0; i < kFrames; ++i) {
      if (t.ws->WriteBinary({reinterpret_cast<const std::uint8_t*>(big.data()), big.size()})) {
        return i;
      }
    }
    return kFrames;
  });
  int received = 0;
  for (; received < kFrames; ++received) {
    if (readFrame(*t.pair.client).second.size() != 64u << 10) break;
  }
  EXPECT_EQ(reader.get(), kFrames);
  EXPECT_EQ(writer.get(), kFrames);
  EXPECT_EQ(received, kFrames);
}

// A frame's sealed records are gathered and leave in large writes: with socket buffers far
// smaller than a frame, each write and the final flush meet a full socket again and again, and
// every frame still arrives whole and in order, each complete when its write returns.
TEST(WSConnOverTls, GatheredRecordsThroughAFullSocket) {
  TlsWS t;
  ASSERT_TRUE(t.ws && t.pair.client->Valid());
  const int small = 64 << 10;
  ASSERT_EQ(::setsockopt(t.ws->NativeHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(::setsockopt(t.clientFd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  // A frame left in the gather buffer would leave the reader waiting: a failure, not a hang.
  const timeval bound{10, 0};
  ASSERT_EQ(::setsockopt(t.clientFd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
  const std::vector<std::size_t> sizes = {1u << 20, 16375, 300000, 1, 2u << 20};
  std::atomic<int> written{0};
  auto writer = std::async(std::launch::async, [&] {
    for (std::size_t n : sizes) {
      const std::string p = pattern(n + written);
      if (t.ws->WriteBinary({reinterpret_cast<const std::uint8_t*>(p.data()), p.size()})) return false;
      ++written;
    }
    return true;
  });
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto [op, got] = readFrame(*t.pair.client);
    ASSERT_EQ(op, kWSOpBinary) << i;
    EXPECT_TRUE(got == pattern(sizes[i] + i)) << i;
  }
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(written.load(), static_cast<int>(sizes.size()));
}

TEST(WSConnOverTls, IdleBoundAndCloseEndReads) {
  {
    TlsWS t;
    ASSERT_TRUE(t.ws);
    t.ws->SetReadIdleTimeout(200ms);
    WSConn::Message m;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(t.ws->ReadMessage(m), make_error_code(WSErrc::kReadTimeout));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
  }
  {
    TlsWS t;
    ASSERT_TRUE(t.ws);
    auto reader = std::async(std::launch::async, [&] {
      WSConn::Message m;
      return t.ws->ReadMessage(m);
    });
    std::this_thread::sleep_for(100ms);
    t.ws->Close();
    ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(reader.get(), make_error_code(WSErrc::kClosed));
    EXPECT_EQ(t.ws->WriteText("x"), make_error_code(WSErrc::kClosed));
  }
}

TEST(WSConnOverTls, WriterGivesUpWhenThePeerStopsReading) {
  TlsWS t;
  ASSERT_TRUE(t.ws);
  t.ws->SetWriteTimeout(300ms);
  const std::string big = pattern(1 << 20);
  std::error_code ec;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 64 && !ec; ++i) {
    ec = t.ws->WriteBinary({reinterpret_cast<const std::uint8_t*>(big.data()), big.size()});
  }
  EXPECT_EQ(ec, make_error_code(WSErrc::kWriteTimeout));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace qrc
