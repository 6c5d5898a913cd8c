#include "http/tls.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>

namespace qrc::http {
namespace {

using Clock = TlsChannel::Clock;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

BioPtr memoryBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bioText(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

std::string openSslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// OpenSSL writes with write(2): a peer gone would raise SIGPIPE. The process ignores it
// anyway once it runs a child; a TLS connection must not depend on that.
void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

X509Ptr firstCertificate(std::string_view pem) {
  auto bio = memoryBio(pem);
  if (!bio) return nullptr;
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::string hexDigest(std::string_view pem, bool colons) {
  const auto cert = firstCertificate(pem);
  if (!cert) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert.get(), EVP_sha256(), md, &n) != 1) return {};
  static const char* upper = "0123456789ABCDEF";
  static const char* lower = "0123456789abcdef";
  const char* digits = colons ? upper : lower;
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    if (colons && i > 0) out += ':';
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

bool addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

std::optional<TlsMode> ParseTlsMode(std::string_view text) {
  if (text == "auto") return TlsMode::kAuto;
  if (text == "require") return TlsMode::kRequire;
  if (text == "off") return TlsMode::kOff;
  return std::nullopt;
}

bool waitDescriptor(int fd, short events, TlsChannel::Deadline deadline) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return false;
      timeoutMs = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, timeoutMs);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the next call report the error
  }
}

Result<std::shared_ptr<TlsServerContext>> TlsServerContext::Create(std::string_view certPem,
                                                                   std::string_view keyPem) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    return Status::Error(openSslError());
  }
  std::shared_ptr<TlsServerContext> out(new TlsServerContext(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // No renegotiation (TLS 1.2) and no compression; no tickets or session cache: every
  // connection is a full handshake, nothing of a session outlives its connection.
  // Kernel TLS where the kernel offers it (its "tls" module): OpenSSL then hands the keys to
  // the socket after the handshake and the kernel seals; elsewhere it quietly stays in user space.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_NO_TICKET |
                               SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF |
                               SSL_OP_ENABLE_KTLS);
  SSL_CTX_set_num_tickets(ctx, 0);
  // AES-128-GCM first: with AES-NI it seals about half again as fast as AES-256-GCM, which is
  // what bounds a video stream's throughput over TLS. For TLS 1.2, forward-secret AEAD only.
  SSL_CTX_set_ciphersuites(ctx,
                           "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                           "TLS_CHACHA20_POLY1305_SHA256");
  SSL_CTX_set_cipher_list(ctx,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                          "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // A partial write returns what was taken, and a retry may pass the rest from a new place.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // No client certificate is asked for; a client that sends a chain anyway is cut off early.
  SSL_CTX_set_max_cert_list(ctx, 16 * 1024);

  auto certBio = memoryBio(certPem);
  X509Ptr cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert || SSL_CTX_use_certificate(ctx, cert.get()) != 1) {
    return Status::Error("certificate: " + openSslError());
  }
  // Any intermediate certificates that follow in the same text.
  while (X509* extra = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      return Status::Error("certificate chain: " + openSslError());
    }
  }
  ERR_clear_error();  // the end of the PEM text
  auto keyBio = memoryBio(keyPem);
  KeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    return Status::Error("private key: " + openSslError());
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Status::Error("the private key does not match the certificate");
  }
  return out;
}

TlsServerContext::~TlsServerContext() {
  SSL_CTX_free(ctx_);
}

std::unique_ptr<TlsChannel> TlsChannel::Accept(const std::shared_ptr<TlsServerContext>& ctx,
                                               int fd, Deadline deadline, Status& status) {
  ignoreSigpipe();
  status = Status::kError;
  SSL* ssl = SSL_new(ctx->Native());
  if (!ssl) return nullptr;
  std::unique_ptr<TlsChannel> ch(new TlsChannel(ssl, fd));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return nullptr;
  if (SSL_set_fd(ssl, fd) != 1) return nullptr;
  SSL_set_accept_state(ssl);
  status = ch->handshake(deadline);
  return status == Status::kOk ? std::move(ch) : nullptr;
}

TlsChannel::Status TlsChannel::handshake(Deadline deadline) {
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) return Status::kOk;
    const int e = SSL_get_error(ssl_, r);
    short events = 0;
    if (e == SSL_ERROR_WANT_READ) events = POLLIN;
    if (e == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) {
      ERR_clear_error();
      return e == SSL_ERROR_ZERO_RETURN ? Status::kEndOfStream : Status::kError;
    }
    if (!waitDescriptor(fd_, events, deadline)) return Status::kTimeout;
  }
}

Result<std::unique_ptr<TlsChannel>> TlsChannel::Connect(int fd, const std::string& host,
                                                        const std::string& pinHex,
                                                        Deadline deadline) {
  ignoreSigpipe();
  std::string pin;
  for (char c : pinHex) {
    if (c == ':') continue;
    pin += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (!pinHex.empty() &&
      (pin.size() != 64 || pin.find_first_not_of("0123456789abcdef") != std::string::npos)) {
    return qrc::Status::Error("the pin is not a SHA-256 in hex");
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    return qrc::Status::Error(openSslError());
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // A whole socket read at a time rather than a record header and then its body.
  SSL_CTX_set_read_ahead(ctx, 1);
  if (pin.empty()) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(ctx);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);  // the pin decides, below
  }
  SSL* ssl = SSL_new(ctx);
  if (!ssl) {
    SSL_CTX_free(ctx);
    return qrc::Status::Error(openSslError());
  }
  std::unique_ptr<TlsChannel> ch(new TlsChannel(ssl, fd));
  ch->clientCtx_ = ctx;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 || SSL_set_fd(ssl, fd) != 1) {
    return qrc::Status::Error("socket");
  }
  if (pin.empty()) SSL_set1_host(ssl, host.c_str());
  SSL_set_tlsext_host_name(ssl, host.c_str());
  SSL_set_connect_state(ssl);
  const Status st = ch->handshake(deadline);
  if (st != Status::kOk) {
    const long verify = SSL_get_verify_result(ssl);
    return qrc::Status::Error(st == Status::kTimeout ? std::string("TLS handshake timed out")
                              : verify != X509_V_OK  ? std::string("certificate not trusted: ") +
                                                          X509_verify_cert_error_string(verify)
                                                    : std::string("TLS handshake failed"));
  }
  if (!pin.empty()) {
    X509* cert = SSL_get1_peer_certificate(ssl);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    std::string got;
    if (cert && X509_digest(cert, EVP_sha256(), md, &n) == 1) {
      static const char* digits = "0123456789abcdef";
      for (unsigned int i = 0; i < n; ++i) {
        got += digits[md[i] >> 4];
        got += digits[md[i] & 15];
      }
    }
    X509_free(cert);
    if (got != pin) {
      return qrc::Status::Error("certificate fingerprint " + got + " is not the pinned one");
    }
  }
  return ch;
}

TlsChannel::~TlsChannel() {
  SSL_free(ssl_);
  if (clientCtx_) SSL_CTX_free(clientCtx_);
}

bool TlsChannel::pending() {
  std::lock_guard lk(mu_);
  return SSL_has_pending(ssl_) == 1;
}

bool TlsChannel::WaitReadable(Deadline deadline) {
  if (pending()) return true;
  return waitDescriptor(fd_, POLLIN, deadline);
}

TlsChannel::Status TlsChannel::Read(void* dst, std::size_t cap, std::size_t& got,
                                    Deadline deadline) {
  got = 0;
  if (cap == 0) return Status::kOk;
  for (;;) {
    int e = SSL_ERROR_NONE;
    {
      std::lock_guard lk(mu_);
      ERR_clear_error();
      if (SSL_read_ex(ssl_, dst, cap, &got) == 1) return Status::kOk;
      e = SSL_get_error(ssl_, 0);
      ERR_clear_error();
    }
    short events = 0;
    if (e == SSL_ERROR_WANT_READ) events = POLLIN;
    if (e == SSL_ERROR_WANT_WRITE) events = POLLOUT;  // a key update answer waits for room
    if (e == SSL_ERROR_ZERO_RETURN) return Status::kEndOfStream;
    if (events == 0) return Status::kError;
    if (!waitDescriptor(fd_, events, deadline)) return Status::kTimeout;
  }
}

// Sealing costs about as much per byte as the kernel's copy of plain bytes, and without a
// buffer each 16 KiB record is one more system call; gathered, a 1 MiB frame leaves in four.
// Made on the first write larger than a record, so that connections that only answer requests
// never hold it; not with kernel TLS, where OpenSSL must write to the socket itself.
constexpr std::size_t kRecordBytes = 16 * 1024;
constexpr int kGatherBytes = 256 * 1024;

void TlsChannel::startGathering() {
  BIO* socketBio = SSL_get_wbio(ssl_);
  if (gather_ || !gathering_ || !socketBio || BIO_get_ktls_send(socketBio)) return;
  BIO* buffer = BIO_new(BIO_f_buffer());
  if (!buffer || BIO_set_write_buffer_size(buffer, kGatherBytes) != 1 ||
      BIO_up_ref(socketBio) != 1) {
    BIO_free(buffer);
    ERR_clear_error();
    return;
  }
  BIO_push(buffer, socketBio);
  SSL_set0_wbio(ssl_, buffer);  // the SSL's own reference to the socket BIO goes with the old
  gather_ = buffer;
}

void TlsChannel::SetGathering(bool on) {
  std::lock_guard lk(mu_);
  gathering_ = on;
}

bool TlsChannel::KernelSeals() {
  std::lock_guard lk(mu_);
  BIO* w = SSL_get_wbio(ssl_);
  return w && BIO_get_ktls_send(w);
}

TlsChannel::Status TlsChannel::flush(Deadline deadline) {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (!gather_ || BIO_wpending(gather_) == 0) return Status::kOk;
      ERR_clear_error();
      if (BIO_flush(gather_) > 0) return Status::kOk;
      const bool retry = BIO_should_retry(gather_);
      ERR_clear_error();
      if (!retry) return Status::kError;
    }
    if (!waitDescriptor(fd_, POLLOUT, deadline)) return Status::kTimeout;
  }
}

TlsChannel::Status TlsChannel::Write(const void* src, std::size_t size, std::size_t& put,
                                     Deadline deadline, bool more) {
  put = 0;
  const auto* p = static_cast<const unsigned char*>(src);
  if (size > kRecordBytes || more) {
    std::lock_guard lk(mu_);
    startGathering();
  }
  while (put < size) {
    int e = SSL_ERROR_NONE;
    {
      std::lock_guard lk(mu_);
      ERR_clear_error();
      std::size_t n = 0;
      if (SSL_write_ex(ssl_, p + put, size - put, &n) == 1) {
        put += n;
        continue;
      }
      e = SSL_get_error(ssl_, 0);
      ERR_clear_error();
    }
    short events = 0;
    if (e == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (e == SSL_ERROR_WANT_READ) events = POLLIN;
    if (events == 0) return e == SSL_ERROR_ZERO_RETURN ? Status::kEndOfStream : Status::kError;
    if (!waitDescriptor(fd_, events, deadline)) return Status::kTimeout;
  }
  return more ? Status::kOk : flush(deadline);
}

void TlsChannel::SendCloseNotify() {
  std::lock_guard lk(mu_);
  ERR_clear_error();
  (void)SSL_shutdown(ssl_);
  ERR_clear_error();
}

CertificateAndKey MakeSelfSignedCertificate(const std::vector<std::string>& dnsNames,
                                            const std::vector<std::string>& ipAddresses) {
  ERR_clear_error();
  KeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  if (!key || !cert) return {};
  X509* x = cert.get();
  X509_set_version(x, X509_VERSION_3);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return {};
  serial[0] &= 0x7f;  // a positive number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  if (!bn) return {};
  ASN1_INTEGER* sn = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  if (!sn) return {};
  X509_gmtime_adj(X509_getm_notBefore(x), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 10L * 365 * 24 * 3600);
  X509_set_pubkey(x, key.get());
  X509_NAME* name = X509_get_subject_name(x);
  const std::string cn = dnsNames.empty() ? std::string("quelvor-remote-core") : dnsNames.front();
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Quelvor Remote Core"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  std::string san;
  for (const auto& n : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  for (const auto& a : ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + a;
  if (!addExtension(x, NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(x, NID_key_usage, "critical,digitalSignature") ||
      !addExtension(x, NID_ext_key_usage, "serverAuth") ||
      !addExtension(x, NID_subject_key_identifier, "hash") ||
      (!san.empty() && !addExtension(x, NID_subject_alt_name, san))) {
    ERR_clear_error();
    return {};
  }
  if (X509_sign(x, key.get(), EVP_sha256()) <= 0) {
    ERR_clear_error();
    return {};
  }
  BioPtr certOut(BIO_new(BIO_s_mem()));
  BioPtr keyOut(BIO_new(BIO_s_mem()));
  if (!certOut || !keyOut || PEM_write_bio_X509(certOut.get(), x) != 1 ||
      PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    ERR_clear_error();
    return {};
  }
  return {bioText(certOut.get()), bioText(keyOut.get())};
}

std::string CertificateFingerprint(std::string_view certPem) {
  return hexDigest(certPem, true);
}

std::string certificateFingerprintHex(std::string_view certPem) {
  return hexDigest(certPem, false);
}

bool PrivateKeyReadable(std::string_view keyPem) {
  auto bio = memoryBio(keyPem);
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  return key != nullptr;
}

}  // namespace qrc::http
