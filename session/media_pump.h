#pragma once

// The pieces of the media pump that sit between the capture callbacks and the sender: packet
// headers, the session's wake-up signals and the per-attempt video sink (the queues are the
// sender's lanes).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "media/media_buffer.h"
#include "transport/send_lanes.h"

namespace qrc {

// Wall-clock milliseconds since the Unix epoch.
std::int64_t unixMillis();

// Fills the 8-byte header slot in front of the payload.
void writeVideoHeader(MediaBuffer& b, std::uint8_t flags, std::uint32_t seq, std::int64_t nowMs);
void writeAudioHeader(MediaBuffer& b, std::uint8_t channels, std::uint32_t rate,
                      std::int64_t nowMs);

// The session's wake-up signals, each holding at most one pending token (raising a pending
// one changes nothing), and the end of the session.
class SessionEvents {
 public:
  enum Event : unsigned {
    kNone = 0,
    kRestart = 1,
    kAudioRestart = 2,
    kKeyRequest = 4,
    kEnded = 8,
    kFallbackDone = 16,
    kCaptureEnded = 32,  // the running video capture ended by itself
    kAudioEnded = 64,    // the running recorder ended by itself
  };
  void Raise(Event e);
  // Waits until one of `mask` is pending (taking it, except kEnded) or `deadline` passes
  // (kNone). kEnded is always watched.
  Event WaitFor(unsigned mask, std::chrono::steady_clock::time_point deadline);
  Event Wait(unsigned mask) { return WaitFor(mask, std::chrono::steady_clock::time_point::max()); }
  bool Ended();
  void Clear(Event e);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned pending_ = 0;
};

// One capture attempt's sink for video frames: sends "stream_info" on the first frame, numbers
// and queues packets, drops to the next key frame when the queue is full, and asks for key
// frames at most every 250 ms (a request held back by that goes once it may).
class VideoSink {
 public:
  struct Hooks {
    std::function<void(bool hevc, std::uint32_t w, std::uint32_t h, std::string_view capture)>
        streamInfo;
    std::function<void()> requestKeyFrame;
    std::function<std::int64_t()> nowMs = unixMillis;
    // A picture was dropped for want of room.
    std::function<void()> dropped;
  };
  // `queues` and `seq` must outlive every call of OnFrame.
  VideoSink(SendLanes& queues, std::atomic<std::uint32_t>& seq, Hooks hooks)
      : queues_(queues), seq_(seq), hooks_(std::move(hooks)) {}

  // `capture` names the path the frame came from (for "stream_info").
  void OnFrame(MediaBuffer unit, bool key, bool hevc, std::uint32_t w, std::uint32_t h,
               std::string_view capture);
  bool InfoSent() const { return infoSent_.load(); }

 private:
  void askForKey();

  SendLanes& queues_;
  std::atomic<std::uint32_t>& seq_;
  Hooks hooks_;
  std::atomic<int> infoSent_{0};
  std::atomic<int> keyWait_{0};
  std::atomic<int> keyAsk_{0};  // a key frame is wanted and not yet asked for
  std::atomic<std::int64_t> lastKeyRequest_{0};
};

}  // namespace qrc
