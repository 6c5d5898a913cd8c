#pragma once

// A TLS client for tests and benchmarks: a blocking OpenSSL client over a descriptor, and a
// server channel made on the other end of a connected pair.

#include <memory>
#include <string>
#include <utility>

#include "http/tls.h"

namespace qrc::testing {

// A self-signed pair for "localhost" and 127.0.0.1, made once per process.
const http::CertificateAndKey& TestCertificate();
std::shared_ptr<http::TlsServerContext> TestServerContext();

class TlsClient {
 public:
  // Shakes hands on the connected descriptor `fd` (blocking; not owned). Valid() tells.
  explicit TlsClient(int fd);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool Valid() const { return ok_; }
  // SHA-256 of the server certificate, lower-case hex.
  std::string PeerFingerprint() const;
  bool WriteAll(std::string_view data);
  // Some bytes, or 0 at the end (or on an error).
  std::size_t Read(void* dst, std::size_t cap);
  // Exactly n bytes, false when the stream ends first.
  bool ReadExactly(void* dst, std::size_t n);

 private:
  struct State;
  std::unique_ptr<State> st_;
  bool ok_ = false;
};

// A connected TCP loopback pair with TLS on top: `server` over the first descriptor (made
// non-blocking), `client` over the second.
struct TlsPair {
  int serverFd = -1;
  int clientFd = -1;
  std::unique_ptr<http::TlsChannel> server;
  std::unique_ptr<TlsClient> client;
};
TlsPair MakeTlsPair(int serverFd, int clientFd);

}  // namespace qrc::testing
