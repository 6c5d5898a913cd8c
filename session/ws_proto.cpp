/*
 * Turns an HTTP request into a WebSocket connection and carries its frames over a non-blocking
 * socket. UpgradeWebSocket checks the request, takes over the socket, sends the 101 answer and
 * passes the descriptor, with any bytes read ahead, to a WSConn. Reading runs from ReadMessage
 * through readFull to fill over a buffer without a lock, so it belongs to one thread; writers meet
 * in WriteFrame and take turns on wmu_. Close sets closed_ under that same lock, and a socket
 * failure seen after that is reported as kClosed.
 */
#include "session/ws_proto.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/base64.h"
#include "base/strings.h"

namespace qrc {
namespace {

class WSCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "websocket"; }
  std::string message(int e) const override {
    // There is no default case: a number outside the enum falls out of the switch and gets the
    // generic text.
    switch (static_cast<WSErrc>(e)) {
      case WSErrc::kNotWebSocket:
        return "not websocket";
      case WSErrc::kMissingKey:
        return "missing ws key";
      case WSErrc::kNoHijacker:
        return "no hijacker";
      case WSErrc::kFrameTooLarge:
        return "ws frame too large";
      case WSErrc::kClosed:
        return "use of closed network connection";
      case WSErrc::kEndOfStream:
        return "EOF";
      case WSErrc::kWriteTimeout:
        return "i/o timeout";
    }
    return "websocket error";
  }
};

// Error codes compare categories by address, so all WSErrc codes must refer to this one object.
const WSCategory kCategory;

// Time left in the form poll takes. Rounding up turns 0.3 ms into 1, so 0 means the deadline has
// really passed; a negative value would make poll wait forever, and the cap keeps the count within
// an int.
int msLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// Blocking send of the whole text on a still-blocking socket, without SIGPIPE.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Results are ignored, so an option the kernel refuses does not stop the connection. Keepalive
// probes start after 20 idle seconds and repeat every 20.
void setSocketOptions(int fd) {
  const int one = 1, sndbuf = 2 << 20, rcvbuf = 1 << 20, period = 20;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

}  // namespace

// Found by argument-dependent lookup; with the is_error_code_enum specialisation it lets the
// methods below return a bare WSErrc as a std::error_code.
std::error_code make_error_code(WSErrc e) {
  return {static_cast<int>(e), kCategory};
}

std::string websocketAccept(std::string_view key) {
  // The hash covers the key's text as sent, not its base64-decoded bytes, followed by the fixed
  // GUID of RFC 6455.
  std::string input(key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return Base64Encode({reinterpret_cast<const char*>(digest), sizeof digest},
                      Base64Alphabet::kStandard, true);
}

WSConn::WSConn(int fd, std::string buffered)
    : fd_(fd), rcap_(std::max(kBufferSize, buffered.size())) {
  // Allocated here rather than in the initialiser list: rbuf_ is declared before rcap_, so its
  // initialiser would run before the capacity is set.
  rbuf_ = std::make_unique_for_overwrite<std::uint8_t[]>(rcap_);
  std::memcpy(rbuf_.get(), buffered.data(), buffered.size());
  rend_ = buffered.size();
  const int flags = ::fcntl(fd_, F_GETFL);
  ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

// Waits for a writer holding wmu_, but not for a reader. Other threads must have stopped using the
// object before it is destroyed.
WSConn::~WSConn() {
  Close();
  ::close(fd_);
}

void WSConn::Close() {
  // Lets a frame in progress finish or time out first, so Close can block for up to the write
  // timeout.
  std::lock_guard lk(wmu_);
  if (closed_.exchange(true)) return;
  // shutdown, not close: it wakes a reader blocked in poll, and the descriptor number stays
  // ours (no reuse under the reader) until the owner destroys the connection.
  ::shutdown(fd_, SHUT_RDWR);
}

// Close's shutdown can itself make a pending read fail, so closed_ is checked before err is
// believed.
std::error_code WSConn::ioError(int err) const {
  if (closed_.load()) return WSErrc::kClosed;
  return {err, std::system_category()};
}

std::error_code WSConn::WriteText(std::string_view text) {
  return WriteFrame(kWSOpText, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::error_code WSConn::WriteBinary(std::span<const std::uint8_t> data) {
  return WriteFrame(kWSOpBinary, data);
}

std::error_code WSConn::WriteFrame(int opcode, std::span<const std::uint8_t> payload) {
  std::lock_guard lk(wmu_);
  if (closed_.load()) return WSErrc::kClosed;
  // Taken after the lock, so waiting for another writer costs nothing; it covers the whole frame,
  // not each send.
  const auto deadline = std::chrono::steady_clock::now() + writeTimeout_;

  std::uint8_t header[10];
  std::size_t hlen = 2;
  const std::uint64_t len = payload.size();
  header[0] = static_cast<std::uint8_t>(0x80 | (opcode & 0x0F));
  if (len <= 125) {
    header[1] = static_cast<std::uint8_t>(len);
  } else if (len <= 65535) {
    header[1] = 126;
    // Lengths go out high byte first: 300 becomes 126, 1, 44.
    header[2] = static_cast<std::uint8_t>(len >> 8);
    header[3] = static_cast<std::uint8_t>(len);
    hlen = 4;
  } else {
    header[1] = 127;
    for (int i = 0; i < 8; ++i) header[2 + i] = static_cast<std::uint8_t>(len >> (56 - 8 * i));
    hlen = 10;
  }

  // The payload is not copied: header and payload leave in one gather write.
  iovec iov[2] = {{header, hlen}, {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = payload.empty() ? 1 : 2;
  while (msg.msg_iovlen > 0) {
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return ioError(errno);
      pollfd p{fd_, POLLOUT, 0};
      const int left = msLeft(deadline);
      // Only a result of 0 is a timeout. After a signal or a socket error the loop calls sendmsg
      // again, which reports what is wrong.
      if (left == 0 || ::poll(&p, 1, left) == 0) return WSErrc::kWriteTimeout;
      continue;
    }
    auto done = static_cast<std::size_t>(n);
    // Skips what a partial send took. With a 4-byte header and 300 payload bytes, n = 104 drops
    // the header entry and moves the payload start by 100, leaving 200.
    while (msg.msg_iovlen > 0 && done >= msg.msg_iov->iov_len) {
      done -= msg.msg_iov->iov_len;
      ++msg.msg_iov;
      --msg.msg_iovlen;
    }
    if (msg.msg_iovlen > 0) {
      msg.msg_iov->iov_base = static_cast<std::uint8_t*>(msg.msg_iov->iov_base) + done;
      msg.msg_iov->iov_len -= done;
    }
  }
  return {};
}

// Waits without a time limit for at least one byte. readFull calls it with an empty, rewound
// buffer, so there is room; a zero-length recv would return 0 and look like the end of the stream.
std::error_code WSConn::fill() {
  for (;;) {
    if (closed_.load()) return WSErrc::kClosed;
    const ssize_t n = ::recv(fd_, rbuf_.get() + rend_, rcap_ - rend_, 0);
    if (n > 0) {
      rend_ += static_cast<std::size_t>(n);
      return {};
    }
    // recv also returns 0 after our own shutdown; closed_ tells that from the peer's close.
    if (n == 0) return closed_.load() ? make_error_code(WSErrc::kClosed) : WSErrc::kEndOfStream;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return ioError(errno);
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, -1);
  }
}

std::error_code WSConn::readFull(std::uint8_t* dst, std::size_t n) {
  while (n > 0) {
    if (rpos_ == rend_) {
      rpos_ = rend_ = 0;
      if (n >= rcap_) {  // a large payload goes straight to its destination
        const ssize_t got = ::recv(fd_, dst, n, 0);
        if (got > 0) {
          dst += got;
          n -= static_cast<std::size_t>(got);
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // EAGAIN falls through to fill, which does the waiting; the bytes it buffers are copied
        // out below.
        if (got < 0 && errno != EAGAIN) return ioError(errno);
        if (got == 0) {
          return closed_.load() ? make_error_code(WSErrc::kClosed) : WSErrc::kEndOfStream;
        }
      }
      if (auto ec = fill()) return ec;
    }
    const std::size_t take = std::min(n, rend_ - rpos_);
    std::memcpy(dst, rbuf_.get() + rpos_, take);
    rpos_ += take;
    dst += take;
    n -= take;
  }
  return {};
}

// After an error the stream may stand in the middle of a frame, so reading must not go on.
std::error_code WSConn::ReadMessage(Message& out) {
  for (;;) {
    std::uint8_t h[2];
    if (auto ec = readFull(h, 2)) return ec;
    std::uint64_t len = h[1] & 0x7F;
    if (len == 126) {
      std::uint8_t b[2];
      if (auto ec = readFull(b, 2)) return ec;
      len = static_cast<std::uint64_t>(b[0]) << 8 | b[1];
    } else if (len == 127) {
      std::uint8_t b[8];
      if (auto ec = readFull(b, 8)) return ec;
      len = 0;
      for (int i = 0; i < 8; ++i) len = len << 8 | b[i];
    }
    // Checked before the mask or any payload byte is read, and before allocating.
    if (len > kWSMaxFrameBytes) return WSErrc::kFrameTooLarge;
    std::uint8_t mask[4];
    const bool masked = (h[1] & 0x80) != 0;
    if (masked) {
      if (auto ec = readFull(mask, 4)) return ec;
    }
    std::string payload(static_cast<std::size_t>(len), '\0');
    auto* p = reinterpret_cast<std::uint8_t*>(payload.data());
    if (auto ec = readFull(p, payload.size())) return ec;
    if (masked) {
      // The four mask bytes repeat from the payload's start: byte 5 uses mask[1].
      for (std::size_t i = 0; i < payload.size(); ++i) p[i] ^= mask[i & 3];
    }
    const int opcode = h[0] & 0x0F;
    switch (opcode) {
      case kWSOpClose:
        WriteFrame(kWSOpClose, {});
        out.opcode = kWSOpClose;
        out.payload.clear();
        return WSErrc::kEndOfStream;
      case kWSOpPing:
        // Echoes the ping's payload. This takes wmu_, so the reading thread can wait behind
        // another writer.
        WriteFrame(kWSOpPong, {p, payload.size()});
        continue;
      case kWSOpPong:
        continue;
      default:
        out.opcode = opcode;
        out.payload = std::move(payload);
        return {};
    }
  }
}

std::unique_ptr<WSConn> UpgradeWebSocket(http::ResponseWriter& w, http::Request& r,
                                         std::error_code& ec) {
  if (!EqualFoldAscii(r.Header("Upgrade"), "websocket")) {
    http::Error(w, "websocket upgrade required", 400);
    ec = WSErrc::kNotWebSocket;
    return nullptr;
  }
  const std::string key(TrimSpace(r.Header("Sec-WebSocket-Key")));
  if (key.empty()) {
    http::Error(w, "missing Sec-WebSocket-Key", 400);
    ec = WSErrc::kMissingKey;
    return nullptr;
  }
  // The last check that can still be answered through w; after Hijack the socket is written
  // directly.
  if (!w.CanHijack()) {
    http::Error(w, "hijacking unsupported", 500);
    ec = WSErrc::kNoHijacker;
    return nullptr;
  }
  std::string err;
  auto conn = w.Hijack(err);
  if (!conn) {
    ec = std::make_error_code(std::errc::not_connected);
    return nullptr;
  }
  // From here this function owns the descriptor and must close it or give it to a WSConn.
  const int fd = conn->socket.release();
  setSocketOptions(fd);
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      websocketAccept(key) + "\r\n\r\n";
  // Must come before the WSConn is built, as its constructor makes the socket non-blocking and
  // sendAll treats EAGAIN as failure.
  if (!sendAll(fd, answer)) {
    // errno is read before ::close, which could change it.
    ec = std::error_code(errno ? errno : EPIPE, std::system_category());
    ::close(fd);
    return nullptr;
  }
  ec.clear();
  return std::make_unique<WSConn>(fd, std::move(conn->buffered));
}

}  // namespace qrc
