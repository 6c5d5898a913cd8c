#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "http/http.h"

namespace qrc {

enum class WSErrc {
  kNotWebSocket = 1,  // "not websocket"
  kMissingKey,        // "missing ws key"
  kNoHijacker,        // "no hijacker"
  kFrameTooLarge,     // "ws frame too large"
  kClosed,            // write or read after Close
  kEndOfStream,       // the peer closed, or sent a close frame
  kWriteTimeout,      // the peer did not take a frame within the write deadline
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

// A server-side WebSocket: whole unfragmented frames out, one message per frame in. Any thread
// may write or Close; one thread reads.
class WSConn {
 public:
  static constexpr std::size_t kBufferSize = 256 * 1024;

  // Takes over `fd` (non-blocking is set here); `buffered` are bytes already read from it.
  WSConn(int fd, std::string buffered);
  ~WSConn();
  WSConn(const WSConn&) = delete;
  WSConn& operator=(const WSConn&) = delete;

  // Header and payload in one gather write, under the writer lock, within the write deadline.
  std::error_code WriteFrame(int opcode, std::span<const std::uint8_t> payload);
  std::error_code WriteText(std::string_view text);
  std::error_code WriteBinary(std::span<const std::uint8_t> data);

  struct Message {
    int opcode = 0;
    std::string payload;
  };
  // The next frame that is neither ping nor pong. Pings are answered, pongs dropped; a close
  // frame is answered and reported as opcode 8 with kEndOfStream.
  std::error_code ReadMessage(Message& out);

  // Closes once; wakes a blocked reader. No close frame is sent.
  void Close();

  void SetWriteTimeoutForTesting(std::chrono::milliseconds t) { writeTimeout_ = t; }

 private:
  std::error_code readFull(std::uint8_t* dst, std::size_t n);
  std::error_code fill();
  std::error_code ioError(int err) const;

  const int fd_;
  std::unique_ptr<std::uint8_t[]> rbuf_;
  std::size_t rcap_, rpos_ = 0, rend_ = 0;
  std::mutex wmu_;
  std::atomic<bool> closed_{false};
  std::chrono::milliseconds writeTimeout_{8000};
};

// The server half of the opening handshake. On failure the HTTP request has been answered
// (except when the take-over itself failed) and the error is returned.
std::unique_ptr<WSConn> UpgradeWebSocket(http::ResponseWriter& w, http::Request& r,
                                         std::error_code& ec);

}  // namespace qrc

template <>
struct std::is_error_code_enum<qrc::WSErrc> : std::true_type {};
