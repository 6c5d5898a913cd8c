#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "http/http.h"

struct msghdr;

namespace qrc {

enum class WSErrc {
  kNotWebSocket = 1,  // "not websocket"
  kMissingKey,        // "missing ws key"
  kNoHijacker,        // "no hijacker"
  kFrameTooLarge,     // "ws frame too large"
  kClosed,            // write or read after Close
  kEndOfStream,       // the peer closed, or sent a close frame
  kWriteTimeout,      // the peer did not take a frame within the write deadline
  kReadTimeout,       // the peer sent nothing within the read idle bound
};
std::error_code make_error_code(WSErrc e);

inline constexpr int kWSOpContinuation = 0;
inline constexpr int kWSOpText = 1;
inline constexpr int kWSOpBinary = 2;
inline constexpr int kWSOpClose = 8;
inline constexpr int kWSOpPing = 9;
inline constexpr int kWSOpPong = 10;
inline constexpr std::uint64_t kWSMaxFrameBytes = 8 << 20;

// Sec-WebSocket-Accept for a (trimmed) client key.
std::string websocketAccept(std::string_view key);

// The header of one server frame: FIN set, never masked, the shortest length form (7, 16 or 64
// bits). Only the low four bits of `opcode` are used.
struct WSFrameHeader {
  std::array<std::uint8_t, 10> bytes{};
  std::size_t size = 0;
  std::span<const std::uint8_t> View() const { return {bytes.data(), size}; }
};
WSFrameHeader EncodeWSFrameHeader(int opcode, std::uint64_t payloadSize);

// One frame from a client, unmasked. FIN is reported but nothing joins fragments: each one is
// a frame of its own, continuations with opcode 0. RSV bits are ignored.
struct WSFrame {
  int opcode = 0;
  bool fin = true;
  std::string payload;
};

// Client frames from bytes, with no I/O: the connection feeds what it reads and takes frames
// out, and anything else (a fuzzer, a test) can do the same. Masked and unmasked frames are
// both accepted; any length encoding is, as long as the payload is at most kWSMaxFrameBytes.
// A longer frame is an error as soon as its length field is complete, before its mask or
// payload is taken or any room is made for it; the error stays and nothing more is consumed.
class WSFrameDecoder {
 public:
  enum class Result { kNeedMore, kFrame, kError };

  // Consumes bytes of the frame being decoded and returns how many it took. It stops at the end
  // of a frame until Next takes it, and at an error, so the rest stays with the caller.
  std::size_t Feed(std::span<const std::uint8_t> bytes);
  // A complete frame (moved into `out`), kError after an oversized length, else kNeedMore.
  Result Next(WSFrame& out);
  // The not yet received part of the current payload, empty outside one: a reader may receive
  // straight into it and then Commit what arrived, instead of going through Feed.
  std::span<std::uint8_t> PayloadSpace();
  void Commit(std::size_t n);

 private:
  enum class State { kHeader, kPayload, kReady, kError };
  void headerComplete();
  void startPayload();

  State state_ = State::kHeader;
  std::array<std::uint8_t, 14> header_{};  // 2 + up to 8 length bytes + 4 mask bytes
  std::size_t headerHave_ = 0, headerNeed_ = 2;
  bool lengthKnown_ = false;
  bool masked_ = false;
  std::uint64_t length_ = 0;
  std::array<std::uint8_t, 4> mask_{};
  std::size_t payloadHave_ = 0;
  WSFrame frame_;
};

// A server-side WebSocket: whole unfragmented frames out, one message per frame in. Any thread
// may write or Close; one thread reads. A write that fails or misses its deadline shuts the
// connection down like Close: the frame on the wire is cut short, so nothing may follow it, and
// the reader wakes with an error at once.
class WSConn {
 public:
  static constexpr std::size_t kBufferSize = 256 * 1024;

  // Takes over `fd` (non-blocking is set here); `buffered` are bytes already read from it
  // (decrypted, over TLS). With `tls` every byte goes through that channel over `fd`.
  WSConn(int fd, std::string buffered, std::unique_ptr<http::TlsChannel> tls = nullptr);
  ~WSConn();
  WSConn(const WSConn&) = delete;
  WSConn& operator=(const WSConn&) = delete;

  // Header and payload in one gather write, under the writer lock, within the write deadline.
  std::error_code WriteFrame(int opcode, std::span<const std::uint8_t> payload);
  std::error_code WriteText(std::string_view text);
  std::error_code WriteBinary(std::span<const std::uint8_t> data);
  // Bytes outside any frame (the upgrade's answer), under the same lock and deadline.
  std::error_code WriteRaw(std::string_view bytes);
  bool Secure() const { return tls_ != nullptr; }

  struct Message {
    int opcode = 0;
    std::string payload;
  };
  // The next frame that is neither ping nor pong. Pings are answered, pongs dropped; a close
  // frame is answered and reported as opcode 8 with kEndOfStream.
  std::error_code ReadMessage(Message& out);

  // Receives the answers ReadMessage owes the peer (a pong with the ping's payload, an empty
  // close) instead of writing them itself, so that an owner with one writing thread can queue
  // them. Called on the reading thread; it must not block. Set it before reading starts, or
  // from the reading thread. Without it the answers are written directly.
  using ControlReplySink = std::function<void(int opcode, std::string payload)>;
  void SetControlReplySink(ControlReplySink sink) { replySink_ = std::move(sink); }

  // Closes once; wakes a blocked reader and a writer waiting for the peer. Never waits for
  // either. No close frame is sent.
  void Close();

  // How long a frame may take to leave (8 s unless set). The kernel gets the same bound for
  // data the peer does not acknowledge or a receive window it keeps closed, so that a peer
  // whose host vanished, or that stopped reading, is let go even while the send buffer still
  // has room. Set it before the connection is shared between threads.
  void SetWriteTimeout(std::chrono::milliseconds t);

  // How long a read may wait without a byte arriving (pings included) before it fails with
  // kReadTimeout; zero (the default) waits as long as the connection lives. Set it before
  // reading starts.
  void SetReadIdleTimeout(std::chrono::milliseconds t) { readIdle_ = t; }

  // Frames to leave with when a write misses its deadline: the rest of the frame being written
  // and then these go to the kernel at once if it has room for all of it (it often has, when
  // only the bound on unsent bytes held the write back), so that the peer may learn why the
  // connection ends. Set it before the connection is shared between threads.
  void SetLastWords(std::vector<std::pair<int, std::string>> frames) {
    lastWords_ = std::move(frames);
  }

  // The descriptor, for socket options and the kernel's figures; it stays the connection's.
  int NativeHandle() const { return fd_; }

 private:
  std::error_code receive(std::uint8_t* dst, std::size_t cap, std::size_t& got);
  std::error_code receiveTls(std::uint8_t* dst, std::size_t cap, std::size_t& got);
  std::error_code writePlain(std::span<const std::uint8_t> head,
                             std::span<const std::uint8_t> payload);
  std::error_code writeTls(std::span<const std::uint8_t> head,
                           std::span<const std::uint8_t> payload);
  std::error_code ioError(int err) const;
  void shutDown();
  void reply(int opcode, std::string payload);
  void sayLastWords(msghdr& rest);

  const int fd_;
  // Over TLS: the channel (reads and writes lock it only around each OpenSSL call) and the
  // writer's buffer that joins a frame's head with the start of its payload into one record.
  std::unique_ptr<http::TlsChannel> tls_;
  std::unique_ptr<std::uint8_t[]> tlsScratch_;
  std::unique_ptr<std::uint8_t[]> rbuf_;
  std::size_t rcap_, rpos_ = 0, rend_ = 0;
  WSFrameDecoder decoder_;
  ControlReplySink replySink_;
  std::mutex wmu_;
  std::atomic<bool> closed_{false};
  std::chrono::milliseconds writeTimeout_{8000};
  std::chrono::milliseconds readIdle_{0};
  std::vector<std::pair<int, std::string>> lastWords_;
};

// The server half of the opening handshake. On failure the HTTP request has been answered
// (except when the take-over itself failed) and the error is returned.
// The subprotocol a browser offers beside its credential (see protocolCredential): when the
// request offers it, the answer picks it, so the secret offered with it is never echoed.
inline constexpr std::string_view kWSCredentialProtocol = "quelvor.v1";
// `protocol`, when not empty, is echoed as the chosen Sec-WebSocket-Protocol; otherwise
// kWSCredentialProtocol is, when offered.
std::unique_ptr<WSConn> UpgradeWebSocket(http::ResponseWriter& w, http::Request& r,
                                         std::error_code& ec, std::string_view protocol = {});

}  // namespace qrc

template <>
struct std::is_error_code_enum<qrc::WSErrc> : std::true_type {};
