#include "http/tests/tls_test_support.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <future>
#include <thread>

namespace qrc::testing {

const http::CertificateAndKey& TestCertificate() {
  static const http::CertificateAndKey pair =
      http::MakeSelfSignedCertificate({"localhost"}, {"127.0.0.1"});
  return pair;
}

std::shared_ptr<http::TlsServerContext> TestServerContext() {
  static const auto ctx = [] {
    auto made = http::TlsServerContext::Create(TestCertificate().certPem, TestCertificate().keyPem);
    return made.ok() ? std::move(made).value() : nullptr;
  }();
  return ctx;
}

struct TlsClient::State {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~State() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
  }
};

TlsClient::TlsClient(int fd) : st_(std::make_unique<State>()) {
  st_->ctx = SSL_CTX_new(TLS_client_method());
  if (!st_->ctx) return;
  SSL_CTX_set_verify(st_->ctx, SSL_VERIFY_NONE, nullptr);  // tests pin by fingerprint
  st_->ssl = SSL_new(st_->ctx);
  if (!st_->ssl || SSL_set_fd(st_->ssl, fd) != 1) return;
  ok_ = SSL_connect(st_->ssl) == 1;
  ERR_clear_error();
}

TlsClient::~TlsClient() = default;

std::string TlsClient::PeerFingerprint() const {
  X509* cert = SSL_get1_peer_certificate(st_->ssl);
  if (!cert) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha256(), md, &n);
  X509_free(cert);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

bool TlsClient::WriteAll(std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    std::size_t n = 0;
    if (SSL_write_ex(st_->ssl, data.data() + done, data.size() - done, &n) != 1) return false;
    done += n;
  }
  return true;
}

std::size_t TlsClient::Read(void* dst, std::size_t cap) {
  std::size_t n = 0;
  if (SSL_read_ex(st_->ssl, dst, cap, &n) != 1) {
    ERR_clear_error();
    return 0;
  }
  return n;
}

bool TlsClient::ReadExactly(void* dst, std::size_t n) {
  auto* p = static_cast<char*>(dst);
  while (n > 0) {
    const std::size_t got = Read(p, n);
    if (got == 0) return false;
    p += got;
    n -= got;
  }
  return true;
}

TlsPair MakeTlsPair(int serverFd, int clientFd) {
  TlsPair pair;
  pair.serverFd = serverFd;
  pair.clientFd = clientFd;
  auto server = std::async(std::launch::async, [serverFd] {
    http::TlsChannel::Status st;
    return http::TlsChannel::Accept(TestServerContext(), serverFd,
                                    std::chrono::steady_clock::now() + std::chrono::seconds(10),
                                    st);
  });
  pair.client = std::make_unique<TlsClient>(clientFd);
  pair.server = server.get();
  return pair;
}

}  // namespace qrc::testing
