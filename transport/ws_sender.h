#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "transport/ws_proto.h"

namespace qrc {

// The one writer of a WebSocket: frames are queued by any thread (never waiting on the
// network) and written in order by a thread of its own. A backlog over `maxBytes` means the
// peer stopped reading: the connection is closed rather than buffered without bound. The
// sender holds the connection; the connection never holds the sender (its control replies
// reach it through a weak reference), so neither keeps the other alive.
class WSSender {
 public:
  WSSender(std::shared_ptr<WSConn> ws, std::size_t maxBytes);
  ~WSSender();
  WSSender(const WSSender&) = delete;
  WSSender& operator=(const WSSender&) = delete;

  // Queues one frame; false when the sender has stopped or the backlog was full (the
  // connection is then closed).
  bool Send(int opcode, std::string payload);
  bool Text(std::string text) { return Send(kWSOpText, std::move(text)); }

  // Routes the connection's pong and close answers through this sender.
  static void AttachReplies(const std::shared_ptr<WSSender>& sender, WSConn& ws);

  // What ended the writing: a write error, or none while it runs or after a plain Stop.
  std::error_code Status();

  // Writes nothing more and joins the writer; harmless twice.
  void Stop();

 private:
  void run();

  const std::shared_ptr<WSConn> ws_;
  const std::size_t maxBytes_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<int, std::string>> q_;
  std::size_t bytes_ = 0;
  bool stop_ = false;
  std::error_code status_;
  std::thread thread_;
};

}  // namespace qrc
