#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "base/worker.h"
#include "transport/send_lanes.h"
#include "transport/ws_proto.h"

namespace qrc {

// What the path did while media was written over one interval, from the kernel's TCP figures
// (a field left at zero is unknown: the socket is not TCP, or nothing was measured).
struct WSPathSample {
  std::chrono::steady_clock::time_point at;
  std::chrono::milliseconds interval{0};
  std::uint64_t ackedBps = 0;         // bytes the peer acknowledged over the interval, as a rate
  std::uint64_t deliveryRateBps = 0;  // the kernel's own latest delivery rate
  bool appLimited = false;            // ... measured while the writer had too little to send
  std::uint32_t rttMs = 0;
  double lossFraction = 0;            // segments sent again over segments sent
  std::uint64_t unsentBytes = 0;      // waiting in the kernel, not yet sent
  std::int32_t backlogAgeMs = 0;      // how long the media written meanwhile had waited, mean
  std::int32_t backlogAgeTrendMs = 0; // ... minus that of the interval before
};

// The one writer of a WebSocket: frames are queued by any thread (never waiting on the
// network) and written in order by a thread of its own. Control frames (messages, pong and
// close answers) go in a lane that is never dropped and always taken first; a backlog over its
// byte cap means the peer stopped reading, and the connection is closed rather than buffered
// without bound. Media packets, when the owner gives them room, go in lanes filled by try-put
// and leave by gather write, never copied. The sender holds the connection; the connection
// never holds the sender (its control replies reach it through a weak reference), so neither
// keeps the other alive.
class WSSender {
 public:
  struct Options {
    SendLanes::Room room;
    // Takes a media packet another way (the UDP highway) instead of the WebSocket: true when
    // it did. Runs on the writer's thread, so it may not wait long.
    std::function<bool(const MediaPacket&)> route;
    // Keeps no more than about two pictures unsent in the kernel (TCP_NOTSENT_LOWAT), so that
    // a slow path backs up into the small video lane, where the owner chooses what is dropped,
    // rather than into seconds of kernel buffer.
    bool paceKernel = false;
    // Given the path's figures every `sampleEvery` while media is written over the WebSocket.
    // Runs on the writer's thread.
    std::function<void(const WSPathSample&)> onSample;
    std::chrono::milliseconds sampleEvery{200};
    // Video that would show the viewer the past: a picture older than `maxVideoAge` when its
    // turn comes, and, after a write that took `stallAfter` or longer (the path stalled and
    // came back), every picture queued before that write ended. Such a picture is dropped,
    // and every later one until a key picture, and `onVideoSkipped` runs once per run of drops
    // (the owner asks for a key picture), on the writer's thread. Zero: never.
    std::chrono::milliseconds maxVideoAge{0};
    std::chrono::milliseconds stallAfter{0};
    std::function<void()> onVideoSkipped;
    // Caps the kernel's retransmission backoff (TCP_RTO_MAX_MS where the kernel has it), so
    // that a path back from an outage is found within about this long, not many seconds.
    std::chrono::milliseconds retransmitCap{0};
  };

  // A control lane alone, with the given byte cap.
  WSSender(std::shared_ptr<WSConn> ws, std::size_t maxBytes);
  WSSender(std::shared_ptr<WSConn> ws, Options options);
  ~WSSender();
  WSSender(const WSSender&) = delete;
  WSSender& operator=(const WSSender&) = delete;

  // Queues one control frame; false when the sender has stopped or the lane was full (the
  // connection is then closed).
  bool Send(int opcode, std::string payload);
  bool Text(std::string text) { return Send(kWSOpText, std::move(text)); }

  // The media lanes (try-put; room as given in the options).
  SendLanes& Lanes() { return lanes_; }

  // Routes the connection's pong and close answers through this sender.
  static void AttachReplies(const std::shared_ptr<WSSender>& sender, WSConn& ws);

  // What ended the writing: a write error, or none while it runs or after a plain Stop.
  std::error_code Status();

  // A write has been under way for `stallAfter` or longer: the path takes nothing now. Any
  // thread; always false without `stallAfter`.
  bool Stalled() const;

  // Refuses further frames and drops the queued media; the control frames already queued are
  // still written. Never waits: any thread may call it.
  void Halt();
  // Halt, then join the writer once it has written them; harmless twice.
  void Stop();

 private:
  void run();
  void writeMedia(const MediaPacket& p, std::error_code& ec);
  // Whether a video packet is dropped as stale (see Options::maxVideoAge).
  bool skipVideo(const MediaPacket& p, std::chrono::steady_clock::time_point now);
  void sample(std::chrono::steady_clock::time_point now);

  const std::shared_ptr<WSConn> ws_;
  const Options opts_;
  SendLanes lanes_;
  std::mutex mu_;
  std::error_code status_;
  Worker thread_;
  // When the write under way began (steady clock, ns), 0 when none is.
  std::atomic<std::int64_t> writingSince_{0};

  // The writer thread's own bookkeeping.
  struct Pacing {
    double meanVideoBytes = 0;
    std::uint32_t limit = 0;
  } pacing_;
  struct Sampling {
    std::chrono::steady_clock::time_point since{};
    bool have = false;
    std::uint64_t acked = 0;
    std::uint32_t retrans = 0, segs = 0;
    double ageSumMs = 0;
    std::uint32_t ageCount = 0;
    std::int32_t lastAgeMs = 0;
    bool lastAgeKnown = false;
  } sampling_;
  struct Freshness {
    bool skipToKey = false;
    std::chrono::steady_clock::time_point staleBefore{};
  } fresh_;
};

}  // namespace qrc
