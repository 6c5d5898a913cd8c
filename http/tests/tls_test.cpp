#include "http/tls.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <thread>

#include "http/http_server.h"
#include "http/tests/serving_server.h"
#include "http/tests/test_client.h"
#include "http/tests/tls_test_support.h"

namespace qrc::http {
namespace {

using qrc::testing::Get;
using qrc::testing::RawClient;
using qrc::testing::TlsClient;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void tlsHandler(ResponseWriter& w, Request& r) {
  if (r.path == "/hijack") {
    auto taken = w.Hijack();
    if (!taken.ok() || !taken.value().tls) return;
    auto* conn = &taken.value();
    const std::string out = "HIJACKED:" + conn->buffered;
    std::size_t put = 0;
    conn->tls->Write(out.data(), out.size(), put, Clock::now() + 5s);
    conn->tls->SendCloseNotify();
    return;
  }
  w.Write("path=" + r.path + " secure=" + (r.secure ? "1" : "0"));
}

// Reads whatever the server still says (a TLS alert, say) until it ends the connection; false
// when it stays open past `limit`.
bool endedByPeer(RawClient& raw, std::chrono::milliseconds limit) {
  const int fd = raw.Socket().native_handle();
  const auto end = Clock::now() + limit;
  for (;;) {
    if (!waitDescriptor(fd, POLLIN, end)) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Everything a TLS client gets until the server ends the connection.
std::string readAll(TlsClient& c) {
  std::string out;
  char buf[4096];
  while (std::size_t n = c.Read(buf, sizeof buf)) out.append(buf, n);
  return out;
}

class TlsServerTest : public ::testing::Test {
 protected:
  void Start(TlsMode mode, ServerOptions opts = {}) {
    opts.tlsMode = mode;
    opts.tls = qrc::testing::TestServerContext();
    ASSERT_TRUE(opts.tls);
    server_.Start(tlsHandler, opts);
    port_ = server_.Port();
  }
  void TearDown() override { server_.Stop(); }
  // One request over TLS from `source`; the whole answer.
  std::string TlsGet(const std::string& target, const char* source = nullptr) {
    RawClient raw(port_, "127.0.0.1", 10s, source);
    TlsClient c(raw.Socket().native_handle());
    EXPECT_TRUE(c.Valid());
    EXPECT_EQ(c.PeerFingerprint(), certificateFingerprintHex(qrc::testing::TestCertificate().certPem));
    c.WriteAll(Get(target, "Connection: close\r\n"));
    return readAll(c);
  }

  qrc::testing::ServingServer server_;
  std::uint16_t port_ = 0;
};

TEST_F(TlsServerTest, TlsAndPlainShareThePort) {
  Start(TlsMode::kAuto);
  EXPECT_NE(TlsGet("/a").find("path=/a secure=1"), std::string::npos);
  RawClient plain(port_);
  plain.Send(Get("/b"));
  auto res = plain.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "path=/b secure=0");
}

TEST_F(TlsServerTest, KeepAliveAndHijackOverTls) {
  Start(TlsMode::kAuto);
  RawClient raw(port_);
  TlsClient c(raw.Socket().native_handle());
  ASSERT_TRUE(c.Valid());
  // Two requests on one connection, then a take-over with bytes already past its head.
  c.WriteAll(Get("/one") + Get("/hijack") + "EXTRA-BYTES");
  const std::string all = readAll(c);
  EXPECT_NE(all.find("path=/one secure=1"), std::string::npos);
  EXPECT_NE(all.find("HIJACKED:EXTRA-BYTES"), std::string::npos) << all;
}

// A client that opens a handshake and never finishes it, or sends garbage in it, is let go
// within the header deadline, and serving goes on.
TEST_F(TlsServerTest, BrokenHandshakesEndByTheHeaderDeadline) {
  Start(TlsMode::kAuto, {.readHeaderTimeout = 400ms});
  const std::string hugeMessage = std::string("\x16\x03\x01\x40\x00", 5) + "\x01\xff\xff\xff" +
                                  std::string(0x4000 - 4, 'A');
  struct Case {
    const char* name;
    std::string bytes;
    bool trickle;
  } cases[] = {
      {"the first byte only", "\x16", false},
      {"half a record header", std::string("\x16\x03\x01", 3), false},
      {"garbage after the first byte", "\x16garbage that is no TLS record\r\n\r\n", false},
      {"a client hello of 16 MiB announced", hugeMessage, false},
      {"a hello trickled byte by byte", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) +
                                            std::string(40, 'B'), true},
  };
  for (const auto& c : cases) {
    RawClient raw(port_, "127.0.0.1", 3s);
    const auto start = Clock::now();
    if (c.trickle) {
      for (char b : c.bytes) {
        if (!raw.TrySend(std::string_view(&b, 1))) break;
        std::this_thread::sleep_for(30ms);
      }
    } else {
      raw.TrySend(c.bytes);
    }
    EXPECT_TRUE(endedByPeer(raw, 3s)) << c.name;
    EXPECT_LT(Clock::now() - start, 2500ms) << c.name;
  }
  EXPECT_NE(TlsGet("/after").find("path=/after secure=1"), std::string::npos);
}

TEST_F(TlsServerTest, RequireRefusesPlainFromOtherHostsOnly) {
  Start(TlsMode::kRequire);
  RawClient local(port_);
  local.Send(Get("/local"));
  auto res = local.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "path=/local secure=0");

  RawClient other(port_, "127.0.0.1", 10s, "127.0.0.2");
  other.Send(Get("/other"));
  res = other.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 403);
  EXPECT_EQ(res->body(), "this agent takes HTTPS only from other hosts\n");
  EXPECT_TRUE(other.ClosedByPeer());

  EXPECT_NE(TlsGet("/other-tls", "127.0.0.2").find("path=/other-tls secure=1"),
            std::string::npos);
}

TEST(TlsCertificate, SelfSignedPairLoadsAndFingerprintsAgree) {
  const auto pair = MakeSelfSignedCertificate({"host-a", "host-a.local"}, {"192.0.2.7", "::1"});
  ASSERT_FALSE(pair.certPem.empty());
  EXPECT_TRUE(PrivateKeyReadable(pair.keyPem));
  const auto made = TlsServerContext::Create(pair.certPem, pair.keyPem);
  EXPECT_TRUE(made.ok()) << made.message();
  const std::string colons = CertificateFingerprint(pair.certPem);
  std::string hex;
  for (char c : colons) {
    if (c != ':') hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(colons.size(), 32u * 3 - 1);
  EXPECT_EQ(hex, certificateFingerprintHex(pair.certPem));
  // A key of another pair does not match.
  const auto other = MakeSelfSignedCertificate({"x"}, {});
  const auto mismatched = TlsServerContext::Create(pair.certPem, other.keyPem);
  EXPECT_FALSE(mismatched.ok());
  EXPECT_TRUE(mismatched.message().starts_with("private key: ")) << mismatched.message();
  EXPECT_FALSE(TlsServerContext::Create("not pem", pair.keyPem).ok());
  EXPECT_FALSE(PrivateKeyReadable("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
  EXPECT_EQ(CertificateFingerprint("garbage"), "");
}

}  // namespace
}  // namespace qrc::http
