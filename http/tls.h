#pragma once

// TLS on a connection descriptor: the server's context (certificate and key), one channel per
// connection over a non-blocking descriptor with poll deadlines, and the certificate helpers
// (a self-signed certificate made at first start, its SHA-256 fingerprint).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "base/status.h"

namespace qrc::http {

// Which connections the server takes: kAuto serves TLS and plain on the same port (told apart
// by the first byte), kRequire refuses plain connections from other hosts (loopback may still
// speak plain HTTP), kOff serves plain only.
enum class TlsMode { kOff, kAuto, kRequire };
std::optional<TlsMode> ParseTlsMode(std::string_view text);

// The first byte of a TLS handshake record: anything else is not TLS.
inline constexpr std::uint8_t kTlsHandshakeByte = 0x16;

// A server context: TLS 1.2 and 1.3 only, no renegotiation, no session tickets, no client
// certificates requested. Shared by every connection, never changed after Create.
class TlsServerContext {
 public:
  // From PEM text; fails when the certificate or key cannot be used (or do not belong
  // together).
  static Result<std::shared_ptr<TlsServerContext>> Create(std::string_view certPem,
                                                          std::string_view keyPem);
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  SSL_CTX* Native() const { return ctx_; }

 private:
  explicit TlsServerContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

// One TLS connection over a descriptor that stays the caller's (never closed here); it is made
// non-blocking. One thread may read while another writes: every OpenSSL call on the connection
// runs under a small lock that is never held across a wait (the wait is a poll on the
// descriptor, outside the lock), so a TLS 1.3 key update answered inside a read cannot race a
// write. A deadline of nullopt waits as long as the descriptor lives; a shutdown of the
// descriptor wakes every wait.
class TlsChannel {
 public:
  using Clock = std::chrono::steady_clock;
  using Deadline = std::optional<Clock::time_point>;
  enum class Status { kOk, kEndOfStream, kTimeout, kError };

  // The server side of the handshake, bounded by `deadline`; nullptr when it failed.
  static std::unique_ptr<TlsChannel> Accept(const std::shared_ptr<TlsServerContext>& ctx, int fd,
                                            Deadline deadline, Status& status);
  // The client side, for the command-line viewer: with `pinHex` (SHA-256 of the server's
  // certificate, hex, colons and case ignored) only that certificate is taken; without it the
  // system's trusted roots and `host` decide.
  static Result<std::unique_ptr<TlsChannel>> Connect(int fd, const std::string& host,
                                                     const std::string& pinHex, Deadline deadline);
  ~TlsChannel();
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  // Some bytes (at least one) into `dst`, waiting until `deadline` for them.
  Status Read(void* dst, std::size_t cap, std::size_t& got, Deadline deadline);
  // All of `src`, waiting until `deadline` for room; `put` says how much left before a failure.
  // With `more`, the caller writes again at once (the rest of one frame): sealed records may
  // wait in the channel's gather buffer until a write without it.
  Status Write(const void* src, std::size_t size, std::size_t& put, Deadline deadline,
               bool more = false);
  // Whether the kernel seals what this channel writes (kernel TLS; never on a kernel without it).
  bool KernelSeals();
  // Large writes gather their records into one buffer and leave in a few system calls instead
  // of one per 16 KiB record (on by default; off only to measure the difference, and only
  // before the first write larger than a record).
  void SetGathering(bool on);
  // Waits until a read would find something (decrypted bytes already held, or bytes or an end
  // on the descriptor); false when the deadline passes first.
  bool WaitReadable(Deadline deadline);
  // A close_notify, best effort, without waiting.
  void SendCloseNotify();

  int Fd() const { return fd_; }

 private:
  TlsChannel(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  bool pending();
  Status handshake(Deadline deadline);
  void startGathering();
  Status flush(Deadline deadline);

  SSL_CTX* clientCtx_ = nullptr;  // a client's own context
  SSL* ssl_;
  const int fd_;
  BIO* gather_ = nullptr;  // the buffer in front of the socket, owned by ssl_; under mu_
  bool gathering_ = true;
  std::mutex mu_;  // around each OpenSSL call only
};

// Waits until `fd` is ready for `events`; false when the deadline passes first.
bool waitDescriptor(int fd, short events, TlsChannel::Deadline deadline);

// A self-signed certificate and its key, PEM: ECDSA P-256, SHA-256 signature, valid from a day
// ago for ten years, the first name as the subject's common name, every name a DNS
// alternative name and every address an IP one. Empty strings on failure.
struct CertificateAndKey {
  std::string certPem;
  std::string keyPem;
};
CertificateAndKey MakeSelfSignedCertificate(const std::vector<std::string>& dnsNames,
                                            const std::vector<std::string>& ipAddresses);

// The SHA-256 of the (first) certificate's DER, upper-case hex pairs joined by colons
// ("AB:CD:…"); empty when the PEM holds no certificate.
std::string CertificateFingerprint(std::string_view certPem);
// The same digest, lower-case hex without separators (what `--pin` takes).
std::string certificateFingerprintHex(std::string_view certPem);
// Whether the PEM text is a private key OpenSSL can read.
bool PrivateKeyReadable(std::string_view keyPem);

}  // namespace qrc::http
