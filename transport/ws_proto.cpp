/*
 * Runs the server's end of a WebSocket: turns an HTTP request into a connection, then writes and
 * reads frames over plain TCP or TLS. UpgradeWebSocket takes over the socket, sends the 101 answer
 * and passes on bytes that were already read. ReadMessage alternates between WSFrameDecoder and
 * receiving, and answers pings and closes on the way. Writers share one mutex so that frames do
 * not interleave. A failed write shuts the socket down, since a half-sent frame cannot be taken
 * back, and closed_ makes later calls report kClosed.
 */
#include "transport/ws_proto.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/base64.h"
#include "base/big_endian.h"
#include "base/strings.h"
#include "transport/tcp_path.h"

namespace qrc {
namespace {

class WSCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "websocket"; }
  std::string message(int e) const override {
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
      case WSErrc::kReadTimeout:
        return "i/o timeout";
    }
    return "websocket error";
  }
};

// An error_code keeps a pointer to its category and compares by that address, so the codes made
// here must share this one object.
const WSCategory kCategory;

// One TLS record's worth: a frame's head and the start of its payload leave together.
constexpr std::size_t kTlsScratch = 16 * 1024;

int msLeft(std::chrono::steady_clock::time_point deadline) {
  // Rounds up: with 0.3 ms left this gives 1, not 0, because callers read 0 as expired. The cap
  // keeps a far deadline within the int that poll takes.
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
    // send may take just part of the text, so the loop goes on with what is left.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void setSocketOptions(int fd) {
  // Asks for a 2 MiB send and a 1 MiB receive buffer, and for keep-alive probes after 20 idle
  // seconds and every 20 seconds from then on. TCP_NODELAY lets small frames leave without waiting
  // for earlier data to be acknowledged. Results are ignored: an option that is refused leaves the
  // system's default in place.
  const int one = 1, sndbuf = 2 << 20, rcvbuf = 1 << 20, period = 20;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

bool offersProtocol(const http::Request& r, std::string_view name) {
  // The header may occur several times, and each occurrence may hold a comma-separated list, so
  // both levels are walked. For "a, b" the pieces are "a" and " b", the second trimmed before an
  // exact, case-sensitive comparison.
  const auto [from, to] = r.header.equal_range("Sec-WebSocket-Protocol");
  for (auto field = from; field != to; ++field) {
    std::string_view list(field->value().data(), field->value().size());
    while (!list.empty()) {
      const auto comma = list.find(',');
      if (TrimSpace(list.substr(0, comma)) == name) return true;
      // Without a comma the piece above was the whole rest, and the emptied list ends the loop.
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
  }
  return false;
}

}  // namespace

// Argument-dependent lookup finds this function, which is what lets the code below return a bare
// WSErrc as a std::error_code.
std::error_code make_error_code(WSErrc e) {
  return {static_cast<int>(e), kCategory};
}

std::string websocketAccept(std::string_view key) {
  // The key is hashed as the text the client sent, not base64-decoded first. The 20-byte SHA-1
  // digest becomes 28 characters with padding.
  std::string input(key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return Base64Encode({reinterpret_cast<const char*>(digest), sizeof digest},
                      Base64Alphabet::kStandard, true);
}

WSFrameHeader EncodeWSFrameHeader(int opcode, std::uint64_t len) {
  WSFrameHeader h;
  // 0x80 is the FIN bit: each frame written is a whole message. The mask bit in the second byte
  // stays clear, as the protocol requires of a server.
  h.bytes[0] = static_cast<std::uint8_t>(0x80 | (opcode & 0x0F));
  if (len <= 125) {
    h.bytes[1] = static_cast<std::uint8_t>(len);
    h.size = 2;
  } else if (len <= 65535) {
    // 126 and 127 announce a 2-byte or 8-byte big-endian length. A payload of 300 bytes gives 126,
    // 0x01, 0x2C and a 4-byte header.
    h.bytes[1] = 126;
    h.bytes[2] = static_cast<std::uint8_t>(len >> 8);
    h.bytes[3] = static_cast<std::uint8_t>(len);
    h.size = 4;
  } else {
    h.bytes[1] = 127;
    for (int i = 0; i < 8; ++i) h.bytes[2 + i] = static_cast<std::uint8_t>(len >> (56 - 8 * i));
    h.size = 10;
  }
  return h;
}

// ---- decoder ----

std::size_t WSFrameDecoder::Feed(std::span<const std::uint8_t> in) {
  // Takes input until a frame is complete or the stream is broken, and returns how much it used.
  // The caller must keep the rest and offer it again after Next has collected the frame.
  std::size_t used = 0;
  while (used < in.size()) {
    if (state_ == State::kHeader) {
      const std::size_t take = std::min(headerNeed_ - headerHave_, in.size() - used);
      std::memcpy(header_.data() + headerHave_, in.data() + used, take);
      headerHave_ += take;
      used += take;
      if (headerHave_ == headerNeed_) headerComplete();
    } else if (state_ == State::kPayload) {
      const auto space = PayloadSpace();
      const std::size_t take = std::min(space.size(), in.size() - used);
      std::memcpy(space.data(), in.data() + used, take);
      Commit(take);
      used += take;
    } else {
      break;  // a frame waits for Next, or the stream is broken
    }
  }
  return used;
}

void WSFrameDecoder::headerComplete() {
  // Runs each time the bytes asked for have arrived, and may ask for more. A masked 300-byte frame
  // goes through headerNeed_ 2, then 4 for the length, then 8 for the mask key; an unmasked 5-byte
  // one is done at 2.
  if (headerHave_ == 2) {
    frame_.opcode = header_[0] & 0x0F;
    frame_.fin = (header_[0] & 0x80) != 0;
    masked_ = (header_[1] & 0x80) != 0;
    const int len7 = header_[1] & 0x7F;
    if (len7 == 126 || len7 == 127) {
      headerNeed_ = len7 == 126 ? 4 : 10;
      return;
    }
  }
  // The length is worked out once. On the return visit with the mask key, headerHave_ has grown by
  // 4, and the key would be read as part of the length.
  if (!lengthKnown_) {
    std::uint64_t len = header_[1] & 0x7F;
    if (headerHave_ > 2) len = ReadBigEndian(&header_[2], headerHave_ - 2);
    // Refused from the length alone: nothing of the frame's body is taken or allocated.
    if (len > kWSMaxFrameBytes) {
      state_ = State::kError;
      return;
    }
    length_ = len;
    lengthKnown_ = true;
    if (masked_) {
      headerNeed_ = headerHave_ + 4;
      return;
    }
  }
  // The key is the last 4 bytes of the header, whichever length form came before it.
  if (masked_) std::memcpy(mask_.data(), header_.data() + headerHave_ - 4, 4);
  startPayload();
}

void WSFrameDecoder::startPayload() {
  // Sized in one go, after the limit was checked, so the space handed out stays in place while the
  // payload arrives in pieces. An empty payload is ready at once, since no Commit would follow to
  // finish it.
  frame_.payload.resize(static_cast<std::size_t>(length_));
  payloadHave_ = 0;
  state_ = length_ == 0 ? State::kReady : State::kPayload;
}

std::span<std::uint8_t> WSFrameDecoder::PayloadSpace() {
  if (state_ != State::kPayload) return {};
  auto* p = reinterpret_cast<std::uint8_t*>(frame_.payload.data());
  return {p + payloadHave_, frame_.payload.size() - payloadHave_};
}

// Accepts n bytes that were just written at the start of PayloadSpace and unmasks them in place.
// Feed and ReadMessage both call it while a payload is pending, and each byte must be committed
// once: a second pass would mask it again.
void WSFrameDecoder::Commit(std::size_t n) {
  const auto space = PayloadSpace();
  n = std::min(n, space.size());
  if (masked_) {
    // The key continues where the last piece ended; eight bytes of it at a time.
    std::uint8_t pattern[8];
    // With 5 bytes already in, the pattern is mask bytes 1, 2, 3, 0, 1, 2, 3, 0. Eight is a
    // multiple of the key's four, so the same word fits each further step, and loading it through
    // memcpy makes the machine's byte order irrelevant.
    for (std::size_t k = 0; k < 8; ++k) pattern[k] = mask_[(payloadHave_ + k) & 3];
    std::uint64_t word;
    std::memcpy(&word, pattern, 8);
    std::uint8_t* p = space.data();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t x;
      std::memcpy(&x, p + i, 8);
      x ^= word;
      std::memcpy(p + i, &x, 8);
    }
    for (; i < n; ++i) p[i] ^= pattern[i & 7];
  }
  payloadHave_ += n;
  if (payloadHave_ == frame_.payload.size()) state_ = State::kReady;
}

WSFrameDecoder::Result WSFrameDecoder::Next(WSFrame& out) {
  // An error is lasting: the refused frame's body is still in the stream, so no later frame
  // boundary can be found.
  if (state_ == State::kError) return Result::kError;
  if (state_ != State::kReady) return Result::kNeedMore;
  out = std::move(frame_);
  // Everything about the old frame is reset, masked_ and lengthKnown_ included, because the next
  // header is parsed against these fields.
  frame_ = WSFrame{};
  state_ = State::kHeader;
  headerHave_ = 0;
  headerNeed_ = 2;
  lengthKnown_ = false;
  masked_ = false;
  length_ = 0;
  payloadHave_ = 0;
  return Result::kFrame;
}

// ---- connection ----

WSConn::WSConn(int fd, std::string buffered, std::unique_ptr<http::TlsChannel> tls)
    : fd_(fd), tls_(std::move(tls)), rcap_(std::max(kBufferSize, buffered.size())) {
  // Takes over `fd`, which the destructor closes. Bytes that arrived along with the upgrade
  // request are put in the read buffer first, and that buffer is made large enough for them, so
  // frames sent early are decoded before anything new is received.
  if (tls_) tlsScratch_ = std::make_unique_for_overwrite<std::uint8_t[]>(kTlsScratch);
  rbuf_ = std::make_unique_for_overwrite<std::uint8_t[]>(rcap_);
  std::memcpy(rbuf_.get(), buffered.data(), buffered.size());
  rend_ = buffered.size();
  // The read and write loops rely on EAGAIN followed by poll to keep their deadlines; on a
  // blocking socket they could hang in recv or sendmsg.
  const int flags = ::fcntl(fd_, F_GETFL);
  ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  SetWriteTimeout(writeTimeout_);
}

void WSConn::SetWriteTimeout(std::chrono::milliseconds t) {
  writeTimeout_ = t;
  // At least 1, because the kernel takes 0 as its own default. The option makes TCP give up on a
  // peer that leaves sent data unacknowledged for this long, which the deadline of a single write
  // would not notice once the kernel has the data.
  const auto ms = static_cast<unsigned>(std::clamp<long long>(t.count(), 1, 1 << 30));
  ::setsockopt(fd_, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);  // not TCP in tests: ignored
}

WSConn::~WSConn() {
  // The descriptor is closed here, so threads still reading or writing must have left before the
  // object is destroyed.
  Close();
  ::close(fd_);
}

void WSConn::Close() {
  shutDown();
}

void WSConn::shutDown() {
  // shutdown, not close: it wakes a reader blocked in poll and a writer waiting for room, and
  // the descriptor number stays ours (no reuse under them) until the owner destroys the
  // connection. No lock: Close must not wait behind a writer stuck on a slow peer.
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

std::error_code WSConn::ioError(int err) const {
  // After a shutdown from this end, socket errors are its consequence, so they are reported as
  // kClosed and not as a fault of the network.
  if (closed_.load()) return WSErrc::kClosed;
  return {err, std::system_category()};
}

std::error_code WSConn::WriteText(std::string_view text) {
  return WriteFrame(kWSOpText, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::error_code WSConn::WriteBinary(std::span<const std::uint8_t> data) {
  return WriteFrame(kWSOpBinary, data);
}

namespace {

// Moves `msg` past `n` written bytes.
void advance(msghdr& msg, std::size_t n) {
  // Drops the pieces that are fully sent, then shortens the first one left. With a 4-byte header,
  // a 300-byte payload and 104 bytes written, the header goes and 200 payload bytes remain.
  while (msg.msg_iovlen > 0 && n >= msg.msg_iov->iov_len) {
    n -= msg.msg_iov->iov_len;
    ++msg.msg_iov;
    --msg.msg_iovlen;
  }
  if (msg.msg_iovlen > 0) {
    msg.msg_iov->iov_base = static_cast<std::uint8_t*>(msg.msg_iov->iov_base) + n;
    msg.msg_iov->iov_len -= n;
  }
}

// Writes all of `msg` without waiting; false when the kernel has no room for it all.
bool sendAllNow(int fd, msghdr& msg) {
  while (msg.msg_iovlen > 0) {
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // A partial send is possible: `msg` then describes just the part that did not go out.
    if (n <= 0) return false;
    advance(msg, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::error_code WSConn::WriteFrame(int opcode, std::span<const std::uint8_t> payload) {
  std::lock_guard lk(wmu_);
  // Checked under the lock, so a writer that waited behind a failing one sees the shutdown and
  // adds nothing after a broken frame.
  if (closed_.load()) return WSErrc::kClosed;
  const WSFrameHeader header = EncodeWSFrameHeader(opcode, payload.size());
  return tls_ ? writeTls(header.View(), payload) : writePlain(header.View(), payload);
}

std::error_code WSConn::WriteRaw(std::string_view bytes) {
  std::lock_guard lk(wmu_);
  if (closed_.load()) return WSErrc::kClosed;
  const std::span<const std::uint8_t> b{reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                        bytes.size()};
  return tls_ ? writeTls(b, {}) : writePlain(b, {});
}

std::error_code WSConn::writeTls(std::span<const std::uint8_t> head,
                                 std::span<const std::uint8_t> payload) {
  // One deadline covers both writes below, so a second record does not get a fresh allowance.
  const auto deadline = std::chrono::steady_clock::now() + writeTimeout_;
  auto fail = [&](http::TlsChannel::Status st) -> std::error_code {
    const bool timedOut = st == http::TlsChannel::Status::kTimeout;
    // The code is chosen before shutDown, which sets closed_; afterwards ioError would answer
    // kClosed and hide the cause. writePlain keeps the same order.
    const auto ec = timedOut ? make_error_code(WSErrc::kWriteTimeout) : ioError(EPIPE);
    shutDown();
    return ec;
  };
  // The head and as much of the payload as fits share one record; the rest goes uncopied.
  // (memcpy is given no null source, not even for nothing: a raw write has no payload.)
  std::size_t used = std::min(head.size(), kTlsScratch);
  if (used) std::memcpy(tlsScratch_.get(), head.data(), used);
  // For a 20000-byte payload with its 4-byte header, 16380 bytes are copied beside the header and
  // the other 3620 are written from where they lie.
  const std::size_t lead = std::min(payload.size(), kTlsScratch - used);
  if (lead) std::memcpy(tlsScratch_.get() + used, payload.data(), lead);
  used += lead;
  std::size_t put = 0;
  if (auto st = tls_->Write(tlsScratch_.get(), used, put, deadline, lead < payload.size());
      st != http::TlsChannel::Status::kOk) {
    return fail(st);
  }
  if (lead < payload.size()) {
    if (auto st = tls_->Write(payload.data() + lead, payload.size() - lead, put, deadline);
        st != http::TlsChannel::Status::kOk) {
      return fail(st);
    }
  }
  return {};
}

std::error_code WSConn::writePlain(std::span<const std::uint8_t> head,
                                   std::span<const std::uint8_t> payload) {
  const auto deadline = std::chrono::steady_clock::now() + writeTimeout_;
  // The payload is not copied: header and payload leave in one gather write.
  iovec iov[2] = {{const_cast<std::uint8_t*>(head.data()), head.size()},
                  {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  // An empty payload is left out, so the message is just the header.
  msg.msg_iovlen = payload.empty() ? 1 : 2;
  while (msg.msg_iovlen > 0) {
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        const auto ec = ioError(errno);
        shutDown();
        return ec;
      }
      pollfd p{fd_, POLLOUT, 0};
      const int left = msLeft(deadline);
      // The deadline counts from the start of the write, so a peer that drains a little at a time
      // cannot extend it. A poll broken off by a signal returns -1 and falls through to another
      // try.
      if (left == 0 || ::poll(&p, 1, left) == 0) {
        sayLastWords(msg);
        shutDown();
        return WSErrc::kWriteTimeout;
      }
      continue;
    }
    advance(msg, static_cast<std::size_t>(n));
  }
  return {};
}

void WSConn::sayLastWords(msghdr& rest) {
  // Over TLS the bytes would have to be records of the channel's: such a session ends as before.
  if (lastWords_.empty() || closed_.load() || tls_) return;
  // Only the bound on unsent bytes may have held the write back: lifted, the send buffer may
  // take the rest of the frame and the last words whole. Nothing waits here.
  setUnsentLimit(fd_, 0);
  // The unfinished frame has to be completed first, or the peer would take the last words for part
  // of its payload. This runs with the write lock held by the caller, so no other frame can slip
  // in between.
  if (!sendAllNow(fd_, rest)) return;
  for (const auto& [opcode, text] : lastWords_) {
    const WSFrameHeader h = EncodeWSFrameHeader(opcode, text.size());
    iovec iov[2] = {{const_cast<std::uint8_t*>(h.bytes.data()), h.size},
                    {const_cast<char*>(text.data()), text.size()}};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = text.empty() ? 1 : 2;
    if (!sendAllNow(fd_, m)) return;
  }
}

std::error_code WSConn::receiveTls(std::uint8_t* dst, std::size_t cap, std::size_t& got) {
  if (closed_.load()) return WSErrc::kClosed;
  http::TlsChannel::Deadline deadline;
  // Without a positive idle limit the deadline is passed on as default-constructed.
  if (readIdle_.count() > 0) deadline = std::chrono::steady_clock::now() + readIdle_;
  switch (tls_->Read(dst, cap, got, deadline)) {
    case http::TlsChannel::Status::kOk:
      return {};
    case http::TlsChannel::Status::kTimeout:
      return WSErrc::kReadTimeout;
    case http::TlsChannel::Status::kEndOfStream:
      // Closing from this end can also surface as an end of stream; closed_ tells it from the
      // peer's leaving.
      return closed_.load() ? make_error_code(WSErrc::kClosed) : WSErrc::kEndOfStream;
    case http::TlsChannel::Status::kError:
      break;
  }
  return ioError(ECONNRESET);
}

std::error_code WSConn::receive(std::uint8_t* dst, std::size_t cap, std::size_t& got) {
  if (tls_) return receiveTls(dst, cap, got);
  // Set once per call, so wake-ups that bring no data do not extend the wait. Each call starts
  // anew, which makes this a limit on silence and not on the time a whole message takes.
  const auto deadline = std::chrono::steady_clock::now() + readIdle_;
  for (;;) {
    if (closed_.load()) return WSErrc::kClosed;
    // Reads before polling: when data is already there, the poll is saved.
    const ssize_t n = ::recv(fd_, dst, cap, 0);
    if (n > 0) {
      got = static_cast<std::size_t>(n);
      return {};
    }
    if (n == 0) return closed_.load() ? make_error_code(WSErrc::kClosed) : WSErrc::kEndOfStream;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return ioError(errno);
    // Woken by data, by the peer going, or by Close / a failed write shutting the socket down.
    pollfd p{fd_, POLLIN, 0};
    if (readIdle_.count() <= 0) {
      ::poll(&p, 1, -1);
      continue;
    }
    const int left = msLeft(deadline);
    if (left == 0 || ::poll(&p, 1, left) == 0) return WSErrc::kReadTimeout;
  }
}

void WSConn::reply(int opcode, std::string payload) {
  // With a sink installed the reader hands the answer over and does not enter WriteFrame, where it
  // could wait behind another writer or a slow peer.
  if (replySink_) {
    replySink_(opcode, std::move(payload));
    return;
  }
  // The result is dropped: a failed write has shut the connection down, and the next receive
  // reports that.
  WriteFrame(opcode, {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
}

std::error_code WSConn::ReadMessage(Message& out) {
  for (;;) {
    WSFrame f;
    // Finished frames are taken first, then buffered bytes, and the socket is read when both have
    // run out. Otherwise this could block while a complete message was already at hand.
    const auto result = decoder_.Next(f);
    if (result == WSFrameDecoder::Result::kError) return WSErrc::kFrameTooLarge;
    if (result == WSFrameDecoder::Result::kFrame) {
      switch (f.opcode) {
        case kWSOpClose:
          reply(kWSOpClose, {});
          // The opcode is set although an error is returned, so a caller can tell a close frame
          // from a stream that just ended.
          out.opcode = kWSOpClose;
          out.payload.clear();
          return WSErrc::kEndOfStream;
        case kWSOpPing:
          reply(kWSOpPong, std::move(f.payload));
          continue;
        case kWSOpPong:
          continue;
        default:
          out.opcode = f.opcode;
          out.payload = std::move(f.payload);
          return {};
      }
    }
    if (rpos_ < rend_) {
      // Feed moves forward here, because Next has just collected any finished frame and reported
      // any error. It may stop early at the end of a frame, and rpos_ keeps the place.
      rpos_ += decoder_.Feed({rbuf_.get() + rpos_, rend_ - rpos_});
      continue;
    }
    rpos_ = rend_ = 0;
    std::size_t got = 0;
    // A large payload is received straight into place; small frames come through the buffer,
    // many to a system call.
    if (const auto space = decoder_.PayloadSpace(); space.size() >= rcap_) {
      if (auto ec = receive(space.data(), space.size(), got)) return ec;
      decoder_.Commit(got);
    } else {
      if (auto ec = receive(rbuf_.get(), rcap_, got)) return ec;
      rend_ = got;
    }
  }
}

std::unique_ptr<WSConn> UpgradeWebSocket(http::ResponseWriter& w, http::Request& r,
                                         std::error_code& ec, std::string_view protocol) {
  // These checks come before Hijack because they answer with an ordinary HTTP error; after it the
  // response writer has given up the connection, and failures are reported through `ec` alone.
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
  if (!w.CanHijack()) {
    http::Error(w, "hijacking unsupported", 500);
    ec = WSErrc::kNoHijacker;
    return nullptr;
  }
  auto taken = w.Hijack();
  if (!taken.ok()) {
    ec = std::make_error_code(std::errc::not_connected);
    return nullptr;
  }
  http::HijackedConn* const conn = &taken.value();
  // From here the descriptor has no owner until a WSConn takes it, so an early return in between
  // has to close it by hand.
  const int fd = conn->socket.release();
  setSocketOptions(fd);
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      websocketAccept(key) + "\r\n";
  // The caller's choice of subprotocol wins. Otherwise the credential one is confirmed if the
  // client offered it, since browsers drop a connection whose answer selects none of the
  // subprotocols they asked for.
  if (protocol.empty() && offersProtocol(r, kWSCredentialProtocol)) {
    protocol = kWSCredentialProtocol;
  }
  if (!protocol.empty()) answer += "Sec-WebSocket-Protocol: " + std::string(protocol) + "\r\n";
  answer += "\r\n";
  if (conn->tls) {
    // Over TLS the answer has to pass through the channel, so the connection is built first; if
    // the write fails, its destructor closes the descriptor. The assignment to `ec` also clears it
    // on success.
    auto ws = std::make_unique<WSConn>(fd, std::move(conn->buffered), std::move(conn->tls));
    if ((ec = ws->WriteRaw(answer))) return nullptr;
    return ws;
  }
  // Sent before the WSConn exists, while the socket still blocks: the constructor makes it
  // non-blocking, and sendAll treats EAGAIN as a failure.
  if (!sendAll(fd, answer)) {
    // send can return 0 without setting errno, and EPIPE then keeps `ec` from reading as success.
    ec = std::error_code(errno ? errno : EPIPE, std::system_category());
    ::close(fd);
    return nullptr;
  }
  ec.clear();
  return std::make_unique<WSConn>(fd, std::move(conn->buffered));
}

}  // namespace qrc
